// The guard that lets a mapped file shrink under its readers, under load:
// readers walking a mapping of a file that another thread keeps truncating
// and restoring (each truncation a SIGBUS for a reader in the middle of it),
// while other threads map and unmap files of their own and put fresh memory
// where those mappings were. Whatever the interleaving, a reader sees the
// file's bytes or zeros and is told the file changed when it saw zeros, the
// interrupted code finds errno as it left it, and no byte of anyone else's
// mapping or memory turns to zeros: the handler may only ever cover the one
// mapping that faulted.

#include "imaging/core/Files.h"
#include "tests/support/Fixtures.h"

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using imaging::FileBytes;
using imaging::Status;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Sizes above the mapping threshold (1 MB), in pages of most systems.
constexpr std::size_t kShrinkingBytes = 4 << 20;
constexpr std::size_t kSteadyBytes = (3 << 19) + 123;
constexpr int kReaders = 3;
constexpr int kChurners = 2;
constexpr int kSteadyFiles = 4;
// Fresh memory blocks each churner keeps alive at once, checked before they go.
constexpr std::size_t kCanariesKept = 3;
constexpr auto kRunFor = std::chrono::milliseconds(400);
constexpr int kErrnoMark = 4242;
constexpr std::size_t kPage = 4096;

// Bytes that are never zero, so a zero is always one the guard put there.
std::uint8_t patternByte(std::size_t at, std::uint32_t seed)
{
    return std::uint8_t(1 + (at * 131 + seed * 17 + (at >> 12)) % 255);
}

Bytes patterned(std::size_t size, std::uint32_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = patternByte(i, seed);
    return bytes;
}

struct Figures {
    std::atomic<long> readerLoads{0};
    std::atomic<long> faultsSurvived{0};  // walks that ran into zeros the guard mapped
    std::atomic<long> truncations{0};
    std::atomic<long> churnedMappings{0};
    std::atomic<long> canariesChecked{0};
    std::atomic<long> problems{0};
    std::string firstProblem;
    std::atomic<bool> problemNoted{false};

    void problem(const std::string& what)
    {
        if (!problemNoted.exchange(true))
            firstProblem = what;
        ++problems;
    }
};

// Reads a byte the compiler cannot keep from reading.
std::uint8_t touch(const std::uint8_t* p) { return *static_cast<const volatile std::uint8_t*>(p); }

void readShrinkingFile(const fs::path& file, std::uint32_t seed, const std::atomic<bool>& stop, Figures& figures)
{
    while (!stop.load()) {
        FileBytes bytes;
        if (FileBytes::load(file, bytes) != Status::Ok)
            continue;
        ++figures.readerLoads;
        const imaging::Bytes data = bytes.bytes();
        bool sawZeros = false;
        // Backwards, as a BMP's rows are read, then forwards: every page.
        errno = kErrnoMark;
        for (std::size_t at = data.size(); at-- > 0;) {
            const std::uint8_t b = touch(&data[at]);
            if (b == 0)
                sawZeros = true;
            else if (b != patternByte(at, seed))
                figures.problem("a byte of neither the file nor zeros at " + std::to_string(at));
            at -= std::min(at, kPage - 1);
        }
        for (std::size_t at = 0; at < data.size(); at += kPage)
            sawZeros |= touch(&data[at]) == 0;
        if (errno != kErrnoMark)
            figures.problem("errno changed under a reader: " + std::to_string(errno));
        if (sawZeros) {
            ++figures.faultsSurvived;
            if (!bytes.changed())
                figures.problem("a reader saw zeros and was not told the file changed");
        }
    }
}

// Truncates and restores the file again and again, opening it for each
// round as another program would: a reader waits while a writer has the
// file open, and one holding it open all along would leave it waiting.
void truncateAndRestore(const fs::path& file, const Bytes& content, const std::atomic<bool>& stop, Figures& figures)
{
    while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            figures.problem("cannot open the shrinking file");
            return;
        }
        if (::ftruncate(fd, 0) != 0)
            figures.problem("cannot truncate");
        ++figures.truncations;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (::pwrite(fd, content.data(), content.size(), 0) != ssize_t(content.size()))
            figures.problem("cannot restore");
        ::close(fd);
    }
}

struct Canary {
    std::uint8_t* block = nullptr;
    std::size_t size = 0;
    std::uint32_t seed = 0;
};

