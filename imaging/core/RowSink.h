#pragma once

#include "imaging/core/Pixels.h"
#include "imaging/core/Status.h"

namespace imaging {

// Takes a picture's rows as a decode makes them, band by band from the
// top, so that the picture is never whole in memory: what reads a file only
// to reduce it, say.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Before any row: the picture's size and pixel format, which every band
    // has.
    virtual Status begin(int width, int height, PixelFormat format) = 0;
    // Rows [top, top + band.height()), the next ones in order. The band's
    // memory is the decoder's again once this returns. A status other than
    // Ok stops the decode with it.
    virtual Status take(const PixelView& band, int top) = 0;
};

}  // namespace imaging
