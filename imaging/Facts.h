#pragma once

// What a picture file says of itself in its headers, read without decoding
// a pixel: cheap enough for the window thread whatever the picture's size.
// Each fact is read from the file as it is on disk, so a changed encoder or
// a file replaced by another program is told as it is.

#include "imaging/CodecTable.h"
#include "imaging/core/Pixels.h"
#include "imaging/core/Status.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace imaging {

enum class ColourKind : std::uint8_t { Unknown, Grey, GreyAlpha, Rgb, Rgba, Palette, Cmyk, YCbCr };

struct PictureFacts {
    const CodecInfo* codec = nullptr;  // the decoder its content chose
    int width = 0;                     // 0: the headers do not tell (a metafile's is its drawing's)
    int height = 0;
    int bitsPerSample = 0;             // 0: not told
    ColourKind colour = ColourKind::Unknown;
    int frames = 1;                    // frames or pages; only the first is decoded
    bool icc = false;                  // carries an ICC profile
    bool exif = false;                 // carries EXIF
    int orientation = 1;               // EXIF orientation, 1 when none

    // JPEG: the quality whose scaled standard tables the file's
    // quantisation tables are (0 when they are not such tables), and the
    // chroma subsampling as "4:2:0" and the like (empty for grey).
    int jpegQuality = 0;
    std::string subsampling;
    bool progressive = false;
    // PNG: Adam7 interlacing, and the compression level the zlib header
    // names (0 fastest, 1 fast, 2 default, 3 best; -1 unknown).
    bool interlaced = false;
    int zlibLevel = -1;
    // GIF: entries of the colour table the first frame uses, and its colours.
    int paletteEntries = 0;
    std::vector<std::array<std::uint8_t, 3>> palette;
    // TIFF: the compression tag (1 none, 5 LZW, 8 deflate, ...).
    int tiffCompression = 0;
    // BMP: bits per pixel as the header states them; ICO: its entries.
    int bitsPerPixel = 0;
    int iconEntries = 0;
};

// What only the decoded pixels tell: how the picture arrived and, for an
// output, how close its pixels come to its source's, both decoded from
// their files as they are now.
struct PixelFacts {
    int width = 0;
    int height = 0;
    Completeness completeness;
    bool transparent = false;      // some pixel is not opaque
    bool partlyTransparent = false;  // some pixel is neither opaque nor fully transparent
    std::vector<RecordsLeftOut> leftOut;  // a metafile's records its player did not draw
};

struct Closeness {
    bool sameSize = false;
    // What became of the source's transparency: lost (the output is
    // opaque where the source is not), and then whether every fully
    // transparent source pixel came out white; or kept only as on and off.
    bool transparencyLost = false;
    bool flattenedOnWhite = false;
    bool alphaOnOff = false;
    // For an output with a palette whose pixels differ from the source's:
    // the share of its opaque pixels that took another palette colour than
    // the one nearest their source pixel, on a sample of them (dithering
    // moves many; a remap to the nearest colours none); -1 when not known.
    double offNearest = -1;
    bool identical = false;  // every pixel equal, alpha included
    double psnr = 0;         // dB over the colour channels, and alpha where either has it
    int largestError = 0;    // of any channel, 0..255
};

// Decodes `file` whole. Runs on any thread; holds one decoded picture.
Status measurePixels(const std::filesystem::path& file, PixelFacts& out);
// Decodes both whole and compares them as premultiplied colour, so that
// the colour under a fully transparent pixel counts for nothing. Holds two
// decoded pictures at once, as a conversion does.
Status compareFiles(const std::filesystem::path& output, const std::filesystem::path& source, Closeness& out);

// Reads `file`'s headers. Fails when the file cannot be read or no decoder
// takes its content.
Status readFacts(const std::filesystem::path& file, PictureFacts& out);
Status readFacts(Bytes data, PictureFacts& out);

}  // namespace imaging
