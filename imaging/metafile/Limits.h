#pragma once

// Caps on the work one metafile may ask for. A metafile is a program for a
// drawing machine; these keep a hostile or damaged one from hanging the
// window or exhausting memory. Past a cap the player skips the offending
// record (or stops), and what has been drawn so far is kept.

#include <QTransform>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace imaging::metafile {

// Records walked in one playback (a real drawing has a few tens of thousands).
inline constexpr std::size_t kMaxRecords = 2'000'000;
// Entries in the GDI object table, whatever the header claims.
inline constexpr std::size_t kMaxObjects = 65'536;
// SaveDC nesting.
inline constexpr std::size_t kMaxSaveDepth = 1'024;
// Clip changes honoured; later ones are ignored.
inline constexpr std::size_t kMaxClipOperations = 20'000;
// Rectangles in one region (clip or fill); a clip that grows past this is
// simplified to its bounding box.
inline constexpr std::size_t kMaxRegionRects = 10'000;
// Points collected by one BeginPath...EndPath bracket.
inline constexpr std::size_t kMaxPathPoints = 1'000'000;
// Points in one drawing record.
inline constexpr std::size_t kMaxRecordPoints = 1'000'000;
// Points the curves of one figure may flatten into (64 MB of them); a
// figure cut to the target whose curves would make more is not drawn.
inline constexpr std::size_t kMaxFlattenedPoints = 4'000'000;
// Characters drawn by one text record, and by one playback (glyphs are the
// slowest thing to draw).
inline constexpr std::size_t kMaxTextChars = 16'384;
inline constexpr std::size_t kMaxTotalTextChars = 200'000;
// Pixels in one embedded bitmap (a 6000 x 4000 photograph fits), and in
// all of them together.
inline constexpr std::uint64_t kMaxBitmapPixels = 24'000'000;
inline constexpr std::uint64_t kMaxTotalBitmapPixels = 64'000'000;
// Pixels of the pictures EMF+ objects hold decoded at one time (two of the
// largest bitmaps); pictures past it are dropped, least recently drawn
// first, and decoded again when next drawn.
inline constexpr std::uint64_t kMaxHeldPlusPixels = 2 * kMaxBitmapPixels;
// EMF+ pictures of up to this many pixels are decoded whole; larger ones at
// the size they are drawn where their codec can.
inline constexpr std::uint64_t kMaxWholeDecodePixels = 4'000'000;
// Longest side of a rasterised metafile; longer pictures are scaled down.
inline constexpr int kMaxRasterSide = 4096;
// Overall work units one playback may spend: every record and point costs
// one, and every operation what the cost model (Costs.h) prices it at.
inline constexpr std::uint64_t kMaxWork = 60'000'000;
// The time one work unit stands for, every operation's cost being modelled
// from measurements (Costs.cpp; release build, this project's machine):
// the whole budget then stands for half a second, so a model that is off
// by a factor of two still ends a playback within a second.
inline constexpr double kWorkNanoseconds = 8;
// Wall-clock time one playback may take, whatever the model says its
// records cost: the model prices what it knows about, and the clock ends
// whatever it missed. The whole budget stands for half a second; the
// slowest file of the public corpus plays in a tenth of one and spends a
// third of the budget. A picture still drawing after this is hostile, and
// the conversion then still writes its five files within the time a user
// waits for a large photograph.
inline constexpr std::chrono::milliseconds kPlaybackTimeLimit{2'000};
// Decoding an EMF+ object's picture, per pixel it declares: a large PNG
// or JPEG decodes at about kWorkNanoseconds a pixel.
inline constexpr std::uint64_t kDecodedPixelsPerWork = 1;
// Bytes of one EMF+ object assembled from continued records.
inline constexpr std::size_t kMaxPlusObjectBytes = std::size_t{64} << 20;
// Metafiles inside metafiles (EMF+ images) drawn at most this deep, and the
// bytes of one copied for its playback per work unit.
inline constexpr int kMaxMetafileNesting = 4;
inline constexpr std::uint64_t kNestedBytesPerWork = 64;
// Bytes of an EMF reassembled from WMF comment escapes.
inline constexpr std::size_t kMaxEmbeddedEmfBytes = std::size_t{64} << 20;

// Text is laid out at this font pixel size, then scaled; text whose em is
// smaller or larger than these many target pixels is not drawn.
inline constexpr double kNominalFontPixels = 64;
inline constexpr double kMinTextPixels = 0.5;
inline constexpr double kMaxTextPixels = 20'000;

// Qt renders small glyphs as FreeType bitmaps for its glyph cache. A glyph
// stretched hundreds of times more one way than the other makes FreeType's
// renderer fail, and Qt 6.4 then copies from a null bitmap. Text stretched
// beyond this is an unreadable sliver anyway, so it is not drawn.
inline constexpr double kMaxGlyphStretch = 32;

inline bool glyphWouldBeSliver(const QTransform& fontToDevice)
{
    const double a = std::hypot(fontToDevice.m11(), fontToDevice.m12());
    const double b = std::hypot(fontToDevice.m21(), fontToDevice.m22());
    return !(std::min(a, b) > 0) || std::max(a, b) > kMaxGlyphStretch * std::min(a, b);
}

}  // namespace imaging::metafile
