// RowStream, the hand-over of decoded rows to the encoders while the decode
// goes on: what readers see as rows become final, and how the decode's
// ending decides whether what they read was the picture.

#include "imaging/core/RowStream.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using imaging::Picture;
using imaging::PixelFormat;
using imaging::PixelView;
using imaging::RowStream;
using imaging::Shortfall;
using testing_support::Pattern;

// How the decode ends, after publishing `published` of the rows.
enum class Ending {
    SamePicture,        // returns the picture it published rows of
    SamePictureCutShort,
    AnotherPicture,     // made anew at the end (reoriented, converted)
    AnotherProfile,
    AnotherPalette,
    Failed,
};

struct Case {
    const char* name;
    int published;  // rows handed over during the decode, in bands
    Ending ending;
    bool whole;     // finish() says the readers' rows are the picture
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

constexpr int kWidth = 37;
constexpr int kHeight = 101;
constexpr int kBand = 9;
constexpr int kReaderBand = 7;

class Stream : public testing::TestWithParam<Case> {};

TEST_P(Stream, ReadersGetFinalRowsOrAreStopped)
{
    const Case& c = GetParam();
    Picture picture = testing_support::makePicture(kWidth, kHeight, PixelFormat::Rgb24, Pattern::Noise, 7);
    picture.iccProfile = {1, 2, 3};
    RowStream stream;

    // A reader as an encoder is one: opens, then reads band by band what
    // is final, copying it at once.
    bool opened = false, readAll = false;
    std::vector<std::uint8_t> copied;
    std::vector<std::uint8_t> profile;
    std::thread reader([&] {
        imaging::StreamedPicture streamed;
        opened = stream.open(streamed);
        if (!opened)
            return;
        profile = streamed.iccProfile;
        const PixelView& view = streamed.pixels;
        for (int y = 0; y < view.height(); y += kReaderBand) {
            const int end = std::min(view.height(), y + kReaderBand);
            if (!stream.await(end))
                return;
            for (int r = y; r < end; ++r)
                copied.insert(copied.end(), view.row(r), view.row(r) + view.stride());
        }
        readAll = true;
    });

    for (int rows = kBand; rows - kBand < c.published; rows += kBand)
        stream.publish(picture, std::min(rows, c.published));
    Picture other;
    const Picture* decoded = &picture;
    switch (c.ending) {
    case Ending::SamePicture: break;
    case Ending::SamePictureCutShort: picture.completeness = {Shortfall::CutShort, 0.5}; break;
    case Ending::AnotherPicture:
        other = testing_support::makePicture(kWidth, kHeight, PixelFormat::Rgb24, Pattern::Noise, 7);
        other.iccProfile = picture.iccProfile;
        decoded = &other;
        break;
    case Ending::AnotherProfile: picture.iccProfile = {9}; break;
    case Ending::AnotherPalette: picture.palette = {{1, 2, 3, 255}}; break;
    case Ending::Failed: decoded = nullptr; break;
    }
    // A failed decode drops its picture at once: readers must not need it.
    if (c.ending == Ending::Failed)
        picture = Picture();
    EXPECT_EQ(stream.finish(decoded), c.whole);
    EXPECT_EQ(stream.finished(), c.whole);
    reader.join();

    // A reader that read every row before the decode ended another way has
    // read rows of another picture; finished() tells it. With rows missing
    // it is stopped.
    if (c.whole || c.published < kHeight) {
        EXPECT_EQ(readAll, c.whole);
    }
    if (c.whole) {
        ASSERT_EQ(copied.size(), decoded->pixels.byteSize());
        EXPECT_EQ(std::memcmp(copied.data(), decoded->pixels.data(), copied.size()), 0);
        EXPECT_EQ(profile, decoded->iccProfile);
    }
    // Nothing published and the decode failed: the readers never open.
    if (c.published == 0 && c.ending == Ending::Failed) {
        EXPECT_FALSE(opened);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, Stream,
    testing::Values(Case{"whole_at_the_end", 0, Ending::SamePicture, true},
                    Case{"whole_at_the_end_cut_short", 0, Ending::SamePictureCutShort, true},
                    Case{"rows_then_same_picture", kHeight, Ending::SamePicture, true},
                    Case{"some_rows_then_same_picture", 40, Ending::SamePicture, true},
                    Case{"rows_then_cut_short", 40, Ending::SamePictureCutShort, false},
                    Case{"rows_then_another_picture", kHeight, Ending::AnotherPicture, false},
                    Case{"rows_then_another_profile", 20, Ending::AnotherProfile, false},
                    Case{"rows_then_another_palette", 30, Ending::AnotherPalette, false},
                    Case{"rows_then_failure", 50, Ending::Failed, false},
                    Case{"nothing_then_failure", 0, Ending::Failed, false}),
    [](const testing::TestParamInfo<Case>& instance) { return std::string(instance.param.name); });

// Rows of another picture than the first published (an icon trying its
// next entry) are not handed over.
TEST(Stream, IgnoresRowsOfASecondPicture)
{
    const Picture first = testing_support::makePicture(8, 8, PixelFormat::Gray8, Pattern::Gradient);
    const Picture second = testing_support::makePicture(8, 8, PixelFormat::Gray8, Pattern::Noise);
    RowStream stream;
    stream.publish(first, 2);
    stream.publish(second, 8);
    imaging::StreamedPicture streamed;
    ASSERT_TRUE(stream.open(streamed));
    EXPECT_EQ(streamed.pixels.data(), first.pixels.data());
    EXPECT_TRUE(stream.await(2));
    EXPECT_FALSE(stream.finish(&second));
    EXPECT_FALSE(stream.await(3));
}

}  // namespace
