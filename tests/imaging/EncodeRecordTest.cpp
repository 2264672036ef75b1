// What an encoder says of the file it wrote: how the GIF encoder came to
// its colours and the very pixels every decoder makes of its file, how the
// PNG encoder's deflate writer searched each part of the image data; the
// encoders with nothing to say leave the record as it was.

#include "imaging/CodecTable.h"
#include "imaging/Flat.h"
#include "imaging/core/Sinks.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

using imaging::EncodeRecord;
using imaging::PixelFormat;
using imaging::Status;
using imaging::WrittenWith;
using testing_support::Pattern;

using Search = WrittenWith::Search;
constexpr std::size_t kNoSearch = WrittenWith::kSearches;

struct Case {
    const char* name;
    const char* mimeType;
    int width, height;
    PixelFormat format;
    Pattern pattern;
    WrittenWith::Colours colours;  // what a GIF says of its colours
    std::size_t search;            // the one way a PNG's data was searched; kNoSearch: none said
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// A palette picture's own colours and a photo's learnt ones, transparency;
// graphics, a small photo and a photo of more than 4 MB of rows; the
// encoders that have nothing to say.
const Case kCases[] = {
    {"GifFewColours", "image/gif", 300, 200, PixelFormat::Rgb24, Pattern::FewColors, WrittenWith::Colours::Kept, kNoSearch},
    {"GifPhoto", "image/gif", 240, 160, PixelFormat::Rgb24, Pattern::Noise, WrittenWith::Colours::Dithered, kNoSearch},
    {"GifSeeThrough", "image/gif", 120, 90, PixelFormat::Rgba32, Pattern::Gradient, WrittenWith::Colours::Dithered, kNoSearch},
    {"GifGrey", "image/gif", 64, 64, PixelFormat::Gray8, Pattern::Gradient, WrittenWith::Colours::Kept, kNoSearch},
    {"PngGraphics", "image/png", 300, 200, PixelFormat::Rgb24, Pattern::FewColors, WrittenWith::Colours::NotSaid, WrittenWith::kGraphicsSearch},
    {"PngSmallPhoto", "image/png", 320, 240, PixelFormat::Rgba32, Pattern::Noise, WrittenWith::Colours::NotSaid, WrittenWith::kSmallPhotoSearch},
    {"PngPhoto", "image/png", 1500, 1000, PixelFormat::Rgb24, Pattern::Noise, WrittenWith::Colours::NotSaid, WrittenWith::kPhotoSearch},
    {"Jpeg", "image/jpeg", 64, 48, PixelFormat::Rgb24, Pattern::Noise, WrittenWith::Colours::NotSaid, kNoSearch},
    {"Bmp", "image/bmp", 64, 48, PixelFormat::Rgb24, Pattern::FewColors, WrittenWith::Colours::NotSaid, kNoSearch},
    {"Tiff", "image/tiff", 64, 48, PixelFormat::Rgba32, Pattern::Noise, WrittenWith::Colours::NotSaid, kNoSearch},
};

const imaging::CodecInfo& codecFor(const char* mimeType)
{
    for (const imaging::CodecInfo& codec : imaging::codecTable())
        if (codec.encode && std::string(codec.mimeType) == mimeType)
            return codec;
    ADD_FAILURE() << "no encoder for " << mimeType;
    return imaging::codecTable().front();
}

class Record : public ::testing::TestWithParam<Case> {
protected:
    // The case's picture encoded, the encoder asked for its record.
    void SetUp() override
    {
        const Case& c = GetParam();
        picture_ = testing_support::makePicture(c.width, c.height, c.format, c.pattern, 3);
        ASSERT_EQ(codecFor(c.mimeType).encode(imaging::EncodeSource(picture_, &record_), sink_), Status::Ok);
    }

    imaging::Picture picture_;
    EncodeRecord record_;
    imaging::MemorySink sink_;
};

TEST_P(Record, SaysWhatTheEncoderWroteWith)
{
    const Case& c = GetParam();
    const EncodeRecord& record = record_;
    EXPECT_EQ(record.writtenWith.colours, c.colours);

    std::uint64_t searched = 0;
    for (std::size_t i = 0; i < WrittenWith::kSearches; ++i) {
        const WrittenWith::MatchSearch& search = record.writtenWith.searches[i];
        searched += search.bytes;
        if (i == c.search) {
            EXPECT_GT(search.chainDepth, 0) << "the way it searched, said with its amount";
            EXPECT_GT(search.minMatch, 0);
        } else {
            EXPECT_EQ(search.bytes, 0u) << "search " << i;
        }
    }
    // The filtered image data: a filter byte and the samples of each row.
    const std::uint64_t filtered =
        c.search == kNoSearch ? 0 : std::uint64_t(c.height) * (std::uint64_t(picture_.pixels.stride()) + 1);
    EXPECT_EQ(searched, filtered) << "every filtered byte counted once";
}

// The indices the GIF encoder hands over are the file's pixels as its
// decoder makes them: no cell made of them can differ from the file's.
TEST_P(Record, HandsOverExactlyThePixelsTheFileDecodesTo)
{
    const Case& c = GetParam();
    const EncodeRecord& record = record_;
    if (c.colours == WrittenWith::Colours::NotSaid) {
        EXPECT_TRUE(record.indices.empty());
        EXPECT_TRUE(record.palette.empty());
        return;
    }
    ASSERT_EQ(record.indices.width(), c.width);
    ASSERT_EQ(record.indices.height(), c.height);
    imaging::Picture decoded;
    ASSERT_EQ(imaging::decodeBytes(sink_.bytes(), {}, decoded), Status::Ok);
    imaging::PixelBuffer rgba;
    ASSERT_EQ(imaging::convertPixels(decoded.pixels, PixelFormat::Rgba32, rgba), Status::Ok);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const std::uint8_t index = record.indices.row(y)[x];
            ASSERT_LT(index, record.palette.size());
            const imaging::PaletteColour& colour = record.palette[index];
            const std::uint8_t* p = rgba.row(y) + 4 * x;
            ASSERT_EQ(p[3], colour.a) << x << "," << y;
            if (colour.a != 0) {
                ASSERT_EQ((imaging::PaletteColour{p[0], p[1], p[2], p[3]}), colour) << x << "," << y;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Encoders, Record, ::testing::ValuesIn(kCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Unasked, an encoder says nothing and keeps nothing for anyone.
TEST(RecordUnasked, WritesTheSameFile)
{
    for (const char* mime : {"image/gif", "image/png"}) {
        const imaging::Picture picture = testing_support::makePicture(200, 120, PixelFormat::Rgb24, Pattern::Noise, 5);
        EncodeRecord record;
        imaging::MemorySink asked, unasked;
        ASSERT_EQ(codecFor(mime).encode(imaging::EncodeSource(picture, &record), asked), Status::Ok);
        ASSERT_EQ(codecFor(mime).encode(imaging::EncodeSource(picture), unasked), Status::Ok);
        EXPECT_EQ(asked.bytes(), unasked.bytes()) << mime;
    }
}

}  // namespace