// The guard replaces whole pages, so one byte a page tells.
void fill(Canary& canary)
{
    for (std::size_t i = 0; i < canary.size; i += kPage)
        canary.block[i] = patternByte(i, canary.seed);
}

bool intact(const Canary& canary)
{
    for (std::size_t i = 0; i < canary.size; i += kPage)
        if (canary.block[i] != patternByte(i, canary.seed))
            return false;
    return true;
}

// Maps and unmaps steady files, checking each whole, and right after each
// unmapping puts fresh memory where the mapping likely was: a handler that
// acted on a stale range would zero it.
void churn(const std::vector<fs::path>& files, int first, const std::atomic<bool>& stop, Figures& figures)
{
    std::deque<Canary> canaries;
    std::uint32_t round = 0;
    const auto retire = [&] {
        const Canary& oldest = canaries.front();
        ++figures.canariesChecked;
        if (!intact(oldest))
            figures.problem("fresh memory where a mapping was lost its bytes");
        ::munmap(oldest.block, oldest.size);
        canaries.pop_front();
    };
    while (!stop.load()) {
        const int which = (first + int(round++)) % kSteadyFiles;
        {
            FileBytes bytes;
            if (FileBytes::load(files[std::size_t(which)], bytes) != Status::Ok) {
                figures.problem("cannot load a steady file");
                continue;
            }
            ++figures.churnedMappings;
            const imaging::Bytes data = bytes.bytes();
            for (std::size_t at = 0; at < data.size(); at += kPage)
                if (touch(&data[at]) != patternByte(at, std::uint32_t(100 + which))) {
                    figures.problem("a steady file's mapping lost its bytes");
                    break;
                }
            if (bytes.changed())
                figures.problem("a steady file was said to have changed");
        }
        void* block = ::mmap(nullptr, kSteadyBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            continue;
        Canary canary{static_cast<std::uint8_t*>(block), kSteadyBytes, round};
        fill(canary);
        canaries.push_back(canary);
        if (canaries.size() > kCanariesKept)
            retire();
    }
    while (!canaries.empty())
        retire();
}

TEST(MappingGuard, ZerosOnlyTheMappingThatFaultedWhileOthersComeAndGo)
{
    TempDir dir;
    const fs::path shrinking = dir / "shrinking";
    constexpr std::uint32_t kShrinkingSeed = 7;
    const Bytes content = patterned(kShrinkingBytes, kShrinkingSeed);
    testing_support::writeFile(shrinking, content);
    std::vector<fs::path> steady;
    for (int i = 0; i < kSteadyFiles; ++i) {
        steady.push_back(dir / ("steady-" + std::to_string(i)));
        testing_support::writeFile(steady.back(), patterned(kSteadyBytes, std::uint32_t(100 + i)));
    }
    // Memory of this thread's, alive all along, beside the mappings.
    Canary lasting{static_cast<std::uint8_t*>(::mmap(nullptr, kShrinkingBytes, PROT_READ | PROT_WRITE,
                                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
                   kShrinkingBytes, 9};
    ASSERT_NE(lasting.block, MAP_FAILED);
    fill(lasting);

    Figures figures;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i)
        threads.emplace_back(readShrinkingFile, std::cref(shrinking), kShrinkingSeed, std::cref(stop),
                             std::ref(figures));
    for (int i = 0; i < kChurners; ++i)
        threads.emplace_back(churn, std::cref(steady), i * 2, std::cref(stop), std::ref(figures));
    threads.emplace_back(truncateAndRestore, std::cref(shrinking), std::cref(content), std::cref(stop),
                         std::ref(figures));
    std::this_thread::sleep_for(kRunFor);
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_TRUE(intact(lasting)) << "memory beside the mappings lost its bytes";
    ::munmap(lasting.block, lasting.size);
    EXPECT_EQ(figures.problems.load(), 0) << figures.firstProblem;
    EXPECT_GE(figures.faultsSurvived.load(), 1) << "no truncation ever caught a reader";
    EXPECT_GE(figures.churnedMappings.load(), 1);
    const std::string summary = std::to_string(figures.readerLoads.load()) + " reader loads, " +
                                std::to_string(figures.faultsSurvived.load()) + " faults survived, " +
                                std::to_string(figures.truncations.load()) + " truncations, " +
                                std::to_string(figures.churnedMappings.load()) + " mappings churned, " +
                                std::to_string(figures.canariesChecked.load()) + " fresh blocks checked";
    RecordProperty("figures", summary);
    std::printf("[ figures  ] %s\n", summary.c_str());
}

}  // namespace
