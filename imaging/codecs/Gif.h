#pragma once

#include "imaging/core/Codec.h"

#include <cstdint>

namespace imaging::codecs::gif {

bool sniff(Bytes head);
Status decode(Bytes data, const DecodeRequest& request, Picture& out);
Status encode(const Picture& picture, ByteSink& sink);

// The encoder's steps, open to the tests.
namespace detail {

// A colour table as the encoder writes it.
struct Palette {
    int count = 0;  // entries, the transparent one included
    std::uint8_t colours[256][3] = {};
    int transparentIndex = -1;  // -1: none
};

// Error-diffused palette indices for `pixels` into `indices` (Gray8, same
// size): never an index at or beyond palette.count, the transparent index
// exactly where alpha is below half. The result does not depend on
// `threads`.
Status remap(const PixelBuffer& pixels, const Palette& palette, unsigned threads, PixelBuffer& indices);

// encode() with this many threads at most; the file does not depend on it.
Status encode(const Picture& picture, ByteSink& sink, unsigned threads);

}  // namespace detail

}  // namespace imaging::codecs::gif
