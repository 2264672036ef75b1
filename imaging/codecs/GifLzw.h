#pragma once

// GIF's LZW compression of palette indices, on several threads.

#include "imaging/core/Pixels.h"
#include "imaging/core/Status.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace imaging::codecs::gif::detail {

// One segment's codes, packed as the file carries them.
struct CodeStream {
    std::unique_ptr<std::uint32_t[]> words;  // bits, least significant first
    std::uint64_t bits = 0;
};

// The rows of `indices` (Gray8), in the order given, as code streams that
// join bit to bit into the image data: the first starts with a clear code,
// the last ends with the end code. The streams do not depend on `threads`.
Status compressRows(const PixelBuffer& indices, const std::vector<int>& rows, int minCodeSize, unsigned threads,
                    std::vector<CodeStream>& streams);

}  // namespace imaging::codecs::gif::detail
