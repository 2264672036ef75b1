/*
 * Gathers facts from the headers of encoded pictures, and measures or compares pictures by
 * decoding them. For header facts, findDecoder picks the codec from the content, and the codec's
 * MIME type then selects the reader that walks that format's structure and fills one PictureFacts.
 * The readers return nothing: where the data ends early they stop, and what they have stored by
 * then stands. The pixel functions go through decodeFile instead, and compareFiles comes back to
 * the header reader for the output's palette. Results are built in locals and handed to the caller
 * at the end, so a failing call leaves the caller's object as it was.
 */
#include "imaging/Facts.h"

#include "imaging/core/ByteOrder.h"
#include "imaging/core/Exif.h"
#include "imaging/core/Files.h"

#include "imaging/Flat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace imaging {

namespace {

// The size test comes first, so memcmp does not read past data shorter than the prefix. The prefix
// carries its own length and may therefore contain zero bytes, which the JPEG reader relies on.
bool startsWith(Bytes data, std::string_view prefix)
{
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

namespace png {

constexpr std::size_t kSignature = 8;
constexpr std::uint8_t kPalette = 3;

// Types outside the five that PNG defines, such as 1 or 5, come out as Unknown and do not stop the
// reading.
ColourKind colourOf(std::uint8_t type)
{
    switch (type) {
    case 0: return ColourKind::Grey;
    case 2: return ColourKind::Rgb;
    case kPalette: return ColourKind::Palette;
    case 4: return ColourKind::GreyAlpha;
    case 6: return ColourKind::Rgba;
    default: return ColourKind::Unknown;
    }
}

// The chunks' headers in order, their data skipped unless needed.
void read(Bytes data, PictureFacts& out)
{
    ByteCursor cursor(data);
    cursor.skip(kSignature);
    // The zlib header sits at the start of the first IDAT; later IDAT chunks continue the same
    // stream, so their second byte is compressed data. A second byte of 0x9C, for example, gives
    // 0x9C >> 6 = 2, the default level.
    bool firstData = true;
    // Twelve bytes are the smallest chunk: length, type and CRC of four bytes each around empty
    // data.
    while (!cursor.failed() && cursor.remaining() >= 12) {
        std::uint32_t length = 0;
        cursor.be32(length);
        const Bytes type = cursor.take(4);
        const Bytes body = cursor.take(length);
        cursor.skip(4);  // CRC
        // A chunk whose stated length runs past the data ends the walk here, before its body is
        // looked at; facts from earlier chunks are kept.
        if (cursor.failed())
            return;
        // IHDR is 13 bytes: width at 0, height at 4, bit depth at 8, colour type at 9 and
        // interlace method at 12.
        if (startsWith(type, "IHDR") && body.size() >= 13) {
            // The field is unsigned and 32 bits wide; limiting it first keeps the conversion to
            // int from giving a negative width.
            out.width = int(std::min<std::uint32_t>(be32(body.data()), INT32_MAX));
            out.height = int(std::min<std::uint32_t>(be32(body.data() + 4), INT32_MAX));
            out.bitsPerSample = body[8];
            out.colour = colourOf(body[9]);
            out.interlaced = body[12] == 1;
        } else if (startsWith(type, "iCCP")) {
            out.icc = true;
        } else if (startsWith(type, "eXIf")) {
            out.exif = true;
            // The chunk holds the EXIF data directly, without the six-byte "Exif" prefix that the
            // JPEG reader has to cut off.
            out.orientation = exifOrientation(body);
        } else if (startsWith(type, "acTL") && body.size() >= 4) {
            out.frames = int(std::min<std::uint32_t>(be32(body.data()), INT32_MAX));
        } else if (startsWith(type, "IDAT") && firstData && body.size() >= 2) {
            // FLEVEL, the top two bits of the zlib header's second byte.
            out.zlibLevel = body[1] >> 6;
            firstData = false;
        } else if (startsWith(type, "IEND")) {
            return;
        }
    }
}

}  // namespace png

namespace jpeg {

// The JPEG standard's example tables (its Annex K), in natural order, which
// libjpeg scales by quality.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Where the k-th value of a table in a DQT segment goes in natural order.
constexpr std::array<int, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Scaled values are held to what an 8-bit table entry can store, so a luminance or chrominance
// table with a larger 16-bit entry matches no quality.
constexpr int kMaxBaselineValue = 255;

// libjpeg's scaling of a standard table to a quality of 1..100.
int scaled(int value, int quality)
{
    // Quality must be at least 1 because it divides. Quality 50 gives scale 100, the standard
    // table unchanged; 75 gives 50, so 16 becomes (16 * 50 + 50) / 100 = 8; 100 gives 0, and the
    // lower clamp turns each entry into 1.
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    return std::clamp((value * scale + 50) / 100, 1, kMaxBaselineValue);
}

using Table = std::array<int, 64>;

// All 64 entries must agree exactly; a single different value means the table was not made by this
// scaling at this quality.
bool isScaled(const Table& table, const Table& standard, int quality)
{
    for (std::size_t i = 0; i < 64; ++i)
        if (table[i] != scaled(standard[i], quality))
            return false;
    return true;
}

// The quality whose scaled standard tables these are; 0 when none is.
int qualityOf(const std::array<Table, 4>& tables, const std::array<bool, 4>& present)
{
    // Table 0 is required, while a missing table 1 is accepted, as in a grey picture that needs no
    // chrominance table.
    if (!present[0])
        return 0;
    // The search goes upward and stops at the first match, so the lowest fitting quality is the
    // one returned.
    for (int quality = 1; quality <= 100; ++quality)
        if (isScaled(tables[0], kLuminance, quality) && (!present[1] || isScaled(tables[1], kChrominance, quality)))
            return quality;
    return 0;
}

// Takes the horizontal and vertical sampling factors of the first two components and names their
// ratio: 2x2 against 1x1 gives h = 2 and v = 2, hence "4:2:0".
std::string subsamplingOf(int h0, int v0, int h1, int v1)
{
    // Factors come straight from the file, and a zero here would divide by zero below; the empty
    // string means not told.
    if (h1 == 0 || v1 == 0)
        return {};
    const int h = h0 / h1, v = v0 / v1;
    if (h == 1 && v == 1)
        return "4:4:4";
    if (h == 2 && v == 1)
        return "4:2:2";
    if (h == 2 && v == 2)
        return "4:2:0";
    if (h == 1 && v == 2)
        return "4:4:0";
    if (h == 4 && v == 1)
        return "4:1:1";
    // A ratio without a usual name is spelled out from the factors, for example "4x2, 1x1".
    return std::to_string(h0) + "x" + std::to_string(v0) + ", " + std::to_string(h1) + "x" + std::to_string(v1);
}

// The range 0xC0 to 0xCF also contains three markers that start no frame: 0xC4 defines Huffman
// tables, 0xC8 is reserved and 0xCC sets arithmetic coding conditions.
bool isFrameStart(std::uint8_t marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

void readFrame(Bytes body, std::uint8_t marker, PictureFacts& out)
{
    if (body.size() < 6)
        return;
    out.bitsPerSample = body[0];
    // The frame header stores height before width, both big-endian, after the one-byte sample
    // precision.
    out.height = be16(body.data() + 1);
    out.width = be16(body.data() + 3);
    const int components = body[5];
    out.colour = components == 1 ? ColourKind::Grey : components == 3 ? ColourKind::YCbCr
                 : components == 4 ? ColourKind::Cmyk : ColourKind::Unknown;
    // These are the progressive frame types: Huffman or arithmetic coded, each plain or
    // differential.
    out.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    // Each component takes three bytes from offset 6: identifier, sampling factors, table number.
    // Bytes 7 and 10 are thus the factors of the first two components, horizontal in the high four
    // bits; 0x21 means 2 across and 1 down.
    if (components == 3 && body.size() >= 6 + 3 * 3)
        out.subsampling = subsamplingOf(body[7] >> 4, body[7] & 15, body[10] >> 4, body[10] & 15);
}

// One segment may hold several tables, each an info byte followed by 64 values of one or two
// bytes, so the loop runs until no info byte is left.
void readTables(Bytes body, std::array<Table, 4>& tables, std::array<bool, 4>& present)
{
    ByteCursor cursor(body);
    std::uint8_t info = 0;
    while (cursor.u8(info)) {
        const bool wide = info >> 4;
        // The mask keeps the index within the four slots whatever the file says.
        const std::size_t id = info & 3;
        for (int k = 0; k < 64; ++k) {
            std::uint16_t value = 0;
            std::uint8_t narrow = 0;
            // Running out of data in the middle of a table returns before that table is marked
            // present.
            if (wide ? !cursor.be16(value) : !cursor.u8(narrow))
                return;
            // Values arrive in zigzag order, whereas the standard tables are in natural order; the
            // value with k = 2, for instance, belongs at index 8, the start of the second row.
            tables[id][std::size_t(kZigzag[std::size_t(k)])] = wide ? value : narrow;
        }
        present[id] = true;
    }
}

// The segments before the first scan.
void read(Bytes data, PictureFacts& out)
{
    ByteCursor cursor(data);
    cursor.skip(2);
    std::array<Table, 4> tables{};
    std::array<bool, 4> present{};
    std::uint8_t prefix = 0, marker = 0;
    while (cursor.u8(prefix)) {
        if (prefix != 0xFF)
            continue;
        // After a start of scan (0xDA) comes entropy-coded data rather than segments, so the walk
        // ends there as it does at the end of image (0xD9).
        if (!cursor.u8(marker) || marker == 0xD9 || marker == 0xDA)
            break;
        if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        std::uint16_t length = 0;
        // The length counts its own two bytes. A value below 2 would wrap around in the
        // subtraction that follows and ask for a huge body.
        if (!cursor.be16(length) || length < 2)
            break;
        const Bytes body = cursor.take(length - 2u);
        if (cursor.failed())
            break;
        if (isFrameStart(marker))
            readFrame(body, marker, out);
        else if (marker == 0xDB)
            readTables(body, tables, present);
        else if (marker == 0xE1 && startsWith(body, std::string_view("Exif\0\0", 6))) {
            // The literal above is given its length because a string_view made from it alone would
            // end at the first zero byte.
            out.exif = true;
            out.orientation = exifOrientation(body.subspan(6));
        } else if (marker == 0xE2 && startsWith(body, std::string_view("ICC_PROFILE\0", 12)))
            out.icc = true;
    }
    // Judged after the loop, since the tables may be spread over several segments. The breaks
    // above lead here too, so a file cut short is still judged by the tables it did deliver.
    out.jpegQuality = qualityOf(tables, present);
}

}  // namespace jpeg

namespace gif {

constexpr std::uint8_t kExtension = 0x21;
constexpr std::uint8_t kImage = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kHasTable = 0x80;

// The low three bits n stand for 2^(n + 1) entries: 0x80 gives 2 << 0 = 2 and 0x87 gives 2 << 7 =
// 256. Without the flag bit there is no table and the count is 0.
int tableEntries(std::uint8_t packed) { return packed & kHasTable ? 2 << (packed & 7) : 0; }

// Sub-blocks are each preceded by their size, and a size of 0 ends the chain. Returns false when
// the data ends before that terminator.
bool skipSubBlocks(ByteCursor& cursor)
{
    std::uint8_t size = 0;
    while (cursor.u8(size) && size > 0)
        cursor.skip(size);
    return !cursor.failed();
}

void read(Bytes data, PictureFacts& out)
{
    ByteCursor cursor(data);
    cursor.skip(6);
    std::uint16_t width = 0, height = 0;
    std::uint8_t packed = 0;
    cursor.le16(width);
    cursor.le16(height);
    cursor.u8(packed);
    cursor.skip(2);
    if (cursor.failed())
        return;
    out.width = width;
    out.height = height;
    out.colour = ColourKind::Palette;
    out.bitsPerSample = 8;
    const int global = tableEntries(packed);
    // Remembered because the first frame is met later, and its colours are here if it brings no
    // table of its own.
    const std::size_t globalAt = cursor.position();
    cursor.skip(std::size_t(global) * 3);
    int frames = 0;
    std::uint8_t block = 0;
    while (cursor.u8(block) && block != kTrailer) {
        if (block == kExtension) {
            // An extension is one label byte followed by sub-blocks, so any kind can be passed
            // over without knowing it.
            if (!cursor.skip(1) || !skipSubBlocks(cursor))
                break;
        } else if (block == kImage) {
            std::uint8_t local = 0;
            // The eight bytes are the frame's position and size; the packed byte after them tells
            // whether a local colour table follows.
            if (!cursor.skip(8) || !cursor.u8(local))
                break;
            // A frame counts as soon as its descriptor is read, even if its data is then cut
            // short. The palette is taken from the first frame alone.
            if (frames++ == 0) {
                const bool own = tableEntries(local) > 0;
                out.paletteEntries = own ? tableEntries(local) : global;
                const std::size_t at = own ? cursor.position() : globalAt;
                // When the table reaches past the data, paletteEntries keeps the stated count and
                // palette stays empty.
                if (at + std::size_t(out.paletteEntries) * 3 <= data.size())
                    for (int i = 0; i < out.paletteEntries; ++i) {
                        const std::uint8_t* rgb = data.data() + at + std::size_t(i) * 3;
                        out.palette.push_back({rgb[0], rgb[1], rgb[2]});
                    }
            }
            // The order follows the file: local table, one byte of LZW code size, then the image
            // data as sub-blocks. Leaving out a step would make the next block type be read from
            // the wrong place.
            cursor.skip(std::size_t(tableEntries(local)) * 3);
            if (!cursor.skip(1) || !skipSubBlocks(cursor))
                break;
        } else {
            break;
        }
    }
    out.frames = std::max(frames, 1);
}

}  // namespace gif

namespace bmp {

constexpr std::size_t kFileHeader = 14;
constexpr std::uint32_t kCoreHeader = 12;
constexpr std::uint32_t kV5Header = 124;
constexpr std::size_t kV5ColourSpace = 56;  // bV5CSType, from the info header's start
constexpr std::uint32_t kEmbeddedProfile = 0x4D424544;  // 'MBED'

void read(Bytes data, PictureFacts& out)
{
    ByteCursor cursor(data);
    std::uint32_t size = 0;
    if (!cursor.skip(kFileHeader) || !cursor.le32(size))
        return;
    std::uint16_t planes = 0, bits = 0;
    // The old 12-byte header has unsigned 16-bit dimensions; the longer ones have signed 32-bit
    // dimensions, so the two cannot share a read.
    if (size == kCoreHeader) {
        std::uint16_t width = 0, height = 0;
        cursor.le16(width);
        cursor.le16(height);
        cursor.le16(planes);
        cursor.le16(bits);
        out.width = width;
        out.height = height;
    } else {
        std::int32_t width = 0, height = 0;
        cursor.le32s(width);
        cursor.le32s(height);
        cursor.le16(planes);
        cursor.le16(bits);
        // A negative height marks rows stored from the top down, so the magnitude is what counts.
        // INT32_MIN has no positive counterpart in an int and is reported as 0, not told.
        out.width = width == INT32_MIN ? 0 : std::abs(width);
        out.height = height == INT32_MIN ? 0 : std::abs(height);
    }
    if (cursor.failed())
        return;
    out.bitsPerPixel = bits;
    // 32 bits may or may not carry alpha (the masks and the pixels tell),
    // so only the depths that say it name a colour kind.
    out.colour = bits <= 8 ? ColourKind::Palette : bits == 24 ? ColourKind::Rgb : ColourKind::Unknown;
    // The header must be long enough to have the field and the data must reach its end, at byte 14
    // + 56 + 4 = 74.
    if (size >= kV5Header && data.size() >= kFileHeader + kV5ColourSpace + 4)
        out.icc = le32(data.data() + kFileHeader + kV5ColourSpace) == kEmbeddedProfile;
}

}  // namespace bmp

namespace tiff {

constexpr std::uint16_t kWidth = 256, kHeight = 257, kBits = 258, kCompression = 259, kPhotometric = 262;
constexpr std::uint16_t kSamples = 277, kExtraSamples = 338, kIccProfile = 34675;
constexpr std::uint16_t kShort = 3;
// Pages counted at most: beyond, a chain of directories is only said to be long.
constexpr int kMaxPages = 10000;

// Photometric 0 and 1 are both grey, differing in whether 0 is white or black. For RGB, a fourth
// sample counts as alpha even without an ExtraSamples tag.
ColourKind colourOf(std::uint32_t photometric, std::uint32_t samples, bool extra)
{
    switch (photometric) {
    case 0:
    case 1: return extra ? ColourKind::GreyAlpha : ColourKind::Grey;
    case 2: return extra || samples > 3 ? ColourKind::Rgba : ColourKind::Rgb;
    case 3: return ColourKind::Palette;
    case 5: return ColourKind::Cmyk;
    case 6: return ColourKind::YCbCr;
    default: return ColourKind::Unknown;
    }
}

void read(Bytes data, PictureFacts& out)
{
    if (data.size() < 8)
        return;
    const bool little = data[0] == 'I';
    // Held in 64 bits so that adding directory sizes to a 32-bit file offset cannot wrap around
    // and slip past the bounds tests.
    std::uint64_t offset = u32(data.data() + 4, little);
    std::uint32_t photometric = 2, samples = 1;
    bool extra = false;
    int pages = 0;
    while (offset != 0 && offset + 2 <= data.size() && pages < kMaxPages) {
        const std::uint16_t entries = u16(data.data() + offset, little);
        // A directory is a two-byte count, 12 bytes per entry and a four-byte link to the next. At
        // offset 8 with 10 entries it ends at 8 + 2 + 120 = 130, and the link needs the data to
        // reach 134.
        const std::uint64_t end = offset + 2 + std::uint64_t(entries) * 12;
        if (end + 4 > data.size())
            break;
        // The tags of the first directory describe the picture; later directories are just
        // counted.
        if (pages++ == 0) {
            for (std::uint16_t e = 0; e < entries; ++e) {
                const std::uint8_t* entry = data.data() + offset + 2 + std::size_t(e) * 12;
                const std::uint16_t tag = u16(entry, little);
                const std::uint16_t type = u16(entry + 2, little);
                const std::uint32_t count = u32(entry + 4, little);
                // A value that fits is in the entry itself; a SHORT is its first two bytes.
                const std::uint32_t value = type == kShort ? u16(entry + 8, little) : u32(entry + 8, little);
                // Two SHORTs fill the four value bytes of an entry. With three, as for the bits of
                // an RGB picture, the entry holds an offset instead, and bitsPerSample is left at
                // 0, not told.
                const bool inside = type != kShort || count <= 2;
                switch (tag) {
                case kWidth: out.width = int(std::min<std::uint32_t>(value, INT32_MAX)); break;
                case kHeight: out.height = int(std::min<std::uint32_t>(value, INT32_MAX)); break;
                case kBits: out.bitsPerSample = inside ? int(value) : 0; break;
                case kCompression: out.tiffCompression = int(value); break;
                case kPhotometric: photometric = value; break;
                case kSamples: samples = value; break;
                case kExtraSamples: extra = count > 0; break;
                case kIccProfile: out.icc = true; break;
                default: break;
                }
            }
        }
        const std::uint64_t next = u32(data.data() + end, little);
        // Without this test a directory linked to itself would be counted again and again up to
        // kMaxPages. It also catches a link of 0, which ends the chain.
        if (next <= offset)
            break;  // directories only move forward in what we count
        offset = next;
    }
    out.colour = colourOf(photometric, samples, extra);
    out.frames = std::max(pages, 1);
}

}  // namespace tiff

namespace ico {

// The entry count is the third 16-bit field of the icon directory. Width and height stay 0 here.
void read(Bytes data, PictureFacts& out)
{
    if (data.size() >= 6)
        out.iconEntries = le16(data.data() + 4);
}

}  // namespace ico

}  // namespace

// Fails solely when no decoder accepts the content. A recognised format without a reader below
// still gives Ok, with the codec set and the other facts at their defaults.
Status readFacts(Bytes data, PictureFacts& out)
{
    PictureFacts facts;
    facts.codec = findDecoder(data);
    if (!facts.codec)
        return Status::UnknownImageFormat;
    const std::string_view mime = facts.codec->mimeType;
    if (mime == "image/png")
        png::read(data, facts);
    else if (mime == "image/jpeg")
        jpeg::read(data, facts);
    else if (mime == "image/gif")
        gif::read(data, facts);
    else if (mime == "image/bmp")
        bmp::read(data, facts);
    else if (mime == "image/tiff")
        tiff::read(data, facts);
    else if (mime == "image/x-icon")
        ico::read(data, facts);
    out = std::move(facts);
    return Status::Ok;
}

Status readFacts(const std::filesystem::path& file, PictureFacts& out)
{
    FileBytes bytes;
    if (Status s = FileBytes::load(file, bytes); s != Status::Ok)
        return s;
    // Like every use of a file's bytes: nothing told from a file that did
    // not stay one version while it was read.
    PictureFacts facts;
    const Status s = readFacts(bytes.bytes(), facts);
    // Asked after the bytes were used and before the status is looked at, so a file that changed
    // meanwhile reports FileChanged even if its mixed content was not recognised.
    if (bytes.changed())
        return Status::FileChanged;
    if (s == Status::Ok)
        out = std::move(facts);
    return s;
}

}  // namespace imaging

namespace imaging {

namespace {

// A pixel as premultiplied red, green, blue and alpha.
std::array<int, 4> premultipliedAt(const PixelBuffer& pixels, int x, int y)
{
    const std::uint8_t* p = pixels.row(y) + std::size_t(x) * std::size_t(pixels.bytesPerPixel());
    switch (pixels.format()) {
    case PixelFormat::Gray8: return {p[0], p[0], p[0], 255};
    case PixelFormat::Rgb24: return {p[0], p[1], p[2], 255};
    case PixelFormat::Rgba32: break;
    }
    // Adding 127 rounds to the nearest level: 200 at alpha 128 gives 25727 / 255 = 100. At alpha 0
    // all three colours become 0, so whatever colour lies under such a pixel drops out of a
    // comparison.
    const int a = p[3];
    return {(p[0] * a + 127) / 255, (p[1] * a + 127) / 255, (p[2] * a + 127) / 255, a};
}

constexpr double kPeak = 255.0;
// The mean level, in every channel, at which what became of the fully
// transparent pixels counts as white: a lossy file moves a flat white by a
// few levels near an edge.
constexpr double kNearWhite = 250.0;
// How many pixels the dithering check looks at, spread over the picture.
constexpr std::uint64_t kDitherSamples = 1 << 16;

// The squared distance is enough because it is only compared with others of its kind; alpha in
// p[3] is ignored.
int distance(const std::array<int, 4>& p, const std::array<std::uint8_t, 3>& c)
{
    const int r = p[0] - c[0], g = p[1] - c[1], b = p[2] - c[2];
    return r * r + g * g + b * b;
}

// The share of sampled opaque pixels that took another than their source
// pixels' nearest palette colour; -1 when none is opaque in both.
double offNearestShare(const PixelBuffer& output, const PixelBuffer& source,
                       const std::vector<std::array<std::uint8_t, 3>>& palette)
{
    const std::uint64_t pixels = std::uint64_t(output.width()) * std::uint64_t(output.height());
    // For 1000 x 1000 pixels the step is 1000000 / 65536 = 15, which looks at 66667 of them; small
    // pictures get step 1 and are looked at whole. Both pictures must have the same size, as one
    // position is used for both.
    const std::uint64_t step = std::max<std::uint64_t>(1, pixels / kDitherSamples);
    std::uint64_t sampled = 0, moved = 0;
    for (std::uint64_t i = 0; i < pixels; i += step) {
        const int x = int(i % std::uint64_t(output.width())), y = int(i / std::uint64_t(output.width()));
        const std::array<int, 4> got = premultipliedAt(output, x, y), want = premultipliedAt(source, x, y);
        // At full alpha the premultiplied values are the plain colours, which is what makes them
        // comparable with palette entries.
        if (got[3] != 255 || want[3] != 255)
            continue;
        int nearest = INT32_MAX;
        for (const auto& colour : palette)
            nearest = std::min(nearest, distance(want, colour));
        const int taken = distance(want, {std::uint8_t(got[0]), std::uint8_t(got[1]), std::uint8_t(got[2])});
        ++sampled;
        // The comparison is strict, so when two palette colours are equally near, taking either
        // one does not count as moved.
        moved += taken > nearest ? 1 : 0;
    }
    return sampled > 0 ? double(moved) / double(sampled) : -1;
}
// What an identical pair's PSNR is said to be: none is computed for it.
constexpr double kIdenticalPsnr = 0;

}  // namespace

Status measurePixels(const std::filesystem::path& file, PixelFacts& out)
{
    Picture picture;
    if (Status s = decodeFile(file, {}, picture); s != Status::Ok)
        return s;
    PixelFacts facts;
    facts.width = picture.width();
    facts.height = picture.height();
    facts.completeness = picture.completeness;
    facts.leftOut = std::move(picture.leftOut);
    // Alpha is the fourth byte of each pixel. The scan ends after the first row with a partly
    // transparent pixel, because by then both flags are set and can no longer change.
    if (picture.hasAlpha())
        for (int y = 0; y < picture.height() && !facts.partlyTransparent; ++y) {
            const std::uint8_t* p = picture.pixels.row(y);
            for (int x = 0; x < picture.width(); ++x) {
                const std::uint8_t a = p[4 * std::size_t(x) + 3];
                facts.transparent = facts.transparent || a != 255;
                facts.partlyTransparent = facts.partlyTransparent || (a != 0 && a != 255);
            }
        }
    out = facts;
    return Status::Ok;
}

Status compareFiles(const std::filesystem::path& output, const std::filesystem::path& source, Closeness& out)
{
    Picture a, b;
    if (Status s = decodeFile(output, {}, a); s != Status::Ok)
        return s;
    if (Status s = decodeFile(source, {}, b); s != Status::Ok)
        return s;
    Closeness closeness;
    closeness.sameSize = a.width() == b.width() && a.height() == b.height();
    // A difference in size is a result and not an error: the status is Ok and the remaining fields
    // keep their defaults.
    if (!closeness.sameSize) {
        out = closeness;
        return Status::Ok;
    }
    // With no alpha on either side, a fourth channel of equal 255s would add no error but enlarge
    // the divisor, and so flatter the PSNR.
    const int channels = a.hasAlpha() || b.hasAlpha() ? 4 : 3;
    double squares = 0;
    bool sourceSeeThrough = false, sourcePartial = false, outputSeeThrough = false, outputPartial = false;
    std::uint64_t clear = 0;
    std::array<std::uint64_t, 3> clearSums{};
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const std::array<int, 4> p = premultipliedAt(a.pixels, x, y), q = premultipliedAt(b.pixels, x, y);
            sourceSeeThrough = sourceSeeThrough || q[3] != 255;
            sourcePartial = sourcePartial || (q[3] != 255 && q[3] != 0);
            outputSeeThrough = outputSeeThrough || p[3] != 255;
            outputPartial = outputPartial || (p[3] != 255 && p[3] != 0);
            // Where the source is fully transparent, the output's levels are summed to find out
            // below which colour took the place of the transparency.
            if (q[3] == 0) {
                ++clear;
                for (std::size_t c = 0; c < 3; ++c)
                    clearSums[c] += std::uint64_t(p[c]);
            }
            for (int c = 0; c < channels; ++c) {
                const int d = std::abs(p[std::size_t(c)] - q[std::size_t(c)]);
                closeness.largestError = std::max(closeness.largestError, d);
                squares += double(d) * double(d);
            }
        }
    closeness.transparencyLost = sourceSeeThrough && !outputSeeThrough;
    // Averages are tested per channel without dividing: 100 clear pixels need a sum of at least
    // 25000 in each. A source without fully transparent pixels leaves nothing to judge by, hence
    // the test of clear.
    closeness.flattenedOnWhite = closeness.transparencyLost && clear > 0 &&
                                 std::all_of(clearSums.begin(), clearSums.end(), [clear](std::uint64_t sum) {
                                     return double(sum) >= kNearWhite * double(clear);
                                 });
    // True when the source had intermediate alpha and the output has some transparency, but at 0
    // and 255 alone.
    closeness.alphaOnOff = sourcePartial && outputSeeThrough && !outputPartial;
    closeness.identical = closeness.largestError == 0;
    // Reads the output file once more for its colour table, which the GIF reader alone fills. If
    // that fails or gives no palette, offNearest stays -1 and the comparison still succeeds.
    if (PictureFacts facts; !closeness.identical && readFacts(output, facts) == Status::Ok && !facts.palette.empty())
        closeness.offNearest = offNearestShare(a.pixels, b.pixels, facts.palette);
    const double mean = squares / (double(a.width()) * double(a.height()) * channels);
    // Identical pictures have a mean of 0, which would divide by zero, so they get the fixed
    // value. If every channel is off by 1, the mean is 1 and the result 10 * log10(65025), about
    // 48.1 dB.
    closeness.psnr = closeness.identical ? kIdenticalPsnr : 10.0 * std::log10(kPeak * kPeak / mean);
    out = closeness;
    return Status::Ok;
}

}  // namespace imaging
