// Cells drawn ahead of a paint and kept between paints. A cell drawn ahead
// leaves exactly the pixels the direct draw leaves, for every kind of
// picture, device pixel ratio, place and surface; a kept cell is found only
// while its file is the version it was drawn from and its look is the same.

#include "imaging/Cells.h"
#include "imaging/CodecTable.h"
#include "tests/support/Fixtures.h"
#include "tests/support/MetafileFixtures.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using imaging::CellCache;
using imaging::CellImage;
using imaging::CellLook;
using imaging::FileIdentity;
using imaging::PixelFormat;
using imaging::Status;
using testing_support::Pattern;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr QRgb kBackground = 0xFFEFEBE7;
constexpr QSize kSurface(620, 300);

U_RECTL rect(int l, int t, int r, int b) { return rectl_set(pointl_set(l, t), pointl_set(r, b)); }

// What depends on where the surface's pixels lie or reads them: a hatch,
// laid out from the painter's origin; a pen that XORs what is under it;
// smoothed curves and text.
enum EmfPart : unsigned { kFill = 1, kHatch = 2, kXorPen = 4, kText = 8 };

// In the device context's own font.
void addText(testing_support::EmfBuilder& b)
{
    uint16_t* text = U_Utf8ToUtf16le("Cell 12", 0, nullptr);
    const std::size_t n = wchar16len(text);
    uint32_t* advances = dx_set(-18, U_FW_BOLD, std::uint32_t(n));
    char* emrtext = emrtext_set(pointl_set(14, 44), std::uint32_t(n), 2, text, U_ETO_NONE, rect(0, 0, -1, -1), advances);
    b.add(U_EMREXTTEXTOUTW_set(rect(0, 0, -1, -1), U_GM_COMPATIBLE, 1.0, 1.0, reinterpret_cast<PU_EMRTEXT>(emrtext)));
    std::free(emrtext);
    std::free(advances);
    std::free(text);
}

Bytes emfWith(unsigned parts)
{
    testing_support::EmfBuilder b(100, 100);
    if (parts & kFill)
        b.fillRect(0, 0, 100, 40, colorref3_set(250, 220, 0));
    if (parts & kHatch) {
        std::uint32_t hatch = 0;
        b.add(createbrushindirect_set(&hatch, b.handles(),
                                      logbrush_set(U_BS_HATCHED, colorref3_set(0, 0, 255), U_HS_DIAGCROSS)));
        b.select(hatch);
        b.select(b.pen(U_PS_SOLID, 3, colorref3_set(200, 0, 0)));
        b.add(U_EMRELLIPSE_set(rect(8, 12, 91, 83)));
    }
    if (parts & kXorPen) {
        b.add(U_EMRSETROP2_set(U_R2_XORPEN));
        b.select(b.pen(U_PS_SOLID, 5, colorref3_set(255, 255, 255)));
        b.add(U_EMRMOVETOEX_set(pointl_set(0, 100)));
        b.add(U_EMRLINETO_set(pointl_set(100, 0)));
        b.add(U_EMRSETROP2_set(U_R2_COPYPEN));
    }
    if (parts & kText)
        addText(b);
    return b.finish();
}

Bytes shapesWmf()
{
    testing_support::WmfBuilder b(0, 0, 200, 120, 96);
    b.select(b.pen(U_PS_SOLID, 4, colorref3_set(0, 120, 0)));
    b.select(b.solidBrush(colorref3_set(90, 160, 250)));
    b.add(U_WMRELLIPSE_set(U_RECT16{10, 10, 190, 110}));
    b.add(U_WMRRECTANGLE_set(U_RECT16{60, 30, 140, 90}));
    return b.finish();
}

struct PictureCase {
    const char* name;
    const char* file;
    std::function<Bytes()> bytes;
};

std::ostream& operator<<(std::ostream& out, const PictureCase& c) { return out << c.name; }

