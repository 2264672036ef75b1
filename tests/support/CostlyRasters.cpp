#include "tests/support/CostlyRasters.h"

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

// ------------------------------------------------------------ deflate

constexpr std::size_t kZeroBlock = std::size_t{1} << 20;

// A zlib stream of `rawBytes` bytes that are all `value`. Run-length
// matching finds what the best ratio needs (one 258-byte match a step) at
// a fraction of a full search's time.
std::vector<std::uint8_t> zlibOfRepeated(std::uint64_t rawBytes, std::uint8_t value)
{
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, MAX_WBITS, MAX_MEM_LEVEL, Z_RLE) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::vector<std::uint8_t> block(kZeroBlock, value);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(kZeroBlock);
    std::uint64_t left = rawBytes;
    int result = Z_OK;
    do {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left, block.size()));
        z.next_in = block.data();
        z.avail_in = uInt(n);
        left -= n;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            result = deflate(&z, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0);
    } while (left > 0);
    deflateEnd(&z);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

void putBe16(std::vector<std::uint8_t>& out, unsigned v)
{
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void putBe32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    putBe16(out, v >> 16);
    putBe16(out, v & 0xFFFF);
}

// ------------------------------------------------------------ PNG

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint8_t kPngRgb = 2;

void pngChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data)
{
    putBe32(out, std::uint32_t(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + start, uInt(out.size() - start));
    putBe32(out, std::uint32_t(crc));
}

std::vector<std::uint8_t> pngHeader(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> out(kPngSignature, kPngSignature + sizeof kPngSignature);
    std::vector<std::uint8_t> ihdr;
    putBe32(ihdr, width);
    putBe32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, kPngRgb, 0, 0, 0});
    pngChunk(out, "IHDR", ihdr);
    return out;
}

// ------------------------------------------------------------ TIFF

// libtiff writing into memory.
struct MemoryTiff {
    std::vector<std::uint8_t> bytes;
    std::uint64_t position = 0;
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t size)
{
    auto* f = static_cast<MemoryTiff*>(h);
    if (size <= 0 || f->position >= f->bytes.size())
        return 0;
    const std::size_t n = std::size_t(std::min<std::uint64_t>(std::uint64_t(size), f->bytes.size() - f->position));
    std::memcpy(buf, f->bytes.data() + f->position, n);
    f->position += n;
    return tmsize_t(n);
}

tmsize_t tiffWrite(thandle_t h, void* buf, tmsize_t size)
{
    auto* f = static_cast<MemoryTiff*>(h);
    if (size < 0)
        return -1;
    if (f->position + std::uint64_t(size) > f->bytes.size())
        f->bytes.resize(std::size_t(f->position + std::uint64_t(size)));
    std::memcpy(f->bytes.data() + f->position, buf, std::size_t(size));
    f->position += std::uint64_t(size);
    return size;
}

toff_t tiffSeek(thandle_t h, toff_t offset, int whence)
{
    auto* f = static_cast<MemoryTiff*>(h);
    const std::uint64_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? f->bytes.size() : 0;
    f->position = base + offset;
    return f->position;
}

int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<MemoryTiff*>(h)->bytes.size(); }
int tiffNoMap(thandle_t, void**, toff_t*) { return 0; }
void tiffNoUnmap(thandle_t, void*, toff_t) {}

// Opens a TIFF in memory for writing, lets `write` set its tags and data,
// and returns the file.
template <typename Write>
std::vector<std::uint8_t> writeTiff(const Write& write)
{
    MemoryTiff file;
    TIFF* tif = TIFFClientOpen("costly", "w", &file, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffNoMap,
                               tiffNoUnmap);
    if (!tif)
        throw std::runtime_error("TIFFClientOpen failed");
    const bool ok = write(tif);
    TIFFClose(tif);
    if (!ok)
        throw std::runtime_error("writing the TIFF failed");
    return std::move(file.bytes);
}

bool setPictureTags(TIFF* tif, std::uint32_t width, std::uint32_t height, std::uint16_t bits, std::uint16_t samples,
                    std::uint16_t photometric, std::uint16_t compression)
{
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
}

// ------------------------------------------------------------ JPEG

