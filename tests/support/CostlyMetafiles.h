#pragma once

// Metafiles that ask for far more work or memory than their size suggests,
// made in code at any size: each takes one knob, so the player's tests can
// use a small one and the regression replay one large enough that a player
// charging less than the real cost would take seconds or gigabytes.

#include <string>
#include <vector>

#include <cstdint>

namespace testing_support {

// A POLYGON16 (or, open, POLYLINE16) record of `points` whose every edge
// runs from the top of a `side` pixel square to its bottom, crossing all
// the others; for EmfBuilder::add.
char* crossingFigureRecord(int points, int side, bool closed);
// EMF: a filled polygon of `points` such edges, over a frame of the same
// size as the EMF+ files.
std::vector<std::uint8_t> emfCrossingPolygon(int points);
// EMF: the open line of such edges, drawn with a pen `penWidth` wide.
std::vector<std::uint8_t> emfCrossingPolyline(int points, int penWidth);
// EMF: the clip combined by XOR `count` times with regions of `strips`
// thin strips, running down the frame and across it by turns, then a fill
// through it.
std::vector<std::uint8_t> emfXorClips(int count, int strips);
// WMF: `count` pens created and never deleted.
std::vector<std::uint8_t> wmfObjectCreations(int count);
// EMF+: two closed zigzags of `points` each, one running across the frame
// and one down it, so every edge of one crosses every edge of the other;
// the clip is set to the one running down (cheap to clip to: its edges lie
// almost level) and intersected with the other, then filled through.
std::vector<std::uint8_t> plusCrossingClip(int points);
// EMF+: a region object whose tree XORs the same two zigzags, filled.
std::vector<std::uint8_t> plusCrossingRegion(int points);
// A picture of one colour: a 1-bit PNG deflates to a few bytes a row.
std::vector<std::uint8_t> blankPng(int width, int height);
// EMF+: `count` image objects, each a `width` x `height` picture that
// compresses to almost nothing, each drawn once after all are defined.
std::vector<std::uint8_t> plusLargeImages(int count, int width, int height);

struct CostlyMetafile {
    std::string name;  // "<format>-<what it costs>"
    std::vector<std::uint8_t> bytes;
};

// One of each at a size that took 2 s to minutes, or gigabytes, while the
// player charged it less than it cost: far past the replay's time limit.
std::vector<CostlyMetafile> costlyMetafiles();

}  // namespace testing_support