const PictureCase kPictures[] = {
    {"PngGradient", "a.png", [] { return testing_support::encodedAs("image/png", testing_support::makePicture(300, 200, PixelFormat::Rgb24, Pattern::Gradient)); }},
    {"PngSeeThrough", "a.png", [] { return testing_support::encodedAs("image/png", testing_support::makePicture(90, 70, PixelFormat::Rgba32, Pattern::Gradient)); }},
    {"JpegReducedDecode", "a.jpg", [] { return testing_support::encodedAs("image/jpeg", testing_support::makePicture(1280, 960, PixelFormat::Rgb24, Pattern::Noise)); }},
    {"GifEnlarged", "a.gif", [] { return testing_support::encodedAs("image/gif", testing_support::makePicture(31, 17, PixelFormat::Rgb24, Pattern::FewColors)); }},
    {"BmpSampledRows", "a.bmp", [] { return testing_support::encodedAs("image/bmp", testing_support::makePicture(900, 600, PixelFormat::Rgb24, Pattern::Noise)); }},
    {"TiffGray", "a.tif", [] { return testing_support::encodedAs("image/tiff", testing_support::makePicture(120, 333, PixelFormat::Gray8, Pattern::Gradient)); }},
    {"EmfHatch", "a.emf", [] { return emfWith(kFill | kHatch); }},
    {"EmfXorPen", "a.emf", [] { return emfWith(kFill | kXorPen); }},
    {"EmfText", "a.emf", [] { return emfWith(kText); }},
    {"EmfAllAtOnce", "a.emf", [] { return emfWith(kFill | kHatch | kXorPen | kText); }},
    {"WmfShapes", "a.wmf", shapesWmf},
};

struct Surface {
    qreal ratio;
    QImage::Format format;
};

// Whole and fractional device pixel ratios, on the formats a window's
// backing store and an offscreen paint use.
const Surface kSurfaces[] = {
    {1.0, QImage::Format_RGB32},
    {1.0, QImage::Format_ARGB32_Premultiplied},
    {1.25, QImage::Format_RGB32},
    {1.5, QImage::Format_ARGB32_Premultiplied},
    {2.0, QImage::Format_RGB32},
};

// The window's first, second and last cell.
const QRect kPlaces[] = {{10, 40, 110, 110}, {130, 160, 110, 110}, {490, 160, 110, 110}};

QImage blankSurface(const Surface& surface)
{
    QImage image(kSurface * surface.ratio, surface.format);
    image.setDevicePixelRatio(surface.ratio);
    image.fill(kBackground);
    return image;
}

QImage drawnDirectly(const fs::path& file, const Surface& surface, const QRect& place)
{
    QImage image = blankSurface(surface);
    imaging::Image picture(file);
    imaging::Graphics graphics(&image);
    graphics.drawImage(picture, place.left(), place.top(), place.width(), place.height());
    return image;
}

QImage drawnAhead(const fs::path& file, const Surface& surface, const QRect& place)
{
    const CellImage cell = CellImage::render(file, CellLook{place, surface.ratio, kBackground});
    EXPECT_EQ(cell.status(), Status::Ok);
    QImage image = blankSurface(surface);
    imaging::Graphics graphics(&image);
    imaging::drawCell(graphics, cell);
    return image;
}

::testing::AssertionResult samePixels(const QImage& expected, const QImage& actual)
{
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes differ";
    int differing = 0;
    QPoint first;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if (expected.pixel(x, y) != actual.pixel(x, y) && differing++ == 0)
                first = {x, y};
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " device pixels differ, the first at (" << first.x() << ","
                                         << first.y() << "): " << std::hex << expected.pixel(first) << " drawn, "
                                         << actual.pixel(first) << " ahead";
}

class DrawnAhead : public ::testing::TestWithParam<PictureCase> {};

TEST_P(DrawnAhead, LeavesThePixelsTheDirectDrawLeaves)
{
    TempDir temp;
    const fs::path file = temp / GetParam().file;
    testing_support::writeFile(file, GetParam().bytes());
    for (const Surface& surface : kSurfaces)
        for (const QRect& place : kPlaces)
            EXPECT_TRUE(samePixels(drawnDirectly(file, surface, place), drawnAhead(file, surface, place)))
                << "ratio " << surface.ratio << ", format " << int(surface.format) << ", cell at " << place.left()
                << "," << place.top();
}