constexpr unsigned kSoi = 0xD8, kEoi = 0xD9, kDqt = 0xDB, kDht = 0xC4, kSos = 0xDA;
constexpr unsigned kSofProgressiveHuffman = 0xC2, kSofProgressiveArithmetic = 0xCA;

void marker(std::vector<std::uint8_t>& out, unsigned code)
{
    out.push_back(0xFF);
    out.push_back(std::uint8_t(code));
}

// A marker segment: its length counts itself.
void segment(std::vector<std::uint8_t>& out, unsigned code, const std::vector<std::uint8_t>& body)
{
    marker(out, code);
    putBe16(out, unsigned(body.size() + 2));
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> jpegStart(unsigned sof, int width, int height, int components)
{
    std::vector<std::uint8_t> out;
    marker(out, kSoi);
    std::vector<std::uint8_t> table(1 + 64, 1);
    table[0] = 0;  // 8-bit table 0
    segment(out, kDqt, table);
    std::vector<std::uint8_t> frame{8};
    putBe16(frame, unsigned(height));
    putBe16(frame, unsigned(width));
    frame.push_back(std::uint8_t(components));
    for (int c = 1; c <= components; ++c)
        frame.insert(frame.end(), {std::uint8_t(c), 0x11, 0});
    segment(out, sof, frame);
    return out;
}

// A scan of the given components over coefficients ss..se, first pass.
void scanHeader(std::vector<std::uint8_t>& out, const std::vector<int>& components, int ss, int se)
{
    std::vector<std::uint8_t> body{std::uint8_t(components.size())};
    for (int c : components)
        body.insert(body.end(), {std::uint8_t(c), 0x00});
    body.insert(body.end(), {std::uint8_t(ss), std::uint8_t(se), 0});
    segment(out, kSos, body);
}

}  // namespace

std::vector<std::uint8_t> blackPng(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> out = pngHeader(width, height);
    // Filter byte 0 and black samples: every raw byte is zero.
    const std::uint64_t raw = std::uint64_t(height) * (1 + 3 * std::uint64_t(width));
    pngChunk(out, "IDAT", zlibOfRepeated(raw, 0));
    pngChunk(out, "IEND", {});
    return out;
}

std::vector<std::uint8_t> pngWithTextChunks(int chunks, std::uint32_t textBytes)
{
    std::vector<std::uint8_t> out = pngHeader(1, 1);
    std::vector<std::uint8_t> text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};  // keyword, method 0
    const std::vector<std::uint8_t> packed = zlibOfRepeated(textBytes, 'a');
    text.insert(text.end(), packed.begin(), packed.end());
    for (int i = 0; i < chunks; ++i)
        pngChunk(out, "zTXt", text);
    pngChunk(out, "IDAT", zlibOfRepeated(4, 0));
    pngChunk(out, "IEND", {});
    return out;
}

std::vector<std::uint8_t> arithmeticProgressiveJpeg(int side, int components, int scans, std::size_t firstScanBytes)
{
    std::vector<std::uint8_t> out = jpegStart(kSofProgressiveArithmetic, side, side, components);
    std::vector<int> all;
    for (int c = 1; c <= components; ++c)
        all.push_back(c);
    scanHeader(out, all, 0, 0);
    out.insert(out.end(), firstScanBytes, 0);
    // Repeating a band is a bogus progression, which libjpeg only warns
    // about: each scan still walks every block of its component.
    for (int i = 0; i < scans; ++i)
        scanHeader(out, {1 + i % components}, 1, 63);
    marker(out, kEoi);
    return out;
}

