// compressInOrder, the "compress in parallel, write in order" every chunked
// encoder runs on: the order chunks are written in, how far compression may
// run ahead of the writer, and how a failure ends the run.

#include "imaging/core/Workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <ostream>
#include <vector>

namespace {

using imaging::OrderedChunks;
using imaging::Status;

struct Case {
    const char* name;
    std::size_t count;
    unsigned helpers;
    std::size_t window;
    // A compress or write of this chunk fails (with these statuses).
    std::optional<std::size_t> failCompress;
    std::optional<std::size_t> failWrite;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// What one run did, recorded from every thread.
struct Record {
    std::mutex mutex;
    std::vector<std::size_t> written;
    std::vector<std::size_t> compressed;
    std::vector<std::size_t> slotValue;  // per slot: the chunk last compressed into it
    std::size_t mostAhead = 0;           // compressed but not yet written, at most
    bool wrongSlot = false;
    bool wrongWorker = false;
    bool slotOverwritten = false;        // a slot compressed again before it was written
};

class CompressInOrder : public testing::TestWithParam<Case> {};

TEST_P(CompressInOrder, WritesEveryChunkOnceInOrderWithinTheWindow)
{
    const Case& c = GetParam();
    Record record;
    record.slotValue.assign(c.window, SIZE_MAX);
    std::atomic<std::size_t> inFlight{0};
    OrderedChunks chunks;
    chunks.count = c.count;
    chunks.helpers = c.helpers;
    chunks.window = c.window;
    auto compress = [&](unsigned worker, std::size_t chunk, std::size_t slot) {
        const std::size_t ahead = inFlight.fetch_add(1) + 1;
        std::lock_guard<std::mutex> lock(record.mutex);
        record.mostAhead = std::max(record.mostAhead, ahead);
        record.wrongSlot = record.wrongSlot || slot != chunk % c.window;
        record.wrongWorker = record.wrongWorker || worker > c.helpers;
        record.slotOverwritten = record.slotOverwritten || record.slotValue[slot] != SIZE_MAX;
        record.slotValue[slot] = chunk;
        record.compressed.push_back(chunk);
        return c.failCompress == chunk ? Status::OutOfMemory : Status::Ok;
    };
    auto write = [&](std::size_t chunk, std::size_t slot) {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.wrongSlot = record.wrongSlot || record.slotValue[slot] != chunk;
        record.slotValue[slot] = SIZE_MAX;
        record.written.push_back(chunk);
        inFlight.fetch_sub(1);
        return c.failWrite == chunk ? Status::WriteFailed : Status::Ok;
    };
    const Status status = imaging::compressInOrder(chunks, compress, write);

    EXPECT_FALSE(record.wrongSlot);
    EXPECT_FALSE(record.wrongWorker);
    EXPECT_FALSE(record.slotOverwritten);
    EXPECT_LE(record.mostAhead, c.window);
    // Whatever was written is the first chunks, in order, each once.
    for (std::size_t i = 0; i < record.written.size(); ++i)
        ASSERT_EQ(record.written[i], i);
    std::vector<std::size_t> compressed = record.compressed;
    std::sort(compressed.begin(), compressed.end());
    EXPECT_TRUE(std::adjacent_find(compressed.begin(), compressed.end()) == compressed.end()) << "a chunk compressed twice";
    if (c.failCompress) {
        EXPECT_EQ(status, Status::OutOfMemory);
        EXPECT_LE(record.written.size(), *c.failCompress);
        // Nothing begun beyond the window of the writer's place.
        EXPECT_LE(compressed.back(), record.written.size() + c.window);
    } else if (c.failWrite) {
        EXPECT_EQ(status, Status::WriteFailed);
        EXPECT_EQ(record.written.size(), *c.failWrite + 1);
        EXPECT_LT(compressed.back(), *c.failWrite + 1 + c.window);
    } else {
        EXPECT_EQ(status, Status::Ok);
        EXPECT_EQ(record.written.size(), c.count);
        EXPECT_EQ(compressed.size(), c.count);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CompressInOrder,
    testing::Values(Case{"none", 0, 4, 2, {}, {}}, Case{"one", 1, 4, 2, {}, {}},
                    Case{"writer alone", 50, 0, 1, {}, {}}, Case{"one slot, helpers", 200, 6, 1, {}, {}},
                    Case{"many chunks, small window", 2000, 7, 3, {}, {}},
                    Case{"more helpers than chunks", 3, 15, 30, {}, {}},
                    Case{"compress fails first", 100, 4, 8, 0, {}},
                    Case{"compress fails midway", 500, 4, 8, 250, {}},
                    Case{"compress fails last", 40, 3, 4, 39, {}},
                    Case{"write fails first", 100, 4, 8, {}, 0},
                    Case{"write fails midway", 500, 5, 6, {}, 300},
                    Case{"write fails midway, writer alone", 60, 0, 1, {}, 30}),
    [](const testing::TestParamInfo<Case>& instance) {
        std::string name = instance.param.name;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

}  // namespace
