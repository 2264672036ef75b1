#pragma once

// What every codec provides: the signatures of its sniff, decode, encode and
// draw functions and the request a decode works to.

#include "imaging/core/ByteOrder.h"
#include "imaging/core/Pixels.h"
#include "imaging/core/Sinks.h"
#include "imaging/core/Status.h"

#include <cstddef>

class QPainter;
class QRectF;

namespace imaging {

// What a caller will do with the decoded pixels. A decoder may use the target
// size to decode less (JPEG DCT scaling, skipping rows) but must then still
// return at least targetWidth x targetHeight pixels, or the full picture when
// that is smaller. Zero means full resolution. The size is in the picture's
// displayed orientation.
struct DecodeRequest {
    int targetWidth = 0;
    int targetHeight = 0;
    bool reduced() const { return targetWidth > 0 && targetHeight > 0; }
};

// How many bytes a sniff function gets to look at (fewer when the file is
// shorter).
inline constexpr std::size_t kSniffBytes = 64;

using SniffFn = bool (*)(Bytes head);
// Decodes the first picture of `data` upright (EXIF orientation applied), in
// the narrowest PixelFormat that holds it without loss: Rgba32 only when the
// source has transparency.
using DecodeFn = Status (*)(Bytes data, const DecodeRequest& request, Picture& out);
using EncodeFn = Status (*)(const Picture& picture, ByteSink& sink);
// Vector formats draw straight into the target rectangle instead of being
// rasterised first, so a small cell stays sharp.
using DrawFn = Status (*)(Bytes data, QPainter& painter, const QRectF& target);

}  // namespace imaging