std::vector<std::uint8_t> tinyProgressiveJpeg(int width, int height)
{
    // One AC scan and nothing else: end-of-band runs of the longest kind
    // (symbol 0xE0, fourteen more bits) cover 32,767 blocks in 15 bits, so
    // a few hundred bytes reach every block of the picture.
    constexpr std::uint8_t kLongestEobRun = 0xE0;
    constexpr int kRunBits = 14;
    constexpr std::uint64_t kBlocksPerRun = (std::uint64_t{1} << (kRunBits + 1)) - 1;
    std::vector<std::uint8_t> out = jpegStart(kSofProgressiveHuffman, width, height, 1);
    std::vector<std::uint8_t> table(1 + 16 + 1, 0);
    table[0] = 0x10;  // AC table 0
    table[1] = 1;     // one code of one bit, '0'
    table[17] = kLongestEobRun;
    segment(out, kDht, table);
    scanHeader(out, {1}, 1, 63);
    const std::uint64_t blocks = std::uint64_t((width + 7) / 8) * std::uint64_t((height + 7) / 8);
    std::uint32_t pending = 0;
    int count = 0;
    auto putBits = [&](std::uint32_t bits, int n) {
        pending = (pending << n) | bits;
        for (count += n; count >= 8; count -= 8) {
            const std::uint8_t byte = std::uint8_t(pending >> (count - 8));
            out.push_back(byte);
            if (byte == 0xFF)
                out.push_back(0);  // stuffed, so the byte is no marker
        }
        pending &= (1u << count) - 1;
    };
    for (std::uint64_t done = 0; done < blocks; done += kBlocksPerRun)
        putBits((1u << kRunBits) - 1, 1 + kRunBits);  // '0', then the run's low bits, all set
    if (count > 0)
        putBits((1u << (8 - count)) - 1, 8 - count);  // padded with ones, as the format asks
    marker(out, kEoi);
    return out;
}

std::vector<std::uint8_t> rleBmpEndingAtOnce(int side, std::size_t fileBytes)
{
    constexpr std::uint32_t kHeaders = 14 + 40;
    constexpr std::uint32_t kPalette = 256 * 4;
    constexpr std::uint32_t kRle8 = 1;
    std::vector<std::uint8_t> out;
    auto u16 = [&out](unsigned v) {
        out.push_back(std::uint8_t(v));
        out.push_back(std::uint8_t(v >> 8));
    };
    auto u32 = [&u16](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const std::uint32_t dataBytes = std::uint32_t(fileBytes - kHeaders - kPalette);
    out.insert(out.end(), {'B', 'M'});
    u32(std::uint32_t(fileBytes));
    u32(0);
    u32(kHeaders + kPalette);
    u32(40);
    u32(std::uint32_t(side));
    u32(std::uint32_t(side));
    u16(1);
    u16(8);
    u32(kRle8);
    u32(dataBytes);
    u32(3780);
    u32(3780);
    u32(256);
    u32(0);
    for (unsigned v = 0; v < 256; ++v)
        out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), 0});
    out.insert(out.end(), {0, 1});  // end of bitmap
    out.resize(fileBytes, 0);
    return out;
}

std::vector<std::uint8_t> deflateTileTiff(std::uint32_t width, std::uint32_t height)
{
    return writeTiff([&](TIFF* tif) {
        if (!setPictureTags(tif, width, height, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE) ||
            !TIFFSetField(tif, TIFFTAG_TILEWIDTH, width) || !TIFFSetField(tif, TIFFTAG_TILELENGTH, height))
            return false;
        std::vector<std::uint8_t> tile = zlibOfRepeated(std::uint64_t(width) * height * 3, 0);
        return TIFFWriteRawTile(tif, 0, tile.data(), tmsize_t(tile.size())) == tmsize_t(tile.size());
    });
}

std::vector<std::uint8_t> g4Tiff(std::uint32_t side)
{
    return writeTiff([&](TIFF* tif) {
        if (!setPictureTags(tif, side, side, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4) ||
            !TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side))
            return false;
        std::vector<std::uint8_t> white(std::size_t(side) * ((side + 7) / 8), 0);
        return TIFFWriteEncodedStrip(tif, 0, white.data(), tmsize_t(white.size())) >= 0;
    });
}

std::vector<std::uint8_t> manySampleFloatTiff(std::uint32_t side, std::uint16_t samples)
{
    return writeTiff([&](TIFF* tif) {
        std::vector<std::uint16_t> extras(samples - 1u, EXTRASAMPLE_UNSPECIFIED);
        if (!setPictureTags(tif, side, side, 32, samples, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE) ||
            !TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) ||
            !TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, std::uint16_t(extras.size()), extras.data()) ||
            !TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side))
            return false;
        std::vector<std::uint8_t> strip = zlibOfRepeated(std::uint64_t(side) * side * samples * 4, 0);
        return TIFFWriteRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())) == tmsize_t(strip.size());
    });
}

