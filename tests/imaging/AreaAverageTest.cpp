// The one reduction every cell is made with: exact area averages, rounded
// once, the same for equal pixel values whatever their format, pass order or
// thread count, and for shapes reduced in one direction only.

#include "imaging/core/AreaAverage.h"
#include "tests/support/Fixtures.h"

#include <QSize>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <algorithm>
#include <ostream>
#include <vector>

namespace {

using imaging::PixelBuffer;
using imaging::PixelFormat;
using imaging::Status;
using testing_support::Pattern;
using Words = std::vector<std::uint32_t>;

// Checks area averaging in two forms: areaAverage, which takes a whole picture in one call, and
// AreaAverageOfRows, which is fed bands between begin and finish. Results are compared as exact
// 32-bit words, alpha in the top byte and colour premultiplied, so a rounding difference of one
// unit fails. The helper here fills its output with a marker word, so a cell left unwritten shows
// up, and gives the reference that other formats, thread counts, a transposed source and banded
// rows must reproduce. The last tests break the rules on order, shape, stride and size to see the
// call refused.
Words reduced(const PixelBuffer& pixels, int width, int height, unsigned threads = 4)
{
    Words out(std::size_t(width) * std::size_t(height), 0xDEADBEEF);
    EXPECT_EQ(imaging::areaAverage(pixels, width, height, out.data(), std::size_t(width), threads), Status::Ok);
    return out;
}

// The bytes run top row first with no padding between rows, so a 2 by 1 Rgb24 picture takes
// exactly six.
PixelBuffer rows(int width, int height, PixelFormat format, const std::vector<std::uint8_t>& bytes)
{
    return testing_support::pictureFrom(width, height, format, bytes).pixels;
}

struct Exact {
    const char* name;
    int width, height;
    PixelFormat format;
    std::vector<std::uint8_t> bytes;
    int toWidth, toHeight;
    Words expected;
};

// Worked by hand: whole and split pixels, rounding halves up, enlarging,
// and colour under alpha weighted by it.
const Exact kExact[] = {
    {"FourGreysToOne", 2, 2, PixelFormat::Gray8, {0, 1, 2, 2}, 1, 1, {0xFF010101}},  // 5/4 rounds to 1
    {"HalfRoundsUp", 2, 1, PixelFormat::Gray8, {0, 1}, 1, 1, {0xFF010101}},          // 1/2 rounds up
    {"ThreeToTwoSplitsTheMiddle", 3, 1, PixelFormat::Gray8, {0, 90, 180}, 2, 1, {0xFF1E1E1E, 0xFF969696}},
    {"OneToThreeRepeats", 1, 1, PixelFormat::Rgb24, {10, 20, 30}, 3, 1, {0xFF0A141E, 0xFF0A141E, 0xFF0A141E}},
    {"TwoToThreeBlendsTheMiddle", 2, 1, PixelFormat::Rgb24, {0, 0, 0, 200, 100, 50}, 3, 1,
     {0xFF000000, 0xFF643219, 0xFFC86432}},
    {"TransparentColourDoesNotBleed", 2, 1, PixelFormat::Rgba32, {255, 0, 0, 0, 0, 0, 255, 255}, 1, 1, {0x80000080}},
    {"HalfAlphaPremultiplied", 1, 1, PixelFormat::Rgba32, {200, 100, 0, 128}, 1, 1, {0x80643200}},
};

// GoogleTest prints a failing parameter through this operator; without it the struct would appear
// as a dump of raw bytes.
std::ostream& operator<<(std::ostream& out, const Exact& c) { return out << c.name; }

class ExactAverage : public ::testing::TestWithParam<Exact> {};

TEST_P(ExactAverage, IsWhatTheAreasWeigh)
{
    const Exact& c = GetParam();
    EXPECT_EQ(reduced(rows(c.width, c.height, c.format, c.bytes), c.toWidth, c.toHeight), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExactAverage, ::testing::ValuesIn(kExact),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The same values in every format that can hold them give the same cell.
TEST(AreaAverage, DependsOnThePixelValuesNotTheirFormat)
{
    // The source is grey because all three formats can hold a grey exactly, so the conversions
    // below lose nothing and any difference comes from the averaging.
    const imaging::Picture grey = testing_support::makePicture(301, 97, PixelFormat::Gray8, Pattern::Noise, 3);
    PixelBuffer rgb, rgba;
    ASSERT_EQ(imaging::convertPixels(grey.pixels, PixelFormat::Rgb24, rgb), Status::Ok);
    ASSERT_EQ(imaging::convertPixels(grey.pixels, PixelFormat::Rgba32, rgba), Status::Ok);
    // The last size enlarges 301 columns to 400 while it reduces 97 rows to 3, so both directions
    // of scaling meet in one call.
    for (QSize to : {QSize(110, 110), QSize(220, 220), QSize(137, 138), QSize(400, 3)}) {
        const Words expected = reduced(grey.pixels, to.width(), to.height());
        EXPECT_EQ(reduced(rgb, to.width(), to.height()), expected) << to.width() << "x" << to.height();
        EXPECT_EQ(reduced(rgba, to.width(), to.height()), expected) << to.width() << "x" << to.height();
    }
}

TEST(AreaAverage, DependsOnNeitherThreadsNorWhichWayItSumsFirst)
{
    struct Shape {
        int width, height;
    };
    // Wider and taller than the cell's shape, so both orders of the passes
    // run; a transposed picture's cell is the transposed cell.
    for (Shape shape : {Shape{1000, 37}, Shape{37, 1000}, Shape{1, 5000}, Shape{5000, 1}, Shape{110, 110}}) {
        const imaging::Picture picture =
            testing_support::makePicture(shape.width, shape.height, PixelFormat::Rgba32, Pattern::Noise, 21);
        // The single-threaded result is the reference for the other thread counts and for the
        // transposed picture. Sixteen threads are more than some of these shapes have rows or
        // columns, which tests an uneven or empty share of work.
        const Words one = reduced(picture.pixels, 110, 110, 1);
        for (unsigned threads : {2u, 3u, 16u})
            EXPECT_EQ(reduced(picture.pixels, 110, 110, threads), one) << shape.width << "x" << shape.height;

        PixelBuffer transposed;
        ASSERT_EQ(PixelBuffer::allocate(shape.height, shape.width, PixelFormat::Rgba32, transposed), Status::Ok);
        // Pixel (x, y) moves to row x, column y, four bytes at a time so that alpha travels with
        // its colour.
        for (int y = 0; y < shape.height; ++y)
            for (int x = 0; x < shape.width; ++x)
                std::memcpy(transposed.row(x) + 4 * y, picture.pixels.row(y) + 4 * x, 4);
        const Words across = reduced(transposed, 110, 110);
        // The indexes are swapped on one side only: cell (x, y) of the original must equal cell
        // (y, x) of the transposed picture.
        for (int y = 0; y < 110; ++y)
            for (int x = 0; x < 110; ++x)
                ASSERT_EQ(across[std::size_t(x) * 110 + std::size_t(y)], one[std::size_t(y) * 110 + std::size_t(x)])
                    << shape.width << "x" << shape.height << " at " << x << "," << y;
    }
}

TEST(AreaAverage, KeepsAFlatColourFlatAtAnyRatio)
{
    const imaging::Picture flat = testing_support::solidPicture(1234, 567, 12, 200, 99);
    // Weights that do not add up to exactly one would shift the colour somewhere. The sizes go
    // from enlarging to 2000 by 1000 down to one cell that sums all 699,678 pixels; 12, 200, 99
    // must stay 0x0C, 0xC8, 0x63.
    for (QSize to : {QSize(110, 110), QSize(137, 138), QSize(2000, 1000), QSize(1, 1)})
        for (std::uint32_t word : reduced(flat.pixels, to.width(), to.height()))
            ASSERT_EQ(word, 0xFF0CC863u) << to.width() << "x" << to.height();
}

// Rows taken band by band, as a decode that never holds the picture hands
// them over, give the whole picture's cell to the bit: any band height,
// every format, reduced and enlarged, wider and taller than the cell.
TEST(AreaAverageOfRows, GivesTheWholePicturesCellWhateverTheBands)
{
    struct Case {
        int width, height;
        PixelFormat format;
        QSize to;
    };
    for (const Case c : {Case{1000, 37, PixelFormat::Rgba32, {110, 110}}, Case{37, 1000, PixelFormat::Rgb24, {110, 110}},
                         Case{640, 480, PixelFormat::Gray8, {220, 220}}, Case{7, 5, PixelFormat::Rgb24, {110, 110}},
                         Case{1, 3000, PixelFormat::Rgba32, {137, 138}}, Case{3000, 1, PixelFormat::Gray8, {110, 110}}}) {
        const imaging::Picture picture =
            testing_support::makePicture(c.width, c.height, c.format, Pattern::Noise, 29);
        const Words whole = reduced(picture.pixels, c.to.width(), c.to.height());
        // A height of 1 gives the most calls and c.height gives a single one. With 7 and 16 most
        // heights here do not divide evenly, so the last band is shorter and has to be clipped.
        for (int bandRows : {1, 16, 7, c.height}) {
            Words out(whole.size(), 0xDEADBEEF);
            imaging::AreaAverageOfRows rows(c.to.width(), c.to.height(), out.data(), std::size_t(c.to.width()));
            ASSERT_EQ(rows.begin(c.width, c.height, c.format), Status::Ok);
            const imaging::PixelView view(picture.pixels);
            for (int top = 0; top < c.height; top += bandRows)
                ASSERT_EQ(rows.take(view.rows(top, std::min(bandRows, c.height - top)), top), Status::Ok);
            EXPECT_EQ(rows.finish(), Status::Ok);
            EXPECT_EQ(out, whole) << c.width << "x" << c.height << " in bands of " << bandRows;
        }
    }
}

// A band out of order, of another shape or missing leaves no cell said to
// be whole.
TEST(AreaAverageOfRows, RefusesRowsThatAreNotThePicturesInOrder)
{
    const imaging::Picture picture = testing_support::makePicture(40, 30, PixelFormat::Rgb24, Pattern::Noise, 31);
    const imaging::PixelView view(picture.pixels);
    PixelBuffer grey;
    ASSERT_EQ(imaging::convertPixels(picture.pixels, PixelFormat::Gray8, grey), Status::Ok);
    struct Fault {
        const char* name;
        // The status of the last take is returned but the loop ignores it, because the verdict
        // under test is the one finish gives.
        std::function<Status(imaging::AreaAverageOfRows&)> rows;  // what is taken after begin
    };
    // The picture has 30 rows. The faults stop at 29, give none, start at row 1, go back to row 0
    // after ten, reach row 40, or pass all 30 rows in Gray8 after begin announced Rgb24.
    const Fault faults[] = {
        {"RowsMissing", [&](auto& r) { return r.take(view.rows(0, 29), 0); }},
        {"NoRows", [&](auto&) { return Status::Ok; }},
        {"Skipped", [&](auto& r) { return r.take(view.rows(1, 29), 1); }},
        {"Again", [&](auto& r) { r.take(view.rows(0, 10), 0); return r.take(view.rows(0, 30), 0); }},
        {"PastTheEnd", [&](auto& r) { r.take(view.rows(0, 20), 0); return r.take(view.rows(0, 20), 20); }},
        {"OtherFormat", [&](auto& r) { return r.take(imaging::PixelView(grey), 0); }},
    };
    for (const Fault& fault : faults) {
        Words out(110 * 110);
        imaging::AreaAverageOfRows rows(110, 110, out.data(), 110);
        ASSERT_EQ(rows.begin(40, 30, PixelFormat::Rgb24), Status::Ok);
        // Callers may overlook a refused band, so finish has to report the failure by itself.
        fault.rows(rows);
        EXPECT_EQ(rows.finish(), Status::InvalidParameter) << fault.name;
    }
    Words out(4);
    // A stride of 1 cannot hold rows of 2 words, and a source without columns has nothing to
    // average; begin refuses both before any row is taken.
    EXPECT_EQ(imaging::AreaAverageOfRows(2, 2, out.data(), 1).begin(40, 30, PixelFormat::Rgb24), Status::InvalidParameter);
    EXPECT_EQ(imaging::AreaAverageOfRows(2, 2, out.data(), 2).begin(0, 30, PixelFormat::Rgb24), Status::InvalidParameter);
}

TEST(AreaAverage, RefusesWhatItCannotReduce)
{
    Words out(4);
    // An empty buffer has its own status, while a zero target size, a stride below the width and a
    // null output are all InvalidParameter.
    EXPECT_EQ(imaging::areaAverage(PixelBuffer(), 2, 2, out.data(), 2, 1), Status::EmptyObject);
    const imaging::Picture picture = testing_support::solidPicture(3, 3, 1, 2, 3);
    EXPECT_EQ(imaging::areaAverage(picture.pixels, 0, 2, out.data(), 2, 1), Status::InvalidParameter);
    EXPECT_EQ(imaging::areaAverage(picture.pixels, 2, 2, out.data(), 1, 1), Status::InvalidParameter);
    EXPECT_EQ(imaging::areaAverage(picture.pixels, 2, 2, nullptr, 2, 1), Status::InvalidParameter);
}

}  // namespace
