// What each format can store: an encoder refuses a picture beyond its
// format's sizes with TooLarge (so the user reads the real reason, not "out
// of memory"), and writes everything up to them.

#include "imaging/CodecTable.h"
#include "imaging/Flat.h"
#include "tests/support/Fixtures.h"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <vector>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using imaging::PixelFormat;
using imaging::Status;

struct LimitCase {
    const char* label;
    const char* mime;
    int width, height;
    Status expected;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.label; }

// JPEG: 65,500 a side (libjpeg's limit, below the 16-bit fields). GIF: its
// 16-bit fields. PNG, TIFF and BMP store sizes in 31 or 32 bits, beyond our
// own pixel cap; a million pixels in a row must still go through.
constexpr int kWide = 1'000'001;

const LimitCase kLimits[] = {
    {"JpegAtItsWidth", "image/jpeg", 65500, 1, Status::Ok},
    {"JpegPastItsWidth", "image/jpeg", 65501, 1, Status::TooLarge},
    {"JpegPastItsHeight", "image/jpeg", 1, 65501, Status::TooLarge},
    {"GifAtItsWidth", "image/gif", 65535, 1, Status::Ok},
    {"GifPastItsWidth", "image/gif", 65536, 1, Status::TooLarge},
    {"GifPastItsHeight", "image/gif", 1, 65536, Status::TooLarge},
    {"PngAMillionWide", "image/png", kWide, 1, Status::Ok},
    {"PngAMillionHigh", "image/png", 1, kWide, Status::Ok},
    {"TiffAMillionWide", "image/tiff", kWide, 1, Status::Ok},
    {"BmpAMillionWide", "image/bmp", kWide, 1, Status::Ok},
};

const imaging::CodecInfo* encoderFor(std::string_view mime)
{
    for (const imaging::CodecInfo& candidate : imaging::codecTable())
        if (candidate.encode && std::string_view(candidate.mimeType) == mime)
            return &candidate;
    return nullptr;
}

class FormatLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FormatLimit, IsRefusedAsTooLargeOrWrittenWhole)
{
    const LimitCase& c = GetParam();
    const imaging::CodecInfo* codec = encoderFor(c.mime);
    ASSERT_NE(codec, nullptr);
    const imaging::Picture picture =
        testing_support::makePicture(c.width, c.height, PixelFormat::Gray8, testing_support::Pattern::Gradient);
    imaging::MemorySink sink;

    ASSERT_STREQ(imaging::statusText(codec->encode(picture, sink)), imaging::statusText(c.expected));

    if (c.expected != Status::Ok)
        return;
    imaging::Picture back;
    ASSERT_EQ(imaging::decodeBytes(sink.bytes(), {}, back), Status::Ok);
    EXPECT_EQ(back.width(), c.width);
    EXPECT_EQ(back.height(), c.height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FormatLimit, ::testing::ValuesIn(kLimits),
                         [](const auto& instance) { return std::string(instance.param.label); });

// A JPEG's frame header can claim sides up to 65,535, past what libjpeg
// decodes: the reader says so rather than "out of memory".
TEST(FormatLimitOnRead, AJpegClaimingMoreThanLibjpegDecodesIsTooLarge)
{
    const imaging::Picture small =
        testing_support::makePicture(8, 8, PixelFormat::Rgb24, testing_support::Pattern::Gradient);
    const imaging::CodecInfo* codec = encoderFor("image/jpeg");
    ASSERT_NE(codec, nullptr);
    std::vector<std::uint8_t> jpeg = testing_support::encodedWith(codec->encode, small);
    constexpr std::uint8_t kStartOfFrame[] = {0xFF, 0xC0};
    const auto sof = std::search(jpeg.begin(), jpeg.end(), std::begin(kStartOfFrame), std::end(kStartOfFrame));
    ASSERT_NE(sof, jpeg.end());
    // Marker, length (2), precision (1), then height and width, big-endian.
    const std::size_t width = std::size_t(sof - jpeg.begin()) + 7;
    jpeg[width] = 0xFF;
    jpeg[width + 1] = 0xFF;

    imaging::Picture out;
    EXPECT_STREQ(imaging::statusText(imaging::decodeBytes(jpeg, {}, out)), imaging::statusText(Status::TooLarge));
}

}  // namespace