namespace {

// What the lying headers put after themselves: more than any header needs
// to be read, far less than the pictures they claim.
constexpr std::size_t kFewBytes = 64;

std::vector<std::uint8_t> le16(unsigned v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }

std::vector<std::uint8_t> lyingGif(int side)
{
    std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    auto put = [&out](const std::vector<std::uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
    put(le16(unsigned(side)));
    put(le16(unsigned(side)));
    out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // a global map of two colours
    out.push_back(0x2C);  // image descriptor
    put(le16(0));
    put(le16(0));
    put(le16(unsigned(side)));
    put(le16(unsigned(side)));
    out.push_back(0);
    out.push_back(2);  // LZW minimum code size
    out.push_back(std::uint8_t(kFewBytes));
    out.insert(out.end(), kFewBytes, 0x55);
    out.insert(out.end(), {0, 0x3B});
    return out;
}

std::vector<std::uint8_t> lyingBmp(int side, std::uint16_t bitCount, std::uint32_t compression,
                                   const std::vector<std::uint8_t>& data)
{
    constexpr std::uint32_t kHeaders = 14 + 40;
    const std::uint32_t palette = bitCount <= 8 ? 4u << bitCount : 0;
    std::vector<std::uint8_t> out = {'B', 'M'};
    auto put = [&out](const std::vector<std::uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
    auto put32 = [&](std::uint32_t v) {
        put(le16(v & 0xFFFF));
        put(le16(v >> 16));
    };
    put32(kHeaders + palette + std::uint32_t(data.size()));
    put32(0);
    put32(kHeaders + palette);
    put32(40);
    put32(std::uint32_t(side));
    put32(std::uint32_t(side));
    put(le16(1));
    put(le16(bitCount));
    put32(compression);
    put32(std::uint32_t(data.size()));
    put32(3780);
    put32(3780);
    put32(0);
    put32(0);
    out.resize(out.size() + palette, 0x80);
    put(data);
    return out;
}

std::vector<std::uint8_t> lyingTiff(int side, std::uint16_t compression, std::uint16_t bits, std::uint16_t samples,
                                    std::uint16_t photometric)
{
    return writeTiff([&](TIFF* tif) {
        if (!setPictureTags(tif, std::uint32_t(side), std::uint32_t(side), bits, samples, photometric, compression) ||
            !TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(side)))
            return false;
        std::vector<std::uint8_t> strip(kFewBytes, 0x55);
        return TIFFWriteRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())) == tmsize_t(strip.size());
    });
}

std::vector<std::uint8_t> lyingBaselineJpeg(int side)
{
    std::vector<std::uint8_t> out = jpegStart(0xC0, side, side, 1);
    std::vector<std::uint8_t> dc(1 + 16 + 1, 0), ac(1 + 16 + 1, 0);
    dc[0] = 0x00, dc[1] = 1;  // DC table 0: one code, for category 0
    ac[0] = 0x10, ac[1] = 1;  // AC table 0: one code, for the end of block
    segment(out, kDht, dc);
    segment(out, kDht, ac);
    scanHeader(out, {1}, 0, 63);
    out.insert(out.end(), kFewBytes, 0);
    marker(out, kEoi);
    return out;
}

std::vector<std::uint8_t> lyingIcon(const std::vector<std::uint8_t>& png)
{
    constexpr std::uint32_t kDirectoryBytes = 6 + 16;
    std::vector<std::uint8_t> out = {0, 0, 1, 0, 1, 0};  // an icon of one entry
    out.insert(out.end(), {0, 0, 0, 0, 1, 0, 32, 0});    // 256 x 256 as the directory says, 32 bits
    auto put32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(std::uint8_t(v >> (8 * i)));
    };
    put32(std::uint32_t(png.size()));
    put32(kDirectoryBytes);
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

// The picture cap's pixel count, 2^28, in the shapes that make per-row or
// per-column costs show.
constexpr std::uint32_t kCapPixels = std::uint32_t{1} << 28;
constexpr std::uint32_t kCapSquareSide = 16384;
constexpr std::uint32_t kFourColumns = 4;
// The text chunks: fifty, each inflating to 15 MB.
constexpr int kTextChunks = 50;
constexpr std::uint32_t kTextChunkBytes = 15u << 20;
// Scans enough that each re-walk of the coefficients shows.
constexpr int kManyScans = 1000;
// A grey 16384-square picture's coefficients and pixels fit the memory a
// picture may take; a first scan of more than the data its blocks need at
// one bit each keeps it from being refused outright.
constexpr std::size_t kFilledFirstScan = 64u << 10;
constexpr std::size_t kRleFileBytes = 263u << 10;
// TIFF's widest tile side (a multiple of 16) with as many rows as keep the
// picture under the cap.
constexpr std::uint32_t kWidestTile = 65520;
constexpr std::uint32_t kWidestTileRows = 4096;
constexpr std::uint32_t kManySampleSide = 1024;
constexpr std::uint16_t kManySamples = 200;

}  // namespace