INSTANTIATE_TEST_SUITE_P(Pictures, DrawnAhead, ::testing::ValuesIn(kPictures),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Every metafile of the corpus, where present: the widest range of records
// a drawing ahead must reproduce.
TEST(DrawnAheadCorpus, LeavesThePixelsTheDirectDrawLeavesForEveryMetafile)
{
    std::vector<fs::path> files = testing_support::corpusFiles("emf");
    for (const fs::path& wmf : testing_support::corpusFiles("wmf"))
        files.push_back(wmf);
    if (files.empty())
        GTEST_SKIP() << "no corpus here";
    for (const QRect& place : kPlaces)
    for (const Surface& surface : {kSurfaces[0], kSurfaces[4]})
        for (const fs::path& file : files) {
            const CellImage cell = CellImage::render(file, CellLook{place, surface.ratio, kBackground});
            if (cell.status() != Status::Ok)
                continue;  // what the player refuses is drawn by neither path
            QImage ahead = blankSurface(surface);
            {
                imaging::Graphics graphics(&ahead);
                imaging::drawCell(graphics, cell);
            }
            EXPECT_TRUE(samePixels(drawnDirectly(file, surface, place), ahead))
                << file.filename().string() << " at ratio " << surface.ratio;
        }
}

TEST(DrawnAheadFailure, DrawsNothingAndSaysWhy)
{
    TempDir temp;
    testing_support::writeFile(temp / "text.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    const Bytes png = testing_support::encodedAs("image/png", testing_support::makePicture(50, 40, PixelFormat::Rgb24, Pattern::Noise));
    // Cut inside its first row (the signature and IHDR take 33 bytes, the
    // IDAT's length and type 8): not a row arrived.
    constexpr std::ptrdiff_t kInsideTheFirstRow = 33 + 8 + 10;
    testing_support::writeFile(temp / "cut.png", Bytes(png.begin(), png.begin() + kInsideTheFirstRow));
    struct Case {
        const char* file;
        Status status;
        bool read;
    };
    for (const Case& c : {Case{"missing.png", Status::FileNotFound, false},
                          Case{"text.png", Status::UnknownImageFormat, true},
                          Case{"cut.png", Status::TruncatedData, true}}) {
        const CellImage cell = CellImage::render(temp / c.file, CellLook{kPlaces[0], 1.0, kBackground});
        EXPECT_EQ(cell.status(), c.status) << c.file;
        EXPECT_EQ(cell.read(), c.read) << c.file;
        QImage image = blankSurface(kSurfaces[0]);
        {
            imaging::Graphics graphics(&image);
            EXPECT_EQ(imaging::drawCell(graphics, cell), c.status) << c.file;
        }
        EXPECT_TRUE(samePixels(blankSurface(kSurfaces[0]), image)) << c.file;
    }
}

// A palette picture's cell made from its indices is the cell of the
// picture its colours make, whatever the palette's transparency; an index
// past the palette leaves no cell at all.
TEST(IndexedCell, IsTheCellOfThePaletteColoursAtTheIndices)
{
    using imaging::PaletteColour;
    struct Case {
        const char* name;
        std::vector<PaletteColour> palette;
        int width, height;
    };
    const Case cases[] = {
        {"Opaque", {{200, 10, 10, 255}, {10, 200, 10, 255}, {10, 10, 200, 255}, {250, 250, 250, 255}}, 333, 201},
        {"TransparentEntry", {{0, 0, 0, 0}, {90, 30, 200, 255}, {255, 255, 0, 255}}, 97, 61},
        {"PartAlpha", {{255, 0, 0, 128}, {0, 0, 255, 255}, {0, 255, 0, 17}}, 500, 7},
        {"SmallerThanTheCell", {{1, 2, 3, 255}, {250, 240, 230, 255}}, 13, 9},
    };
    for (const Case& c : cases) {
        imaging::PixelBuffer indices, colours;
        ASSERT_EQ(imaging::PixelBuffer::allocate(c.width, c.height, PixelFormat::Gray8, indices), Status::Ok);
        ASSERT_EQ(imaging::PixelBuffer::allocate(c.width, c.height, PixelFormat::Rgba32, colours), Status::Ok);
        const imaging::Picture noise = testing_support::makePicture(c.width, c.height, PixelFormat::Gray8, Pattern::Noise, 7);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const std::uint8_t index = std::uint8_t(noise.pixels.row(y)[x] % c.palette.size());
                indices.row(y)[x] = index;
                const PaletteColour& p = c.palette[index];
                std::uint8_t* out = colours.row(y) + 4 * x;
                out[0] = p.r, out[1] = p.g, out[2] = p.b, out[3] = p.a;
            }
        imaging::Picture picture;
        picture.pixels = std::move(colours);
        TempDir temp;
        testing_support::writeFile(temp / "colours.tif", testing_support::encodedAs("image/tiff", picture));
        for (qreal ratio : {1.0, 2.0}) {
            const CellLook look{kPlaces[1], ratio, kBackground};
            const CellImage expected = CellImage::render(temp / "colours.tif", look);
            const CellImage cell = CellImage::indexed(indices, c.palette, expected.identity(), look);
            EXPECT_EQ(cell.status(), Status::Ok) << c.name;
            EXPECT_EQ(cell.pixels(), expected.pixels()) << c.name << " at ratio " << ratio;
        }
        indices.row(c.height / 2)[c.width / 2] = std::uint8_t(c.palette.size());
        const CellImage stray = CellImage::indexed(indices, c.palette, {}, CellLook{kPlaces[1], 1.0, kBackground});
        EXPECT_EQ(stray.status(), Status::InvalidParameter) << c.name;
        EXPECT_TRUE(stray.pixels().isNull()) << c.name;
    }
}

// --- What a kept cell is found for -------------------------------------------

FileIdentity identityOf(const fs::path& file)
{
    FileIdentity id;
    EXPECT_EQ(imaging::fileIdentity(file, id), Status::Ok) << file;
    return id;
}

struct ChangeCase {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool stillKept;
};

std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.name; }

