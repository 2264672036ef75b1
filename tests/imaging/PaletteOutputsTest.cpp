// Pictures that came with a colour table holding all their colours (a
// GIF's) are written by BMP, PNG and TIFF as indices into it: the same
// pixels in fewer bytes. A table that misses a colour, or alpha where the
// format's table has none, leaves the colours written as they are.

#include "imaging/codecs/Bmp.h"
#include "imaging/codecs/Gif.h"
#include "imaging/codecs/Png.h"
#include "imaging/codecs/Tiff.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace imaging;
using testing_support::Pattern;
using Bytes = std::vector<std::uint8_t>;

// A picture of few colours through our GIF encoder and decoder: as a GIF
// source arrives, with its colour table.
Picture gifSource(int width, int height, PixelFormat format)
{
    Picture picture = testing_support::makePicture(width, height, format, Pattern::FewColors, 9);
    if (format == PixelFormat::Rgba32)
        for (int y = 0; y < height; y += 3)
            for (int x = 0; x < width; x += 5)
                std::memset(picture.pixels.row(y) + 4 * x, 0, 4);  // transparent, as GIF decodes it
    const Bytes gif = testing_support::encodedWith(codecs::gif::encode, picture);
    return testing_support::decodedWith(codecs::gif::decode, gif);
}

struct Case {
    const char* name;
    const char* codec;
    testing_support::Encoder encode;
    testing_support::Decoder decode;
    PixelFormat format;
    bool dropAColour;  // the table misses one of the picture's colours
    bool indexed;      // expected as indices
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

bool samePixels(const Picture& a, const Picture& b)
{
    if (a.width() != b.width() || a.height() != b.height())
        return false;
    std::vector<std::uint8_t> rowA(std::size_t(a.width()) * 4), rowB(rowA.size());
    for (int y = 0; y < a.height(); ++y) {
        convertRow(a.pixels.row(y), a.pixels.format(), rowA.data(), PixelFormat::Rgba32, a.width());
        convertRow(b.pixels.row(y), b.pixels.format(), rowB.data(), PixelFormat::Rgba32, b.width());
        if (rowA != rowB)
            return false;
    }
    return true;
}

class PaletteOutputs : public testing::TestWithParam<Case> {};

TEST_P(PaletteOutputs, KeepThePixelsInFewerBytesWhenTheTableHoldsThem)
{
    const Case& c = GetParam();
    Picture source = gifSource(300, 260, c.format);
    ASSERT_FALSE(source.palette.empty());
    if (c.dropAColour) {
        // The first pixel's colour leaves the table.
        const std::uint8_t* p = source.pixels.row(0);
        const PaletteColour first{p[0], p[1], p[2], source.hasAlpha() ? p[3] : std::uint8_t(255)};
        std::erase(source.palette, first);
    }
    Picture plain;
    ASSERT_EQ(convertPixels(source.pixels, source.pixels.format(), plain.pixels), Status::Ok);

    const Bytes withTable = testing_support::encodedWith(c.encode, source);
    const Bytes without = testing_support::encodedWith(c.encode, plain);
    EXPECT_TRUE(samePixels(testing_support::decodedWith(c.decode, withTable), source)) << c.codec;
    if (c.indexed)
        EXPECT_LT(withTable.size() * 3, without.size() * 2) << c.codec;
    else
        EXPECT_TRUE(withTable == without) << c.codec;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PaletteOutputs,
    testing::Values(Case{"bmp_opaque", "bmp", codecs::bmp::encode, codecs::bmp::decode, PixelFormat::Rgb24, false, true},
                    Case{"png_opaque", "png", codecs::png::encode, codecs::png::decode, PixelFormat::Rgb24, false, true},
                    Case{"tiff_opaque", "tiff", codecs::tiff::encode, codecs::tiff::decode, PixelFormat::Rgb24, false, true},
                    Case{"png_transparent", "png", codecs::png::encode, codecs::png::decode, PixelFormat::Rgba32, false, true},
                    Case{"bmp_transparent", "bmp", codecs::bmp::encode, codecs::bmp::decode, PixelFormat::Rgba32, false, false},
                    Case{"tiff_transparent", "tiff", codecs::tiff::encode, codecs::tiff::decode, PixelFormat::Rgba32, false, false},
                    Case{"bmp_colour_missing", "bmp", codecs::bmp::encode, codecs::bmp::decode, PixelFormat::Rgb24, true, false},
                    Case{"png_colour_missing", "png", codecs::png::encode, codecs::png::decode, PixelFormat::Rgb24, true, false},
                    Case{"tiff_colour_missing", "tiff", codecs::tiff::encode, codecs::tiff::decode, PixelFormat::Rgb24, true, false}),
    [](const testing::TestParamInfo<Case>& instance) { return std::string(instance.param.name); });

// The indices name the first of equal entries, and the table keeps only the
// entries in use, in its own order.
TEST(IndexByPalette, FirstEqualEntryAndOnlyTheEntriesInUse)
{
    const Picture picture = testing_support::pictureFrom(3, 2, PixelFormat::Rgb24,
                                                         {9, 9, 9, 1, 2, 3, 9, 9, 9, 7, 7, 7, 1, 2, 3, 7, 7, 7});
    const std::vector<PaletteColour> table = {{5, 5, 5, 255}, {7, 7, 7, 255}, {1, 2, 3, 255}, {9, 9, 9, 255},
                                              {7, 7, 7, 255}};
    PixelBuffer indices;
    ASSERT_EQ(PixelBuffer::allocate(3, 2, PixelFormat::Gray8, indices), Status::Ok);
    std::vector<PaletteColour> used;
    ASSERT_TRUE(indexByPalette(picture.pixels, table, indices, used));
    EXPECT_EQ(used, (std::vector<PaletteColour>{{7, 7, 7, 255}, {1, 2, 3, 255}, {9, 9, 9, 255}}));
    const std::uint8_t expected[6] = {2, 1, 2, 0, 1, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(indices.row(i / 3)[i % 3], expected[i]) << i;
    EXPECT_FALSE(indexByPalette(picture.pixels, {{9, 9, 9, 255}}, indices, used));
}

}  // namespace
