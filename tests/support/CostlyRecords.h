#pragma once

// For every record kind the metafile players play (their tables in
// imaging/metafile/RecordKinds.h), a file that plays it over and over at
// its costliest: on a frame of the largest picture the player draws, after
// a set-up that makes the kind cost what it can (a fine clip, a long
// palette, a long path, a hatched brush, an XOR mix, a huge font), with the
// record in its costliest forms, as often as a file of at most 10 MB holds
// or as would cost minutes if the kind were not charged.

#include <cstdint>
#include <optional>
#include <vector>

namespace testing_support {

// Every file fits this many bytes.
inline constexpr std::size_t kMaxCostlyRecordsBytes = std::size_t{10} << 20;

// The file for an EMF, WMF or EMF+ kind, by the type its table gives;
// nothing when no file is made for the type.
std::optional<std::vector<std::uint8_t>> costlyEmfRecords(std::uint32_t type);
std::optional<std::vector<std::uint8_t>> costlyWmfRecords(std::uint32_t type);
std::optional<std::vector<std::uint8_t>> costlyEmfPlusRecords(std::uint32_t type);

// The shapes of the families that cost seconds to minutes, or gigabytes,
// before they were charged, at any size (the sizes in
// costlyMetafiles()). Text: `records` text records of `chars` characters,
// each in a font whose em is the frame's, stacked where they start.
std::vector<std::uint8_t> wmfTextRecords(int records, int chars);
std::vector<std::uint8_t> emfTextRecords(int records, int chars);
// Fonts, `count` of them, each of a face of its own, created, selected and
// used for one character.
std::vector<std::uint8_t> wmfFonts(int count);
std::vector<std::uint8_t> emfFonts(int count);
// One GRADIENTFILL of `rects` rectangles, each over the whole frame.
std::vector<std::uint8_t> emfGradientRects(int rects);
// BITBLT records without a bitmap, PATCOPY over the whole frame, with a
// hatched brush or a solid one.
std::vector<std::uint8_t> emfPatternBlits(int records, bool hatched);
// STRETCHDIBITS of a 2 x 2 bitmap over the whole frame.
std::vector<std::uint8_t> emfStretchedBitmaps(int records);
// One POLYBEZIER16 of `points`, its curves reaching far beyond the frame.
std::vector<std::uint8_t> emfFarCurves(int points);

}  // namespace testing_support
