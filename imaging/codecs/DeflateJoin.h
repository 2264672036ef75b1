#pragma once

// Joining raw deflate streams compressed independently (by libdeflate,
// which has no flush of its own) into one: every stream but the last loses
// its final-block flag and is brought to a byte boundary.

#include "imaging/core/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging::codecs::deflate {

// Where a complete raw deflate stream's final block starts and where the
// stream ends, in bits from the first byte. False when the bytes are not
// one well-formed stream that ends inside them.
bool findStreamEnd(Bytes stream, std::size_t& finalHeaderBit, std::size_t& endBit);

// Turns a complete raw deflate stream into one that another can follow: the
// final block's flag is cleared and an empty stored block, as zlib's sync
// flush writes it, ends the stream on a byte boundary. False, and the
// stream unchanged, when it is not well-formed.
bool makeJoinable(std::vector<std::uint8_t>& stream);

}  // namespace imaging::codecs::deflate
