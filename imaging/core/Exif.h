#pragma once

#include "imaging/core/ByteOrder.h"

namespace imaging {

// The Orientation tag (1..8) of an EXIF block, or 1 when it is absent or the
// block is damaged. `tiffData` starts at the TIFF header ("II*\0" / "MM\0*"),
// i.e. after the "Exif\0\0" prefix of a JPEG APP1 segment.
int exifOrientation(Bytes tiffData);

}  // namespace imaging
