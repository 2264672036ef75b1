#pragma once

#include "imaging/core/Codec.h"
#include "imaging/metafile/DeviceContext.h"

#include <QRectF>

#include <cstdint>
#include <vector>

namespace imaging::metafile {

// The key that starts a placeable WMF.
inline constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7;

// A memory or disk metafile header of nine words, version 1 or 3, at `p`
// (at least its first six bytes readable).
bool isWmfHeader(const std::uint8_t* p);

struct WmfInfo {
    bool placeable = false;
    QRectF frame;                  // logical units: the bounding box, the window, or what the drawing covers
    double unitsPerInch = 1440;    // placeable files only
    bool frameFromWindow = false;  // the window extent gave the frame
    std::size_t recordsOffset = 0;
    std::uint16_t objects = 0;
    std::vector<std::uint8_t> embeddedEmf;  // reassembled from comment escapes, when complete
};

// Reads the headers and scans the records once for the picture's frame and
// an embedded EMF. False when the bytes are no WMF or no frame can be found.
bool readWmf(Bytes data, WmfInfo& info);

// Plays the metafile into `target` (the frame maps onto it, aspect ratio
// not kept). An embedded EMF is played instead of the WMF records, as
// Windows does.
Status playWmf(Bytes data, QPainter& painter, const QRectF& target, Budget& budget,
               const RasterDecoders& decoders);

}  // namespace imaging::metafile