const Bytes kFirst = {'f', 'i', 'r', 's', 't', ' ', 'v', 'e', 'r', 's', 'i', 'o', 'n'};
const Bytes kOther = {'o', 't', 'h', 'e', 'r', ' ', 'v', 'e', 'r', 's', 'i', 'o', 'n'};

const ChangeCase kChanges[] = {
    {"Unchanged", [](const fs::path&) {}, true},
    {"ReadOnly", [](const fs::path& f) { testing_support::readFile(f); }, true},
    {"ReplacedBySameSizeWithTheSameModificationTime",
     [](const fs::path& f) { testing_support::replaceKeepingModificationTime(f, kOther); }, false},
    {"RewrittenInPlaceWithTheModificationTimeRestored",
     [](const fs::path& f) { testing_support::rewriteKeepingModificationTime(f, kOther); }, false},
    {"Touched", [](const fs::path& f) { testing_support::touch(f); }, false},
};

class KeptCell : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(KeptCell, IsFoundOnlyForTheVersionItWasDrawnFrom)
{
    TempDir temp;
    const fs::path file = temp / "cat.bmp";
    testing_support::writeFile(file, kFirst);
    const CellLook look{kPlaces[1], 1.0, kBackground};
    CellCache cache(2);
    cache.keep(1, CellImage::render(file, look));
    const FileIdentity drawn = identityOf(file);

    GetParam().change(file);

    const FileIdentity now = identityOf(file);
    EXPECT_EQ(now == drawn, GetParam().stillKept);
    EXPECT_EQ(cache.find(1, now, look) != nullptr, GetParam().stillKept);
    EXPECT_EQ(cache.find(0, now, look), nullptr) << "another cell keeps nothing";
}

INSTANTIATE_TEST_SUITE_P(Changes, KeptCell, ::testing::ValuesIn(kChanges),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(KeptCellLook, IsFoundOnlyForTheLookItWasDrawnFor)
{
    TempDir temp;
    const fs::path file = temp / "cat.png";
    testing_support::writeFile(file, testing_support::encodedAs("image/png", testing_support::solidPicture(8, 8, 1, 2, 3)));
    const CellLook look{kPlaces[0], 1.0, kBackground};
    CellCache cache(1);
    cache.keep(0, CellImage::render(file, look));
    const FileIdentity now = identityOf(file);
    ASSERT_NE(cache.find(0, now, look), nullptr);
    for (const CellLook& other : {CellLook{kPlaces[1], 1.0, kBackground}, CellLook{kPlaces[0], 2.0, kBackground},
                                  CellLook{kPlaces[0], 1.0, 0xFF000000}})
        EXPECT_EQ(cache.find(0, now, other), nullptr);
    cache.forget(0);
    EXPECT_EQ(cache.find(0, now, look), nullptr);
}

}  // namespace
