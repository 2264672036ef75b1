#pragma once

#include "imaging/core/Codec.h"
#include "imaging/core/Pixels.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// A fresh folder under the system temporary folder, removed with everything
// in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Kinds of generated content, chosen to stress different encoder paths.
enum class Pattern {
    Gradient,  // smooth ramps in every channel (alpha too, when present)
    Noise,     // deterministic pseudo-random bytes: incompressible, exposes off-by-ones
    Solid,     // one colour
    FewColors, // at most 16 distinct colours: a palette fits exactly
};

imaging::Picture makePicture(int width, int height, imaging::PixelFormat format, Pattern pattern,
                             std::uint32_t seed = 1);
imaging::Picture solidPicture(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                              std::uint8_t a = 255);

// `full` box-reduced by whole factors: what a reduced decode should look
// like. Empty, and a test failure, when the reduction fails.
imaging::Picture boxReduced(const imaging::Picture& full, int factorX, int factorY);

// A row of a codec's round-trip table: the generated picture it starts
// from. Rows that expect more of the codec add their fields in a type of
// their own, derived from this one.
struct PictureCase {
    const char* name;
    int width, height;
    imaging::PixelFormat format;
    Pattern pattern;

    imaging::Picture picture(std::uint32_t seed = 1) const
    {
        return makePicture(width, height, format, pattern, seed);
    }
};

void PrintTo(const PictureCase& c, std::ostream* os);

// The same pixels after widening both to Rgba32; reports the first difference.
::testing::AssertionResult samePixels(const imaging::Picture& expected, const imaging::Picture& actual);
// Peak signal-to-noise ratio over RGB (alpha compared separately: returns
// the smaller of the two), in dB; +inf when identical.
double psnr(const imaging::Picture& a, const imaging::Picture& b);

// Pixel (x, y) as red, green, blue; a grey pixel as three equal values.
std::array<int, 3> rgbAt(const imaging::Picture& picture, int x, int y);

// Orientation fixtures, shared by the formats that store an EXIF or TIFF
// Orientation value: a picture stored as four quadrants, red and green above
// blue and white, and for each value the colours a decoder that turns it
// upright shows at the displayed corners (TL, TR, BL, BR), as R, G, B or W.
struct OrientationCase {
    int orientation;
    std::array<char, 4> corners;
    // Values 5 to 8 turn the picture a quarter, so width and height swap.
    bool swapsSize() const { return orientation >= 5; }
};

void PrintTo(const OrientationCase& c, std::ostream* os);

extern const std::array<OrientationCase, 8> kOrientations;

// The stored quadrants picture, Rgb24, and the colour a corner letter names.
imaging::Picture quadrants(int width, int height);
std::array<int, 3> quadrantColour(char corner);

// A codec's function itself, or its guarded row in the codec table.
using Encoder = std::function<imaging::Status(const imaging::Picture&, imaging::ByteSink&)>;
using Decoder = std::function<imaging::Status(imaging::Bytes, const imaging::DecodeRequest&, imaging::Picture&)>;

// The bytes one codec's encoder writes for `picture` (a failure is a test
// failure), and the picture its decoder reads back (likewise).
std::vector<std::uint8_t> encodedWith(const Encoder& encode, const imaging::Picture& picture);
// The bytes the codec table's encoder for `mimeType` writes.
std::vector<std::uint8_t> encodedAs(const char* mimeType, const imaging::Picture& picture);
imaging::Picture decodedWith(const Decoder& decode, const std::vector<std::uint8_t>& bytes,
                             const imaging::DecodeRequest& request = {});

// A picture holding exactly these pixel bytes, rows top first, unpadded.
imaging::Picture pictureFrom(int width, int height, imaging::PixelFormat format,
                             const std::vector<std::uint8_t>& values);

// Little-endian bytes for hand-built files (BMP, ICO, and their damaged
// variants).
class ByteWriter {
public:
    ByteWriter& u8(unsigned v)
    {
        bytes_.push_back(std::uint8_t(v));
        return *this;
    }
    ByteWriter& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    ByteWriter& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    ByteWriter& i32(std::int32_t v) { return u32(std::uint32_t(v)); }
    ByteWriter& raw(const std::vector<std::uint8_t>& b)
    {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    ByteWriter& zeros(std::size_t n)
    {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    void patch32(std::size_t at, std::uint32_t v)
    {
        for (std::size_t i = 0; i < 4; ++i)
            bytes_[at + i] = std::uint8_t(v >> (8 * i));
    }
    std::size_t size() const { return bytes_.size(); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// A TIFF as cameras and scanners write one: its directory first, then its
// strips (or tiles), so that a file cut short keeps its directory and the
// chunks before the cut. 8-bit grey, RGB or RGBA (unassociated alpha) as the
// picture is; strips of `rowsPerStrip` rows, or square tiles of `tile`
// pixels (a multiple of 16) when that is not 0; each chunk deflated when
// asked.
std::vector<std::uint8_t> directoryFirstTiff(const imaging::Picture& picture, int rowsPerStrip, int tile = 0,
                                             bool deflate = false);

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Versions of a file that a stat alone tells apart only by what a cache of
// ours must compare: `replacement`'s bytes under `file`'s name, as a new file
// renamed over it with the old modification time, or written into it in
// place with the old modification time put back; or `file` only touched.
void replaceKeepingModificationTime(const std::filesystem::path& file, const std::vector<std::uint8_t>& replacement);
void rewriteKeepingModificationTime(const std::filesystem::path& file, const std::vector<std::uint8_t>& replacement);
void touch(const std::filesystem::path& file);

// Folder of ../shared/corpus/<kind>, or empty when the corpus is absent.
std::filesystem::path corpusFolder(const std::string& kind);
std::vector<std::filesystem::path> corpusFiles(const std::string& kind);

// What one named file of the raster corpus decodes to through the codec
// table.
struct CorpusExpectation {
    const char* file;
    int width;
    int height;
    imaging::PixelFormat format;
    std::size_t iccBytes;
};

// Decodes each file of `expected` that the raster corpus holds and checks
// it against its row; files the corpus lacks are passed over, so a smaller
// corpus still checks what it has.
void expectCorpusDecodes(std::span<const CorpusExpectation> expected);

// The names the codec tests spell unqualified: one `using namespace` in
// each test file instead of the same list of declarations.
namespace codec_test_names {
using imaging::Bytes;
using imaging::DecodeRequest;
using imaging::MemorySink;
using imaging::Picture;
using imaging::PixelBuffer;
using imaging::PixelFormat;
using imaging::Status;
using ByteVector = std::vector<std::uint8_t>;
using testing_support::boxReduced;
using testing_support::ByteWriter;
using testing_support::kOrientations;
using testing_support::makePicture;
using testing_support::OrientationCase;
using testing_support::Pattern;
using testing_support::PictureCase;
using testing_support::pictureFrom;
using testing_support::psnr;
using testing_support::quadrantColour;
using testing_support::quadrants;
using testing_support::rgbAt;
using testing_support::samePixels;
using testing_support::solidPicture;
using testing_support::TempDir;
}  // namespace codec_test_names

}  // namespace testing_support
