#include "tests/support/Fixtures.h"

#include "imaging/Flat.h"
#include "imaging/core/Sinks.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace testing_support {

using imaging::Picture;
using imaging::PixelBuffer;
using imaging::PixelFormat;

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "picformats-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Tests make folders read-only; give write access back so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

Picture makePicture(int width, int height, PixelFormat format, Pattern pattern, std::uint32_t seed)
{
    Picture picture;
    if (PixelBuffer::allocate(width, height, format, picture.pixels) != imaging::Status::Ok)
        throw std::runtime_error("fixture allocation failed");
    const std::size_t bpp = std::size_t(imaging::bytesPerPixel(format));
    std::uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    static const std::uint8_t palette[16][4] = {
        {0, 0, 0, 255},     {255, 255, 255, 255}, {255, 0, 0, 255},   {0, 255, 0, 255},
        {0, 0, 255, 255},   {255, 255, 0, 255},   {0, 255, 255, 255}, {255, 0, 255, 0},
        {128, 128, 128, 255}, {128, 0, 0, 128},   {0, 128, 0, 255},   {0, 0, 128, 255},
        {200, 100, 50, 255}, {50, 100, 200, 0},   {10, 20, 30, 255},  {240, 230, 220, 255},
    };
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.pixels.row(y);
        for (int x = 0; x < width; ++x) {
            std::uint8_t px[4];
            switch (pattern) {
            case Pattern::Gradient:
                px[0] = std::uint8_t(x * 255 / std::max(1, width - 1));
                px[1] = std::uint8_t(y * 255 / std::max(1, height - 1));
                px[2] = std::uint8_t((x + y) * 255 / std::max(1, width + height - 2));
                px[3] = std::uint8_t(255 - (x * 200 / std::max(1, width - 1)));
                break;
            case Pattern::Noise: {
                const std::uint32_t v = next();
                px[0] = std::uint8_t(v);
                px[1] = std::uint8_t(v >> 8);
                px[2] = std::uint8_t(v >> 16);
                px[3] = std::uint8_t(v >> 24);
                break;
            }
            case Pattern::Solid:
                px[0] = 40; px[1] = 120; px[2] = 200; px[3] = 255;
                break;
            case Pattern::FewColors: {
                const auto& c = palette[(std::uint32_t(x / 3 + y / 2 * 5) + seed) % 16];
                std::copy(c, c + 4, px);
                break;
            }
            }
            if (format == PixelFormat::Gray8)
                row[x] = px[pattern == Pattern::Gradient ? 0 : 1];
            else
                std::copy(px, px + bpp, row + std::size_t(x) * bpp);
        }
    }
    return picture;
}

Picture solidPicture(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
{
    Picture picture;
    const PixelFormat format = a == 255 ? PixelFormat::Rgb24 : PixelFormat::Rgba32;
    if (PixelBuffer::allocate(width, height, format, picture.pixels) != imaging::Status::Ok)
        throw std::runtime_error("fixture allocation failed");
    const std::uint8_t px[4] = {r, g, b, a};
    const std::size_t bpp = std::size_t(picture.pixels.bytesPerPixel());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::copy(px, px + bpp, picture.pixels.row(y) + std::size_t(x) * bpp);
    return picture;
}

namespace {

std::vector<std::uint8_t> widened(const Picture& picture, int y)
{
    std::vector<std::uint8_t> row(std::size_t(picture.width()) * 4);
    imaging::convertRow(picture.pixels.row(y), picture.pixels.format(), row.data(), PixelFormat::Rgba32,
                        picture.width());
    return row;
}

}  // namespace

::testing::AssertionResult samePixels(const Picture& expected, const Picture& actual)
{
    if (expected.empty() || actual.empty())
        return ::testing::AssertionFailure() << "empty picture";
    if (expected.width() != actual.width() || expected.height() != actual.height())
        return ::testing::AssertionFailure() << "size " << actual.width() << "x" << actual.height()
                                             << ", expected " << expected.width() << "x" << expected.height();
    for (int y = 0; y < expected.height(); ++y) {
        const auto a = widened(expected, y);
        const auto b = widened(actual, y);
        if (a != b) {
            const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
            const std::size_t i = std::size_t(diff.first - a.begin());
            return ::testing::AssertionFailure()
                   << "first difference at x=" << i / 4 << " y=" << y << " channel " << i % 4 << ": "
                   << int(*diff.second) << ", expected " << int(*diff.first);
        }
    }
    return ::testing::AssertionSuccess();
}

double psnr(const Picture& a, const Picture& b)
{
    if (a.width() != b.width() || a.height() != b.height() || a.empty())
        return 0;
    double colour = 0, alpha = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto ra = widened(a, y);
        const auto rb = widened(b, y);
        for (std::size_t i = 0; i < ra.size(); ++i) {
            const double d = double(ra[i]) - double(rb[i]);
            (i % 4 == 3 ? alpha : colour) += d * d;
        }
    }
    const double n = double(a.width()) * a.height();
    auto db = [](double mse) {
        return mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
    };
    return std::min(db(colour / (3 * n)), db(alpha / n));
}

