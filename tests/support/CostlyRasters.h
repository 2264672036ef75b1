#pragma once

// Raster files whose few bytes ask a decoder for far more time or memory
// than a photo of their pixel count costs, made in code at the sizes that
// hurt: text chunks that inflate to gigabytes, thousands of progressive
// scans, pictures one pixel wide or one row high, headers that claim a
// picture their data cannot hold. The bench decodes them to measure, the
// regression replay the ones small and quick enough to replay.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// PNG, 8-bit RGB, all black: `width` x `height` with one IDAT stream that
// deflate packs at nearly its best ratio.
std::vector<std::uint8_t> blackPng(std::uint32_t width, std::uint32_t height);
// PNG, a 1 x 1 picture with `chunks` zTXt chunks, each inflating to
// `textBytes` bytes.
std::vector<std::uint8_t> pngWithTextChunks(int chunks, std::uint32_t textBytes);

// JPEG, arithmetic-coded progressive, `side` x `side` in `components`
// components: a DC scan with `firstScanBytes` of data, then `scans` AC scans
// that carry none.
std::vector<std::uint8_t> arithmeticProgressiveJpeg(int side, int components, int scans, std::size_t firstScanBytes);
// JPEG, Huffman progressive, one component of `width` x `height` and a DC
// scan of a few bytes: a few hundred bytes in all.
std::vector<std::uint8_t> tinyProgressiveJpeg(int width, int height);

// BMP, RLE8, `side` x `side`, whose stream is one end-of-bitmap escape
// followed by zeros up to `fileBytes`.
std::vector<std::uint8_t> rleBmpEndingAtOnce(int side, std::size_t fileBytes);

// TIFF, 8-bit RGB, `width` x `height` black in a single deflate tile of the
// picture's size.
std::vector<std::uint8_t> deflateTileTiff(std::uint32_t width, std::uint32_t height);
// TIFF, bilevel white `side` x `side` in one CCITT group 4 strip.
std::vector<std::uint8_t> g4Tiff(std::uint32_t side);
// TIFF, `side` x `side` with `samples` 32-bit float samples per pixel (one
// grey, the rest extra), zero, in one deflate strip.
std::vector<std::uint8_t> manySampleFloatTiff(std::uint32_t side, std::uint16_t samples);

// A picture of `side` x `side` claimed by each kind of raster header over a
// few dozen bytes of data: for every raster format (and each of its
// compressions that has a best ratio), named "<format>-<what it claims>".
struct CostlyRaster;
std::vector<CostlyRaster> lyingHeaders(int side);

struct CostlyRaster {
    std::string name;  // "<format>-<what it costs>"
    std::vector<std::uint8_t> bytes;
};

// The cases of the table at the sizes that cost seconds or gigabytes: for
// the bench (which also decodes square pictures of the same pixel counts
// beside them).
std::vector<CostlyRaster> costlyRasters();
// Those of them that the regression replay keeps: each cost seconds or far
// more memory than its size allows while the decoder read it all, and now
// costs next to nothing, so the replay fails when a decoder's cost goes
// back up.
std::vector<CostlyRaster> replayedCostlyRasters();

}  // namespace testing_support
