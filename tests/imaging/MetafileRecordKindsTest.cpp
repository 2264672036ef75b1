// Every record kind the players play, read from their tables, at its
// costliest (tests/support/CostlyRecords.h): each plays within what one
// playback may spend. The cost model, not the clock behind it, ends every
// one of them, in bounded memory. A kind added to a table without a costly
// file fails here, and so does one whose charge misses what it costs.

#include "imaging/CodecTable.h"
#include "imaging/metafile/Budget.h"
#include "imaging/metafile/EmfPlayer.h"
#include "imaging/metafile/RecordKinds.h"
#include "imaging/metafile/WmfPlayer.h"
#include "tests/support/CostlyRecords.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace imaging::metafile;

enum class Format { Emf, Wmf, EmfPlus };

struct KindCase {
    Format format;
    RecordKind kind;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.kind.name; }

std::vector<KindCase> everyKind()
{
    std::vector<KindCase> cases;
    for (const RecordKind& k : emfRecordKinds())
        cases.push_back({Format::Emf, k});
    for (const RecordKind& k : wmfRecordKinds())
        cases.push_back({Format::Wmf, k});
    for (const RecordKind& k : emfPlusRecordKinds())
        cases.push_back({Format::EmfPlus, k});
    return cases;
}

std::optional<std::vector<std::uint8_t>> costlyFile(const KindCase& c)
{
    switch (c.format) {
    case Format::Emf: return testing_support::costlyEmfRecords(c.kind.type);
    case Format::Wmf: return testing_support::costlyWmfRecords(c.kind.type);
    case Format::EmfPlus: return testing_support::costlyEmfPlusRecords(c.kind.type);
    }
    return std::nullopt;
}

// Twice what a playback may take, several times more in the sanitizers'
// slower build: a kind the model prices right ends far sooner, at the end
// of its budget.
constexpr auto kTimeLimit = 2 * kPlaybackTimeLimit * PICFORMATS_TEST_SLOWDOWN;
// What a playback may hold beyond the picture it draws into.
constexpr std::uint64_t kMaxPlaybackMemory = std::uint64_t{1} << 30;

// The process's peak resident memory so far: each test runs in a process of
// its own under ctest, so its growth is the playback's.
std::uint64_t peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    constexpr std::uint64_t kBytesPerKilobyte = 1024;
    return std::uint64_t(usage.ru_maxrss) * kBytesPerKilobyte;
}

class RecordKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(RecordKinds, PlayWithinTheirBudgetAtTheirCostliest)
{
    const KindCase& c = GetParam();
    const std::optional<std::vector<std::uint8_t>> file = costlyFile(c);
    ASSERT_TRUE(file.has_value()) << c.kind.name << " has no costly file in tests/support/CostlyRecords.cpp";
    EXPECT_LE(file->size(), testing_support::kMaxCostlyRecordsBytes);

    QImage canvas(kMaxRasterSide, kMaxRasterSide, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    const std::uint64_t peakBefore = peakResidentBytes();
    Budget budget(kTimeLimit);
    {
        QPainter painter(&canvas);
        const imaging::Bytes bytes(file->data(), file->size());
        const QRectF target(0, 0, kMaxRasterSide, kMaxRasterSide);
        const imaging::Status s = c.format == Format::Wmf
                                      ? playWmf(bytes, painter, target, budget, imaging::metafileDecoders())
                                      : playEmf(bytes, painter, target, budget, imaging::metafileDecoders());
        EXPECT_EQ(s, imaging::Status::Ok) << imaging::statusText(s);
    }
    EXPECT_FALSE(budget.outOfTime()) << c.kind.name << " ran into the clock with " << budget.used()
                                     << " work units spent";
    EXPECT_LT(peakResidentBytes() - peakBefore, kMaxPlaybackMemory);
}

std::string kindName(const ::testing::TestParamInfo<KindCase>& info)
{
    const char* prefix[] = {"Emf_", "Wmf_", "EmfPlus_"};
    std::string name = std::string(info.param.kind.name).substr(std::string("U_EMR_").size());
    return prefix[int(info.param.format)] + name;
}

INSTANTIATE_TEST_SUITE_P(Tables, RecordKinds, ::testing::ValuesIn(everyKind()), kindName);

}  // namespace