Picture boxReduced(const Picture& full, int factorX, int factorY)
{
    Picture reduced;
    EXPECT_EQ(imaging::reduceByFactor(full.pixels, factorX, factorY, reduced.pixels), imaging::Status::Ok);
    return reduced;
}

namespace {

// The TIFF tags and types the directory-first writer uses.
constexpr std::uint16_t kTagWidth = 256, kTagLength = 257, kTagBits = 258, kTagCompression = 259,
                        kTagPhotometric = 262, kTagStripOffsets = 273, kTagSamples = 277, kTagRowsPerStrip = 278,
                        kTagStripBytes = 279, kTagPlanar = 284, kTagTileWidth = 322, kTagTileLength = 323,
                        kTagTileOffsets = 324, kTagTileBytes = 325, kTagExtraSamples = 338;
constexpr std::uint16_t kShort = 3, kLong = 4;
constexpr std::uint16_t kNoCompression = 1, kDeflate = 8, kMinIsBlack = 1, kRgb = 2, kUnassociatedAlpha = 2;

struct TiffEntry {
    std::uint16_t tag, type;
    std::vector<std::uint32_t> values;
};

}  // namespace

std::vector<std::uint8_t> directoryFirstTiff(const Picture& picture, int rowsPerStrip, int tile, bool deflate)
{
    const imaging::PixelBuffer& px = picture.pixels;
    const int bpp = px.bytesPerPixel();
    const int chunkWidth = tile ? tile : px.width();
    const int chunkHeight = tile ? tile : rowsPerStrip;
    std::vector<std::vector<std::uint8_t>> chunks;
    for (int y0 = 0; y0 < px.height(); y0 += chunkHeight)
        for (int x0 = 0; x0 < px.width(); x0 += chunkWidth) {
            // Tiles are whole, padded past the picture; strips stop at its end.
            const int rows = tile ? tile : std::min(chunkHeight, px.height() - y0);
            std::vector<std::uint8_t> raw(std::size_t(chunkWidth) * std::size_t(rows) * std::size_t(bpp), 0);
            for (int r = 0; r < rows && y0 + r < px.height(); ++r) {
                const int columns = std::min(chunkWidth, px.width() - x0);
                std::memcpy(raw.data() + std::size_t(r) * std::size_t(chunkWidth) * std::size_t(bpp),
                            px.row(y0 + r) + std::size_t(x0) * std::size_t(bpp), std::size_t(columns) * std::size_t(bpp));
            }
            if (deflate) {
                uLongf size = compressBound(uLong(raw.size()));
                std::vector<std::uint8_t> packed(size);
                EXPECT_EQ(compress2(packed.data(), &size, raw.data(), uLong(raw.size()), Z_BEST_SPEED), Z_OK);
                packed.resize(size);
                raw = std::move(packed);
            }
            chunks.push_back(std::move(raw));
        }
    std::vector<std::uint32_t> offsets, sizes;
    for (const auto& c : chunks)
        sizes.push_back(std::uint32_t(c.size()));
    std::vector<TiffEntry> entries = {
        {kTagWidth, kLong, {std::uint32_t(px.width())}},
        {kTagLength, kLong, {std::uint32_t(px.height())}},
        {kTagBits, kShort, std::vector<std::uint32_t>(std::size_t(bpp), 8)},
        {kTagCompression, kShort, {deflate ? kDeflate : kNoCompression}},
        {kTagPhotometric, kShort, {bpp >= 3 ? kRgb : kMinIsBlack}},
        {kTagSamples, kShort, {std::uint32_t(bpp)}},
        {kTagPlanar, kShort, {1}},
    };
    if (tile) {
        entries.push_back({kTagTileWidth, kLong, {std::uint32_t(tile)}});
        entries.push_back({kTagTileLength, kLong, {std::uint32_t(tile)}});
        entries.push_back({kTagTileOffsets, kLong, {}});
        entries.push_back({kTagTileBytes, kLong, sizes});
    } else {
        entries.push_back({kTagStripOffsets, kLong, {}});
        entries.push_back({kTagRowsPerStrip, kLong, {std::uint32_t(rowsPerStrip)}});
        entries.push_back({kTagStripBytes, kLong, sizes});
    }
    if (bpp == 4)
        entries.push_back({kTagExtraSamples, kShort, {kUnassociatedAlpha}});
    std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    const auto valueBytes = [](const TiffEntry& e) { return e.values.size() * (e.type == kShort ? 2u : 4u); };
    // Header, directory, then the values that do not fit an entry, then the chunks.
    const std::size_t directoryEnd = 8 + 2 + 12 * entries.size() + 4;
    std::size_t at = directoryEnd;
    for (TiffEntry& e : entries)
        if (e.tag == kTagStripOffsets || e.tag == kTagTileOffsets)
            e.values.resize(chunks.size());
    for (const TiffEntry& e : entries)
        if (valueBytes(e) > 4)
            at += valueBytes(e);
    for (const auto& c : chunks) {
        offsets.push_back(std::uint32_t(at));
        at += c.size();
    }
    ByteWriter w;
    w.u8('I').u8('I').u16(42).u32(8).u16(unsigned(entries.size()));
    std::size_t spill = directoryEnd;
    for (TiffEntry& e : entries) {
        if (e.tag == kTagStripOffsets || e.tag == kTagTileOffsets)
            e.values = offsets;
        w.u16(e.tag).u16(e.type).u32(std::uint32_t(e.values.size()));
        if (valueBytes(e) > 4) {
            w.u32(std::uint32_t(spill));
            spill += valueBytes(e);
        } else if (e.type == kShort) {
            w.u16(e.values[0]).u16(e.values.size() > 1 ? e.values[1] : 0);
        } else {
            w.u32(e.values[0]);
        }
    }
    w.u32(0);
    for (const TiffEntry& e : entries)
        if (valueBytes(e) > 4)
            for (std::uint32_t v : e.values)
                e.type == kShort ? void(w.u16(v)) : void(w.u32(v));
    for (const auto& c : chunks)
        w.raw(c);
    return w.take();
}

