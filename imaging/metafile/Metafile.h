#pragma once

// The EMF and WMF player's entry points. The pictures a metafile carries
// are decoded with the decoders handed in (RasterDecoders, from the codec
// table), so the player reaches no codec itself.

#include "imaging/core/Codec.h"
#include "imaging/metafile/Dib.h"

#include <QRectF>

namespace imaging::metafile {

class Budget;

// EMF: an EMR_HEADER record first, with the " EMF" signature at offset 40.
bool sniffEmf(Bytes head);
// Rasterises on a transparent background at the natural size (the frame,
// in 0.01 mm, at 96 DPI; the longest side at most 4096 pixels), or at the
// requested size when the request is reduced. Rgba32, or Rgb24 when the
// drawing covers every pixel. A playback that runs out of work or time
// (Budget.h) hands over what it drew, its completeness saying so.
Status decodeEmf(Bytes data, const DecodeRequest& request, Picture& out, const RasterDecoders& decoders);
// Plays the records straight onto the painter, the frame mapped onto the
// rectangle (aspect not kept) and clipped to it; the painter is left as it
// was found.
Status drawEmf(Bytes data, QPainter& painter, const QRectF& target, const RasterDecoders& decoders);

// WMF: the placeable key, or a memory/disk header of nine words, version
// 1 or 3.
bool sniffWmf(Bytes head);
// As for EMF; the natural size comes from the placeable bounding box and its
// units per inch (0 meaning 1440), else from the window extent.
Status decodeWmf(Bytes data, const DecodeRequest& request, Picture& out, const RasterDecoders& decoders);
Status drawWmf(Bytes data, QPainter& painter, const QRectF& target, const RasterDecoders& decoders);

// Metafiles inside metafiles (EMF+ images): where the picture lies in its
// own pixels (an EMF's frame on its reference device, a WMF's natural size
// at 96 DPI from the origin), empty for bytes that are neither; and its
// playback onto `target`, charged to the budget of the file it is in.
QRectF metafileBounds(Bytes data);
Status playMetafile(Bytes data, QPainter& painter, const QRectF& target, Budget& budget,
                    const RasterDecoders& decoders);

}  // namespace imaging::metafile