std::vector<CostlyRaster> costlyRasters()
{
    std::vector<CostlyRaster> rasters = replayedCostlyRasters();
    rasters.push_back({"jpeg-arithmetic-progressive-scans-after-a-full-first-scan",
                       arithmeticProgressiveJpeg(int(kCapSquareSide), 1, kManyScans, kFilledFirstScan)});
    // Seconds, but not many: the BMP tests refuse it at a smaller size.
    rasters.push_back({"bmp-rle8-ending-at-once", rleBmpEndingAtOnce(int(kCapSquareSide), kRleFileBytes)});
    // Honest, but denser than the replay's memory rule allows: a bit a row.
    rasters.push_back({"tiff-ccitt-g4-16384-square", g4Tiff(kCapSquareSide)});
    rasters.push_back({"png-one-column", blackPng(1, kCapPixels)});
    rasters.push_back({"png-one-row", blackPng(kCapPixels, 1)});
    rasters.push_back({"png-four-columns", blackPng(kFourColumns, kCapPixels / kFourColumns)});
    rasters.push_back({"png-square-of-as-many-pixels", blackPng(kCapSquareSide, kCapSquareSide)});
    rasters.push_back({"tiff-deflate-tile-65520-wide", deflateTileTiff(kWidestTile, kWidestTileRows)});
    rasters.push_back({"tiff-200-float-samples", manySampleFloatTiff(kManySampleSide, kManySamples)});
    return rasters;
}

std::vector<CostlyRaster> lyingHeaders(int side)
{
    std::vector<std::uint8_t> png = pngHeader(std::uint32_t(side), std::uint32_t(side));
    pngChunk(png, "IDAT", zlibOfRepeated(kFewBytes, 0));
    pngChunk(png, "IEND", {});
    // Runs of 255 pixels two bytes each, and no end.
    std::vector<std::uint8_t> runs;
    for (std::size_t i = 0; i < kFewBytes / 2; ++i)
        runs.insert(runs.end(), {0xFF, 0x01});
    const std::string claims = "-claiming-" + std::to_string(side) + "-square";
    return {
        {"png" + claims, png},
        {"jpeg-baseline" + claims, lyingBaselineJpeg(side)},
        {"jpeg-progressive" + claims, tinyProgressiveJpeg(side, side)},
        {"gif" + claims, lyingGif(side)},
        {"bmp" + claims, lyingBmp(side, 24, 0, std::vector<std::uint8_t>(kFewBytes, 0x55))},
        {"bmp-rle8" + claims, lyingBmp(side, 8, 1, runs)},
        {"tiff-deflate" + claims, lyingTiff(side, COMPRESSION_ADOBE_DEFLATE, 8, 3, PHOTOMETRIC_RGB)},
        {"tiff-lzw" + claims, lyingTiff(side, COMPRESSION_LZW, 8, 1, PHOTOMETRIC_MINISBLACK)},
        {"tiff-ccitt-g4" + claims, lyingTiff(side, COMPRESSION_CCITTFAX4, 1, 1, PHOTOMETRIC_MINISWHITE)},
        {"ico-png-entry" + claims, lyingIcon(png)},
    };
}

std::vector<CostlyRaster> replayedCostlyRasters()
{
    std::vector<CostlyRaster> rasters;
    rasters.push_back({"png-text-chunks-inflating-to-750MB", pngWithTextChunks(kTextChunks, kTextChunkBytes)});
    rasters.push_back({"jpeg-arithmetic-progressive-thousand-scans",
                       arithmeticProgressiveJpeg(int(kCapSquareSide), 3, kManyScans, 0)});
    rasters.push_back({"jpeg-progressive-few-bytes-claiming-16384-square",
                       tinyProgressiveJpeg(int(kCapSquareSide), int(kCapSquareSide))});
    return rasters;
}

}  // namespace testing_support