std::vector<std::uint8_t> encodedWith(const Encoder& encode, const Picture& picture)
{
    imaging::MemorySink sink;
    EXPECT_EQ(encode(picture, sink), imaging::Status::Ok);
    return sink.bytes();
}

std::vector<std::uint8_t> encodedAs(const char* mimeType, const Picture& picture)
{
    for (const imaging::CodecInfo& codec : imaging::codecTable())
        if (codec.encode && std::strcmp(codec.mimeType, mimeType) == 0)
            return encodedWith(codec.encode, picture);
    ADD_FAILURE() << "no encoder for " << mimeType;
    return {};
}

Picture decodedWith(const Decoder& decode, const std::vector<std::uint8_t>& bytes,
                    const imaging::DecodeRequest& request)
{
    Picture picture;
    EXPECT_EQ(decode(bytes, request, picture), imaging::Status::Ok);
    return picture;
}

Picture pictureFrom(int width, int height, PixelFormat format, const std::vector<std::uint8_t>& values)
{
    Picture picture;
    EXPECT_EQ(PixelBuffer::allocate(width, height, format, picture.pixels), imaging::Status::Ok);
    const std::size_t rowBytes = std::size_t(width) * std::size_t(picture.pixels.bytesPerPixel());
    EXPECT_EQ(values.size(), rowBytes * std::size_t(height));
    if (picture.empty() || values.size() < rowBytes * std::size_t(height))
        return picture;
    for (int y = 0; y < height; ++y)
        std::memcpy(picture.pixels.row(y), values.data() + rowBytes * std::size_t(y), rowBytes);
    return picture;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

namespace {

struct timespec modifiedOf(const std::filesystem::path& file)
{
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mtim;
}

std::int64_t changedNs(const std::filesystem::path& file)
{
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

void setModified(const std::filesystem::path& file, const struct timespec& when)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, when};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// The file system stamps change times from a clock that may tick coarsely:
// waits until a file changed now gets a later change time than `file` has,
// so that a change made next shows in its change time.
void waitForTheClockToPass(const std::filesystem::path& file)
{
    const std::filesystem::path probe = file.string() + ".clock";
    do
        writeFile(probe, {1});
    while (changedNs(probe) <= changedNs(file));
    std::filesystem::remove(probe);
}

}  // namespace

void replaceKeepingModificationTime(const std::filesystem::path& file, const std::vector<std::uint8_t>& replacement)
{
    const std::filesystem::path next = file.string() + ".next";
    writeFile(next, replacement);
    setModified(next, modifiedOf(file));
    std::filesystem::rename(next, file);
}

void rewriteKeepingModificationTime(const std::filesystem::path& file, const std::vector<std::uint8_t>& replacement)
{
    const struct timespec before = modifiedOf(file);
    waitForTheClockToPass(file);
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    EXPECT_EQ(::write(fd, replacement.data(), replacement.size()), ssize_t(replacement.size())) << file;
    ::close(fd);
    setModified(file, before);
}

void touch(const std::filesystem::path& file)
{
    waitForTheClockToPass(file);
    setModified(file, {0, UTIME_NOW});
}

std::filesystem::path corpusFolder(const std::string& kind)
{
    const std::filesystem::path folder = std::filesystem::path(PICFORMATS_CORPUS_DIR) / kind;
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec) ? folder : std::filesystem::path();
}

