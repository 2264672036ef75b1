#pragma once

// Every record kind the players play, each with what playing it is charged
// by. A player's dispatch plays the kinds of its format's table and no
// other, so no kind is played without saying here what it costs; the tests
// make a costly file of every kind in every table.

#include <cstdint>
#include <span>

namespace imaging::metafile {

// What the budget (Budget.h) is charged for a record of a kind, through the
// cost model (Costs.h). Every record costs the walk's unit besides.
enum class Charge : std::uint8_t {
    // Changes nothing drawn here (colour management, mapper flags, flood
    // fills, hints): the unit is all it costs.
    Skipped,
    // Sets a value of fixed size (a colour, a mode, a mapping, the current
    // position, an object of fixed size in its slot), or reads its own
    // bytes once: the unit.
    Value,
    // Copies state that grows (a palette, a clip) when saved, restored or
    // selected: by the entries and rectangles copied.
    State,
    // Creates an object whose bitmap is decoded: by its pixels.
    Bitmap,
    // A figure drawn or added to the path: its points, curves by the points
    // they flatten into, and the rasteriser's fill or stroke.
    Figure,
    // Works on the path bracket's whole path (flatten, widen, fill, clip to
    // it): by the path's points, and what is drawn or clipped.
    Path,
    // Changes the clip: by the rectangles or edges combined and set.
    Clip,
    // Fills, frames or inverts a region: its rectangles and the pixels
    // covered.
    Region,
    // Draws text: the glyphs laid out, their pixels, and each font Qt
    // matches.
    Text,
    // Copies or fills a rectangle of pixels (a bitmap, a pattern, a
    // picture): the destination's pixels after clipping and the source's.
    Blit,
    // Shades rectangles or triangles: per shape and per pixel shaded.
    Gradient,
};

struct RecordKind {
    std::uint32_t type;  // the record type as the dispatch switches on it
    const char* name;
    Charge charge;
};

// Each format's table, and the kind of a type in it (nullptr for a type its
// player does not play). EMF records go by their iType, WMF records by the
// low byte of their function number, EMF+ records by their type without
// the record flag.
std::span<const RecordKind> emfRecordKinds();
const RecordKind* emfRecordKind(std::uint32_t type);
std::span<const RecordKind> wmfRecordKinds();
const RecordKind* wmfRecordKind(std::uint32_t type);
std::span<const RecordKind> emfPlusRecordKinds();
const RecordKind* emfPlusRecordKind(std::uint32_t type);

}  // namespace imaging::metafile
