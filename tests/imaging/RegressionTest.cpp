// Replays what the fuzzers found, and the seeds they start from, through the
// same harness the fuzz targets run, so every finding stays fixed in the
// ordinary (and the sanitizer) test run without clang or libFuzzer.

#include "tests/fuzz/Harness.h"

#include "imaging/CodecTable.h"
#include "tests/fuzz/Seeds.h"
#include "tests/support/CostlyMetafiles.h"
#include "tests/support/CostlyRasters.h"
#include "tests/support/Fixtures.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using fuzz_support::Seed;

struct Replay {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

void PrintTo(const Replay& replay, std::ostream* os) { *os << replay.name << " (" << replay.bytes.size() << " bytes)"; }

std::string testName(const std::string& text)
{
    std::string name;
    for (char c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// tests/fuzz/regressions/<target>/<codec>-<what it breaks>.bin
std::vector<Replay> regressions(const std::string& target)
{
    std::vector<Replay> replays;
    const std::filesystem::path folder = std::filesystem::path(PICFORMATS_FUZZ_REGRESSIONS_DIR) / target;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".bin")
            replays.push_back({entry.path().stem().string(), testing_support::readFile(entry.path())});
    std::sort(replays.begin(), replays.end(), [](const Replay& a, const Replay& b) { return a.name < b.name; });
    return replays;
}

std::vector<Replay> seeds(std::vector<Seed> made)
{
    std::vector<Replay> replays;
    for (Seed& seed : made)
        replays.push_back({seed.name, std::move(seed.bytes)});
    return replays;
}

// Metafiles that cost seconds or gigabytes while the player charged less
// than their real cost, and rasters that did while their decoders read what
// their headers claimed, made in code rather than kept as large files.
std::vector<Replay> costly()
{
    std::vector<Replay> replays;
    for (testing_support::CostlyMetafile& file : testing_support::costlyMetafiles())
        replays.push_back({file.name, std::move(file.bytes)});
    for (testing_support::CostlyRaster& file : testing_support::replayedCostlyRasters())
        replays.push_back({file.name, std::move(file.bytes)});
    return replays;
}

// A few bytes under each kind of raster header that claims a picture of
// nearly the pixel cap: refused, or shown for what arrived, never a canvas
// of hundreds of megabytes for a few bytes (the replay's memory rule).
constexpr int kLyingSide = 16000;

std::vector<Replay> lying()
{
    std::vector<Replay> replays;
    for (testing_support::CostlyRaster& file : testing_support::lyingHeaders(kLyingSide))
        replays.push_back({file.name, std::move(file.bytes)});
    return replays;
}

std::string replayName(const ::testing::TestParamInfo<Replay>& info) { return testName(info.param.name); }

class LoadRegression : public ::testing::TestWithParam<Replay> {};
class EncodeRegression : public ::testing::TestWithParam<Replay> {};
class LoadSeed : public ::testing::TestWithParam<Replay> {};
class EncodeSeed : public ::testing::TestWithParam<Replay> {};

TEST_P(LoadRegression, DecodesAndPlaysWithoutBreakingAContract)
{
    EXPECT_EQ(fuzz_support::exerciseLoad(GetParam().bytes), "");
}

TEST_P(EncodeRegression, RoundTripsThroughEveryEncoder)
{
    EXPECT_EQ(fuzz_support::exerciseEncode(GetParam().bytes), "");
}

TEST_P(LoadSeed, DecodesAndPlaysWithoutBreakingAContract)
{
    EXPECT_EQ(fuzz_support::exerciseLoad(GetParam().bytes), "");
}

TEST_P(EncodeSeed, RoundTripsThroughEveryEncoder)
{
    EXPECT_EQ(fuzz_support::exerciseEncode(GetParam().bytes), "");
}

INSTANTIATE_TEST_SUITE_P(Found, LoadRegression, ::testing::ValuesIn(regressions("load")), replayName);
INSTANTIATE_TEST_SUITE_P(Costly, LoadRegression, ::testing::ValuesIn(costly()), replayName);
INSTANTIATE_TEST_SUITE_P(Lying, LoadRegression, ::testing::ValuesIn(lying()), replayName);
INSTANTIATE_TEST_SUITE_P(Found, EncodeRegression, ::testing::ValuesIn(regressions("encode")), replayName);
INSTANTIATE_TEST_SUITE_P(Made, LoadSeed, ::testing::ValuesIn(seeds(fuzz_support::loadSeeds())), replayName);
INSTANTIATE_TEST_SUITE_P(Made, EncodeSeed, ::testing::ValuesIn(seeds(fuzz_support::encodeSeeds())),
                         replayName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LoadRegression);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EncodeRegression);

// A raster decoder added to the codec table comes with its lying header.
TEST(LyingHeaders, EveryRasterDecoderHasOne)
{
    const std::vector<Replay> headers = lying();
    for (const imaging::CodecInfo& codec : imaging::codecTable()) {
        if (!codec.decode || codec.draw)
            continue;
        std::string format = codec.formatDescription;
        std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        const bool covered = std::any_of(headers.begin(), headers.end(),
                                         [&](const Replay& r) { return r.name.rfind(format + "-", 0) == 0; });
        EXPECT_TRUE(covered) << codec.formatDescription << " has no lying header in testing_support::lyingHeaders";
    }
}

// The public files the fuzzers also start from: the whole load path,
// metafile playing included, must survive each of them.
TEST(CorpusReplay, EveryCorpusFileSurvivesTheLoadPath)
{
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"raster", "emf", "wmf"})
        for (auto& file : testing_support::corpusFiles(kind))
            files.push_back(std::move(file));
    if (files.empty())
        GTEST_SKIP() << "../shared/corpus is not present";
    for (const auto& file : files)
        EXPECT_EQ(fuzz_support::exerciseLoad(testing_support::readFile(file)), "") << file;
}

}  // namespace
