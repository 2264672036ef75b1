#pragma once

#include "imaging/core/Codec.h"
#include "imaging/metafile/DeviceContext.h"

#include <QRectF>
#include <QSizeF>

namespace imaging::metafile {

// The signature in every EMF header, " EMF".
inline constexpr std::uint32_t kEmfSignature = 0x464D4520;

struct EmfHeader {
    QRectF bounds;        // device pixels, as stored (inclusive corners)
    QRectF frame;         // 0.01 mm, as stored (inclusive corners)
    QSizeF devicePixels;  // reference device size
    QSizeF deviceMm;      // and its size in millimetres
    QSizeF deviceMicroMm; // the same from the micrometre fields, in mm; empty when absent
    std::uint32_t handles = 0;
};

// Reads the EMR_HEADER record that starts every EMF. False when the bytes
// are no EMF or the header contradicts itself.
bool readEmfHeader(Bytes data, EmfHeader& out);

// Where the picture's frame lies in device pixels, and the device's
// resolution. Of the millimetre and micrometre sizes the one that puts
// the frame where the bounds say the drawing is wins. False when neither
// frame nor bounds describe an area.
bool emfFrameInDevice(const EmfHeader& header, QRectF& frame, QSizeF& pixelsPerMm);

// The frame's size in 0.01 mm (falling back to the bounds), for the
// natural size at 96 DPI.
QSizeF emfFrameSizeHundredthsMm(const EmfHeader& header);

// Plays the whole metafile into `target` on the painter: the frame maps
// onto the rectangle, aspect ratio not kept. Damaged records are skipped.
Status playEmf(Bytes data, QPainter& painter, const QRectF& target, Budget& budget,
               const RasterDecoders& decoders);

}  // namespace imaging::metafile
