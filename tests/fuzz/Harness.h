#pragma once

// What one fuzz input does, shared by the libFuzzer targets and the
// regression replay in the normal test suite, so a finding replays through
// exactly the code that found it.

#include "imaging/core/Codec.h"

#include <string>

namespace fuzz_support {

// The load path as the program runs it: content sniffing, the full decode,
// reduced decodes at the sizes a preview cell asks for, and, for metafiles,
// playing the file into a small surface. Needs a QGuiApplication. Returns an
// empty text, or what broke a decoder's contract (any status is fine; a
// reduced picture smaller than asked for is not, and neither is growing the
// process's peak resident memory by more than an input of this size and
// kind can honestly need: a few bytes that claim a huge empty picture; a
// picture that arrived in part may claim more than its data makes).
std::string exerciseLoad(imaging::Bytes data);

// Input layout of the encode target. Shorter inputs are padded with zeros;
// the pixel bytes repeat when the input has fewer than the picture needs.
//   byte 0: width - 1 (mod 64)    byte 1: height - 1 (mod 64)
//   byte 2: pixel format (mod 3: Gray8, Rgb24, Rgba32)
//   byte 3: alpha: 0 as given, 1 all opaque, 2 only 0 or 255
//   byte 4: length of an ICC profile that follows
//   then the profile bytes, then pixel bytes
inline constexpr std::size_t kEncodeHeaderBytes = 5;
inline constexpr int kMaxEncodeSide = 64;

imaging::Picture pictureFromBytes(imaging::Bytes data);

// The picture through every encoder of the codec table into memory and
// decoded back: every encoder must succeed, every output must decode to the
// same size, and the lossless formats to the same pixels. Returns an empty
// text or what went wrong.
std::string exerciseEncode(imaging::Bytes data);

}  // namespace fuzz_support
