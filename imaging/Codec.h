#pragma once

#include "imaging/Pixels.h"
#include "imaging/Status.h"
#include "imaging/Stream.h"

#include <cstdint>
#include <span>

class QPainter;
class QRectF;

namespace imaging {

// A 16-byte class identifier, laid out like a Windows GUID.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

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

// One row of the codec table. A codec without encode is a decoder only.
struct CodecInfo {
    Guid clsid;
    Guid formatId;
    const char* codecName;
    const char* formatDescription;
    const char* filenameExtension;  // "*.JPG;*.JPEG;..."
    const char* mimeType;
    SniffFn sniff;
    DecodeFn decode;
    EncodeFn encode;
    DrawFn draw;
};

}  // namespace imaging
