#pragma once

// The EMF and WMF samples of OriginalImages: the same little landscape as
// the raster samples, drawn as metafile records with libuemf's writers.

#include "imaging/core/Status.h"

#include <filesystem>

namespace samples {

// 320 x 240 at 96 DPI: a gradient sky, sun, hills, lake and a label.
imaging::Status writeEmfSample(const std::filesystem::path& file);
// A placeable WMF of the same size; WMF has no gradients, so the sky is
// drawn in bands.
imaging::Status writeWmfSample(const std::filesystem::path& file);

}  // namespace samples