std::vector<std::filesystem::path> corpusFiles(const std::string& kind)
{
    std::vector<std::filesystem::path> files;
    const auto folder = corpusFolder(kind);
    if (folder.empty())
        return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

std::array<int, 3> rgbAt(const Picture& picture, int x, int y)
{
    const std::uint8_t* row = picture.pixels.row(y);
    if (picture.pixels.format() == PixelFormat::Gray8)
        return {row[x], row[x], row[x]};
    const int bpp = picture.pixels.bytesPerPixel();
    return {row[x * bpp], row[x * bpp + 1], row[x * bpp + 2]};
}

void PrintTo(const OrientationCase& c, std::ostream* os) { *os << "orientation " << c.orientation; }

const std::array<OrientationCase, 8> kOrientations = {{
    {1, {'R', 'G', 'B', 'W'}}, {2, {'G', 'R', 'W', 'B'}}, {3, {'W', 'B', 'G', 'R'}}, {4, {'B', 'W', 'R', 'G'}},
    {5, {'R', 'B', 'G', 'W'}}, {6, {'B', 'R', 'W', 'G'}}, {7, {'W', 'G', 'B', 'R'}}, {8, {'G', 'W', 'R', 'B'}},
}};

std::array<int, 3> quadrantColour(char corner)
{
    switch (corner) {
    case 'R': return {255, 0, 0};
    case 'G': return {0, 255, 0};
    case 'B': return {0, 0, 255};
    default: return {255, 255, 255};
    }
}

Picture quadrants(int width, int height)
{
    Picture p;
    EXPECT_EQ(PixelBuffer::allocate(width, height, PixelFormat::Rgb24, p.pixels), imaging::Status::Ok);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const char q = y < height / 2 ? (x < width / 2 ? 'R' : 'G') : (x < width / 2 ? 'B' : 'W');
            const auto c = quadrantColour(q);
            std::uint8_t* px = p.pixels.row(y) + x * 3;
            px[0] = std::uint8_t(c[0]), px[1] = std::uint8_t(c[1]), px[2] = std::uint8_t(c[2]);
        }
    return p;
}

void expectCorpusDecodes(std::span<const CorpusExpectation> expected)
{
    const auto folder = corpusFolder("raster");
    for (const CorpusExpectation& e : expected) {
        const auto path = folder / e.file;
        if (folder.empty() || !std::filesystem::exists(path))
            continue;
        SCOPED_TRACE(e.file);
        Picture p;
        ASSERT_EQ(imaging::decodeFile(path, {}, p), imaging::Status::Ok);
        EXPECT_EQ(p.width(), e.width);
        EXPECT_EQ(p.height(), e.height);
        EXPECT_EQ(p.pixels.format(), e.format);
        EXPECT_EQ(p.iccProfile.size(), e.iccBytes);
    }
}

}  // namespace testing_support
