/*
 * Plays a Windows metafile onto a QPainter by walking its record chain twice. The first walk, in
 * readWmf, settles the picture's frame and gathers an EMF that may be carried piecewise in comment
 * records; the second hands the records in file order to WmfPlayback, which turns them into
 * DeviceContext calls. A complete embedded EMF is tried first, and the records are played when
 * there is none or it does not play. Both walks run over a zero-padded copy of the file but stop
 * at its real size. Handlers test a record's size before libuemf or their own reads touch its
 * fields. Drawing state and objects live in the DeviceContext, so each record depends on those
 * before it, and the budget can end the second walk early.
 */
#include "imaging/metafile/WmfPlayer.h"

#include "imaging/core/ByteOrder.h"
#include "imaging/metafile/Costs.h"
#include "imaging/metafile/Dib.h"
#include "imaging/metafile/EmfPlayer.h"
#include "imaging/metafile/Geometry.h"
#include "imaging/metafile/RecordKinds.h"
#include "imaging/metafile/TextCodec.h"

#include <uwmf.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace imaging::metafile {

namespace {

constexpr std::uint16_t kMfComment = 0x000F;
// An MFCOMMENT that carries a piece of an EMF: the identifier, the comment
// type, the piece's size and the whole EMF's, then the piece itself.
constexpr std::uint32_t kEmbeddedEmfIdentifier = 0x43464D57;  // "WMFC"
constexpr std::uint32_t kEnhancedMetafileComment = 1;
// These offsets count from the start of the escape's data, not from the record. The two sizes are
// 32-bit values at 22 and 30, so the header ends at 34, where the piece begins; the fields in
// between are not read.
constexpr std::size_t kCommentTypeAt = 4;
constexpr std::size_t kChunkSizeAt = 22;
constexpr std::size_t kEmfSizeAt = 30;
constexpr std::size_t kChunkHeaderSize = 34;
// The escape function and byte count before an escape's data.
constexpr std::size_t kEscapeHeaderSize = U_SIZE_METARECORD + 4;
// No palette has been selected.
constexpr std::uint32_t kNoPalette = 0xFFFFFFFF;
// META_CREATEREGION's Region object as Windows writes it (libuemf's
// structure is two bytes shorter): nextInChain, ObjectType, ObjectCount
// (four bytes), RegionSize, ScanCount, MaxScan, BoundingRectangle.
constexpr std::size_t kRegionScanCountAt = 10;
// The rectangle is four 16-bit values, 8 bytes from 14 to 22, and the first scan follows straight
// after it.
constexpr std::size_t kRegionBoundsAt = 14;
constexpr std::size_t kRegionHeaderSize = 22;
// A scan: count, top, bottom, `count` edges, and the count again.
constexpr std::size_t kScanHeaderSize = 6;
// The repeated count is stepped over without being compared. A scan with two edges takes 6 + 4 + 2
// = 12 bytes.
constexpr std::size_t kScanTrailerSize = 2;
// A placeable header that gives no units per inch means twips.
constexpr double kDefaultUnitsPerInch = 1440;
// Zero bytes added behind the copy of the file so that libuemf's header reading stays in owned
// memory. They are not part of the file: the record walks are given the size without them.
constexpr std::size_t kSlackBytes = 256;

// A view of one record inside the padded copy. It owns nothing, so it must not outlive that
// buffer, and the offsets used with it count from the record's first byte.
struct Record {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t type;  // low byte of the function number
    // The const is cast away for libuemf's getters alone; nothing in the playback code writes
    // through the result.
    char* c() const { return const_cast<char*>(reinterpret_cast<const char*>(data)); }
    // Compares with what is left after the offset instead of adding the two, as a sum of large
    // values could wrap round and pass. With a size of 20, offset 18 leaves 2 bytes, so 4 bytes do
    // not fit.
    bool fits(std::uint64_t offset, std::uint64_t bytes) const { return offset <= size && bytes <= size - offset; }
    // Turns a pointer libuemf returned into an offset that fits() can test, so p must point into
    // the same buffer as data. One lying before the record becomes a huge value, which fits()
    // refuses.
    std::size_t offsetOf(const char* p) const { return std::size_t(reinterpret_cast<const std::uint8_t*>(p) - data); }
};

// The text records' lengths come before their strings and decide where the
// fields after them are: they must fit the record before libuemf is asked.
bool textOutFits(const Record& r)
{
    constexpr std::size_t stringAt = offsetof(U_WMRTEXTOUT, String);
    if (r.size < stringAt)
        return false;
    const std::int16_t length = le16s(r.data + offsetof(U_WMRTEXTOUT, Length));
    // The string is padded to an even length and followed by 4 bytes of position: a length of 5
    // needs 6 + 4 = 10 bytes. The sum is done in int, so the largest length, 32767, does not
    // overflow, and a negative length is refused before it is converted to unsigned.
    return length >= 0 && r.fits(stringAt, std::uint64_t((length + 1) & ~1) + 4);
}

bool extTextOutFits(const Record& r)
{
    if (r.size < U_SIZE_WMREXTTEXTOUT)
        return false;
    const std::int16_t length = le16s(r.data + offsetof(U_WMREXTTEXTOUT, Length));
    const std::uint16_t options = le16(r.data + offsetof(U_WMREXTTEXTOUT, Opts));
    // The rectangle is stored, ahead of the string, only when one of these two options is set;
    // without them the string starts 8 bytes earlier.
    const std::uint64_t rectBytes = (options & (U_ETO_OPAQUE | U_ETO_CLIPPED)) ? sizeof(U_RECT16) : 0;
    // The advances behind the string are optional and so are not required here; extTextOut tests
    // for them itself.
    return length >= 0 && r.fits(U_SIZE_WMREXTTEXTOUT + rectBytes, std::uint64_t(length));
}

GdiColour colour(const U_COLORREF& c) { return gdiColour(c.Red, c.Green, c.Blue, c.Reserved); }
// A POINTS stored at p: x, then y.
QPointF pointAt(const std::uint8_t* p) { return QPointF(le16s(p), le16s(p + 2)); }
QPointF point(const U_POINT16& p) { return QPointF(p.x, p.y); }
// Corners are kept as stored, so a box written right-to-left or bottom-up has a negative width or
// height. Code that needs an ordered box must normalise it.
QRectF box(const U_RECT16& r) { return QRectF(QPointF(r.left, r.top), QPointF(r.right, r.bottom)); }

// Walks the record chain; `visit` returns false to stop.
template <typename Visit>
void walkRecords(const std::uint8_t* base, std::size_t size, std::size_t offset, Visit&& visit)
{
    // The limit handed to libuemf is the end of the size passed in, which both callers give as the
    // file's own size without the slack.
    const char* limit = reinterpret_cast<const char*>(base + size);
    std::size_t count = 0;
    while (offset + U_SIZE_METARECORD <= size && count++ < kMaxRecords) {
        const char* at = reinterpret_cast<const char*>(base + offset);
        // A size smaller than the record header ends the walk. Going on with it could leave the
        // offset where it is, or land it inside the same header.
        const std::size_t recordSize = U_WMRRECSAFE_get(at, limit);
        if (recordSize < U_SIZE_METARECORD)
            return;
        const Record r{base + offset, recordSize, base[offset + offsetof(U_METARECORD, iType)]};
        // The end record stops the walk before it is visited, so visitors do not have to handle
        // it.
        if (r.type == U_WMR_EOF || !visit(r))
            return;
        offset += recordSize;
    }
}

// The EMF being put together: pieces are joined in file order, and `expected` is the whole size
// stated by the first of them. Once `broken` is set no further piece is taken, and readWmfImpl
// drops what was gathered.
struct EmfChunks {
    std::vector<std::uint8_t> data;
    std::uint32_t expected = 0;
    bool broken = false;
};

// META_ESCAPE MFCOMMENT records that carry an EMF in pieces.
void collectEmbeddedEmf(const Record& r, EmfChunks& chunks)
{
    if (r.size < kEscapeHeaderSize || chunks.broken)
        return;
    std::uint16_t escape = 0, length = 0;
    const char* payload = nullptr;
    if (!U_WMRESCAPE_get(r.c(), &escape, &length, &payload) || escape != kMfComment)
        return;
    const std::size_t at = r.offsetOf(payload);
    // Other programs' comments use the same escape, so one too short for the piece header is
    // passed over without marking the EMF broken.
    if (!r.fits(at, length) || length < kChunkHeaderSize)
        return;
    const std::uint8_t* p = r.data + at;
    if (le32(p) != kEmbeddedEmfIdentifier || le32(p + kCommentTypeAt) != kEnhancedMetafileComment)
        return;
    const std::uint32_t current = le32(p + kChunkSizeAt);
    const std::uint32_t total = le32(p + kEmfSizeAt);
    // The length is at least the header's 34 bytes here, so the subtraction cannot wrap: a length
    // of 100 leaves room for a piece of 66 bytes. The whole size is capped before any data is
    // stored.
    if (current > std::uint32_t(length) - kChunkHeaderSize || total > kMaxEmbeddedEmfBytes) {
        chunks.broken = true;
        return;
    }
    // An empty buffer stands for "no piece yet", so a piece of zero bytes leaves the next one free
    // to set the expected size again.
    if (chunks.data.empty())
        chunks.expected = total;
    // Every piece must state the same whole size, and together they may not exceed it. With a
    // total of 10000, pieces of 8000 and 2000 complete the EMF, and a further byte would break it.
    if (total != chunks.expected || chunks.data.size() + current > total) {
        chunks.broken = true;
        return;
    }
    chunks.data.insert(chunks.data.end(), p + kChunkHeaderSize, p + kChunkHeaderSize + current);
}

// What the drawing records touch: the frame of a WMF that says nothing
// about its size.
// The box around every point added; empty until two points differ.
class DrawnExtent {
public:
    void add(QPointF p)
    {
        // The first point sets all four sides. Starting from the zeros instead would pull the
        // origin into every box, even for a picture drawn far from it.
        if (!any_) {
            left_ = right_ = p.x();
            top_ = bottom_ = p.y();
            any_ = true;
            return;
        }
        left_ = std::min(left_, p.x());
        right_ = std::max(right_, p.x());
        top_ = std::min(top_, p.y());
        bottom_ = std::max(bottom_, p.y());
    }
    // One point, or points on a horizontal or vertical line, give a box without area, which
    // readWmfImpl does not take as a frame.
    QRectF box() const { return any_ ? QRectF(QPointF(left_, top_), QPointF(right_, bottom_)) : QRectF(); }

private:
    bool any_ = false;
    double left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
};

// Adds a drawing record's stored coordinates to the extent. They are taken as logical units just
// as written: mapping, clipping, pen width and the size of text are not applied, so the result is
// an estimate. A record that fails its size test or its getter adds nothing.
void extendByRecord(const Record& r, DrawnExtent& extent)
{
    auto add = [&](QPointF p) { extent.add(p); };
    auto addBox = [&](const U_RECT16& rc) {
        add(QPointF(rc.left, rc.top));
        add(QPointF(rc.right, rc.bottom));
    };
    // Blits name their destination's corner and its size.
    auto addArea = [&](const U_POINT16& at, const U_POINT16& size) {
        // Both corners go in as points, so a negative size, which mirrors a blit, still widens the
        // box the right way: a corner at 50 with a width of -20 covers 30 to 50.
        add(point(at));
        add(point(at) + QPointF(size.x, size.y));
    };
    auto addPoints = [&](std::size_t at, std::uint64_t n) {
        // The whole run must lie in the record, or none of its points count. The 64-bit count
        // keeps the multiplication from overflowing.
        if (r.fits(at, n * sizeof(U_POINT16)))
            for (std::uint64_t i = 0; i < n; ++i)
                add(pointAt(r.data + at + sizeof(U_POINT16) * i));
    };
    U_POINT16 pt{}, size{}, other{}, otherSize{};
    U_RECT16 rc{};
    std::uint32_t rop = 0;
    std::int16_t a = 0, b = 0;
    std::uint16_t u = 0, v = 0, w = 0;
    U_COLORREF colour{};
    U_BITMAP16 bitmap{};
    const char* data = nullptr;
    const std::int16_t* dx = nullptr;
    switch (r.type) {
    case U_WMR_LINETO:
    case U_WMR_MOVETO:
        // A move has the same layout as a line, so one getter reads both. Moves count because a
        // line's starting point appears nowhere else.
        if (r.size >= U_SIZE_WMRLINETO && U_WMRLINETO_get(r.c(), &pt))
            add(point(pt));
        return;
    case U_WMR_SETPIXEL:
        if (r.size >= U_SIZE_WMRSETPIXEL && U_WMRSETPIXEL_get(r.c(), &colour, &pt))
            add(point(pt));
        return;
    case U_WMR_RECTANGLE:
    case U_WMR_ELLIPSE:
        if (r.size >= U_SIZE_WMRRECTANGLE && U_WMRRECTANGLE_get(r.c(), &rc))
            addBox(rc);
        return;
    case U_WMR_ROUNDRECT:
        if (r.size >= U_SIZE_WMRROUNDRECT && U_WMRROUNDRECT_get(r.c(), &a, &b, &rc))
            addBox(rc);
        return;
    case U_WMR_ARC:
    case U_WMR_PIE:
    case U_WMR_CHORD:
        // All three share the layout of two points and the bounding box.
        if (r.size >= U_SIZE_WMRARC && U_WMRARC_get(r.c(), &pt, &other, &rc))
            addBox(rc);
        return;
    case U_WMR_POLYGON:
    case U_WMR_POLYLINE:
        if (r.size >= U_SIZE_WMRPOLYGON && U_WMRPOLYGON_get(r.c(), &u, &data))
            addPoints(r.offsetOf(data), u);
        return;
    case U_WMR_POLYPOLYGON: {
        const std::uint16_t* counts = nullptr;
        if (r.size < U_SIZE_WMRPOLYPOLYGON || !U_WMRPOLYPOLYGON_get(r.c(), &u, &counts, &data))
            return;
        const std::size_t countsAt = r.offsetOf(reinterpret_cast<const char*>(counts));
        std::uint64_t total = 0;
        // The polygons' points lie one after another without gaps, so the sum of the counts
        // describes a single run: counts of 3 and 4 give 7 points, or 28 bytes. Counts that lie
        // past the record's end are left out.
        for (std::uint16_t i = 0; i < u && r.fits(countsAt + 2 * std::size_t(i), 2); ++i)
            total += le16(r.data + countsAt + 2 * std::size_t(i));
        addPoints(r.offsetOf(data), total);
        return;
    }
    case U_WMR_TEXTOUT:
        // Only the reference point is known here, since no font is tracked during this walk.
        if (textOutFits(r) && U_WMRTEXTOUT_get(r.c(), &pt, &a, &data))
            add(point(pt));
        return;
    case U_WMR_EXTTEXTOUT:
        if (extTextOutFits(r) && U_WMREXTTEXTOUT_get(r.c(), &pt, &a, &u, &data, &dx, &rc)) {
            add(point(pt));
            if (u & (U_ETO_OPAQUE | U_ETO_CLIPPED))
                addBox(rc);
        }
        return;
    case U_WMR_PATBLT:
        if (r.size >= U_SIZE_WMRPATBLT && U_WMRPATBLT_get(r.c(), &pt, &size, &rop))
            addArea(pt, size);
        return;
    case U_WMR_BITBLT:
        // `other` is the position in the source bitmap, which says nothing about where the picture
        // is drawn.
        if (r.size >= U_SIZE_WMRBITBLT_NOPX && U_WMRBITBLT_get(r.c(), &pt, &size, &other, &rop, &bitmap, &data))
            addArea(pt, size);
        return;
    case U_WMR_STRETCHBLT:
        if (r.size >= U_SIZE_WMRSTRETCHBLT_NOPX &&
            U_WMRSTRETCHBLT_get(r.c(), &pt, &size, &other, &otherSize, &rop, &bitmap, &data))
            addArea(pt, size);
        return;
    case U_WMR_DIBBITBLT:
        if (r.size >= U_SIZE_WMRDIBBITBLT_NOPX && U_WMRDIBBITBLT_get(r.c(), &pt, &size, &other, &rop, &data))
            addArea(pt, size);
        return;
    case U_WMR_DIBSTRETCHBLT:
        if (r.size >= U_SIZE_WMRDIBSTRETCHBLT_NOPX &&
            U_WMRDIBSTRETCHBLT_get(r.c(), &pt, &size, &other, &otherSize, &rop, &data))
            addArea(pt, size);
        return;
    case U_WMR_STRETCHDIB:
        if (r.size >= U_SIZE_WMRSTRETCHDIB &&
            U_WMRSTRETCHDIB_get(r.c(), &pt, &size, &other, &otherSize, &u, &rop, &data))
            addArea(pt, size);
        return;
    case U_WMR_SETDIBTODEV:
        if (r.size >= U_SIZE_WMRSETDIBTODEV &&
            U_WMRSETDIBTODEV_get(r.c(), &pt, &size, &other, &u, &v, &w, &data))
            addArea(pt, size);
        return;
    default: return;
    }
}

// Plays one record at a time into the device context. One instance serves a whole play and must
// get the records in file order, because the members below and the context carry over from record
// to record.
class WmfPlayback {
public:
    explicit WmfPlayback(DeviceContext& dc) : dc_(dc) {}
    // Returns true on every path: a record that is malformed or of an unplayed kind is passed over
    // and the walk goes on. Stopping for the budget is left to playWmf.
    bool dispatch(const Record& r);

private:
    void polygon(const Record& r);  // Polygon, Polyline
    void polyPolygon(const Record& r);
    void textOut(const Record& r);
    void extTextOut(const Record& r);
    void dibPatternBrush(const Record& r);
    void createFont(const Record& r);
    void createRegion(const Record& r);
    void createPalette(const Record& r, bool setEntries);
    void dibBlt(const Record& r);
    void regionRecord(const Record& r);
    QImage dibAt(const Record& r, const char* dib, std::uint32_t usage);

    DeviceContext& dc_;
    // Pixels of all the bitmaps let through to decoding so far, held under kMaxTotalBitmapPixels
    // so that many bitmaps of allowed size cannot add up without bound.
    std::uint64_t bitmapPixels_ = 0;
    // The object number of the last palette selection. Records that set, animate or resize entries
    // carry no number of their own and work on this one. It is wider than the 16-bit numbers in
    // the file, so kNoPalette cannot equal a real one.
    std::uint32_t selectedPalette_ = kNoPalette;
};

QImage WmfPlayback::dibAt(const Record& r, const char* dib, std::uint32_t usage)
{
    if (!dib)
        return {};
    DibLocation where;
    where.infoOffset = r.offsetOf(dib);
    where.bitsFollowInfo = true;
    if (where.infoOffset >= r.size)
        return {};
    // The pixel count is taken before any decoding, so an oversized bitmap is refused before its
    // pixels are decoded.
    const std::uint64_t pixels = dibPixelCount(r.data, r.size, where);
    // The budget is asked last, so a bitmap refused by one of the pixel limits is not charged for.
    if (pixels == 0 || pixels > kMaxBitmapPixels || bitmapPixels_ + pixels > kMaxTotalBitmapPixels ||
        !dc_.budget().spend(sourceWork(double(pixels))))
        return {};
    bitmapPixels_ += pixels;
    // The context's current palette goes along because a DIB's colour table may hold palette
    // indices instead of colours, as `usage` tells. A palette selected after this record has no
    // effect on the image.
    return decodeDib(dc_.decoders(), r.data, r.size, where, usage, dc_.state().palette, DibAlpha::Ignore);
}

bool WmfPlayback::dispatch(const Record& r)
{
    // Pending blits are flushed before the record takes effect, so later drawing does not end up
    // beneath them. This comes ahead of the table lookup, so kinds that are not played flush as
    // well. A kind added to this list must neither draw outside the pending blits nor change what
    // they depend on.
    switch (r.type) {
    case U_WMR_DIBBITBLT: case U_WMR_DIBSTRETCHBLT: case U_WMR_STRETCHDIB: case U_WMR_SELECTOBJECT:
    case U_WMR_DELETEOBJECT: case U_WMR_CREATEPENINDIRECT: case U_WMR_CREATEBRUSHINDIRECT:
    case U_WMR_DIBCREATEPATTERNBRUSH: case U_WMR_CREATEFONTINDIRECT: case U_WMR_SETBKCOLOR:
    case U_WMR_SETTEXTCOLOR: case U_WMR_SETBKMODE: case U_WMR_SETSTRETCHBLTMODE:
        break;  // these leave a sprite's blits pending
    default: dc_.flushPendingBlits(); break;
    }
    // Only the kinds of the table (RecordKinds.h) are played.
    const RecordKind* kind = wmfRecordKind(r.type);
    if (!kind) {
        dc_.budget().passedOver().notPlayed(RecordFormat::Wmf, r.type, nullptr);
        return true;
    }
    dc_.budget().passedOver().played(RecordFormat::Wmf, r.type, kind);
    // Scratch values for the cases below, zeroed for each record. The cases share one pattern:
    // test the size, let libuemf read the fields, and act only if both succeed, so a short record
    // leaves the context as it was.
    U_POINT16 a{}, b{};
    U_RECT16 rc{};
    U_COLORREF colourRef{};
    std::uint16_t mode = 0;
    switch (r.type) {
    case U_WMR_SETBKCOLOR:
        if (r.size >= U_SIZE_WMRSETBKCOLOR && U_WMRSETBKCOLOR_get(r.c(), &colourRef))
            dc_.setBkColor(dc_.resolve(colour(colourRef)));
        return true;
    case U_WMR_SETTEXTCOLOR:
        if (r.size >= U_SIZE_WMRSETTEXTCOLOR && U_WMRSETTEXTCOLOR_get(r.c(), &colourRef))
            dc_.setTextColor(dc_.resolve(colour(colourRef)));
        return true;
    case U_WMR_SETBKMODE:
        if (r.size >= U_SIZE_WMRSETBKMODE && U_WMRSETBKMODE_get(r.c(), &mode))
            dc_.setBkMode(mode);
        return true;
    case U_WMR_SETMAPMODE:
        if (r.size >= U_SIZE_WMRSETMAPMODE && U_WMRSETMAPMODE_get(r.c(), &mode))
            dc_.setMapMode(mode);
        return true;
    case U_WMR_SETROP2:
        if (r.size >= U_SIZE_WMRSETROP2 && U_WMRSETROP2_get(r.c(), &mode))
            dc_.setRop2(mode);
        return true;
    case U_WMR_SETSTRETCHBLTMODE:
        if (r.size >= U_SIZE_WMRSETSTRETCHBLTMODE && U_WMRSETSTRETCHBLTMODE_get(r.c(), &mode))
            dc_.setStretchBltMode(mode);
        return true;
    case U_WMR_SETPOLYFILLMODE:
        if (r.size >= U_SIZE_WMRSETPOLYFILLMODE && U_WMRSETPOLYFILLMODE_get(r.c(), &mode))
            dc_.setPolyFillMode(mode);
        return true;
    case U_WMR_SETTEXTALIGN:
        if (r.size >= U_SIZE_WMRSETTEXTALIGN && U_WMRSETTEXTALIGN_get(r.c(), &mode))
            dc_.setTextAlign(mode);
        return true;
    case U_WMR_SETTEXTCHAREXTRA:
        // The getter yields an unsigned value, but the spacing is signed: 0xFFFE means -2, which
        // draws the characters closer together.
        if (r.size >= U_SIZE_WMRSETTEXTCHAREXTRA && U_WMRSETTEXTCHAREXTRA_get(r.c(), &mode))
            dc_.setCharExtra(std::int16_t(mode));
        return true;
    case U_WMR_SETWINDOWORG:
        if (r.size >= U_SIZE_WMRSETWINDOWORG && U_WMRSETWINDOWORG_get(r.c(), &a))
            dc_.setWindowOrg(point(a));
        return true;
    case U_WMR_SETWINDOWEXT:
        if (r.size >= U_SIZE_WMRSETWINDOWEXT && U_WMRSETWINDOWEXT_get(r.c(), &a))
            dc_.setWindowExt(QSizeF(a.x, a.y));
        return true;
    case U_WMR_SETVIEWPORTORG:
        if (r.size >= U_SIZE_WMRSETVIEWPORTORG && U_WMRSETVIEWPORTORG_get(r.c(), &a))
            dc_.setViewportOrg(point(a));
        return true;
    case U_WMR_SETVIEWPORTEXT:
        if (r.size >= U_SIZE_WMRSETVIEWPORTEXT && U_WMRSETVIEWPORTEXT_get(r.c(), &a))
            dc_.setViewportExt(QSizeF(a.x, a.y));
        return true;
    case U_WMR_OFFSETWINDOWORG:
        if (r.size >= U_SIZE_WMROFFSETWINDOWORG && U_WMROFFSETWINDOWORG_get(r.c(), &a))
            dc_.offsetWindowOrg(point(a));
        return true;
    case U_WMR_OFFSETVIEWPORTORG:
        if (r.size >= U_SIZE_WMROFFSETVIEWPORTORG && U_WMROFFSETVIEWPORTORG_get(r.c(), &a))
            dc_.offsetViewportOrg(point(a));
        return true;
    // The scale records store yDenom, yNum, xDenom, xNum; they are read in
    // that order once libuemf has checked the size.
    case U_WMR_SCALEWINDOWEXT:
        // `a` and `b` are there for the getter's sake; the values used are read from the record by
        // field. The arguments go numerator before denominator, x before y, so 1, 2, 1, 1 asks for
        // half the width and the same height.
        if (r.size >= U_SIZE_WMRSCALEWINDOWEXT && U_WMRSCALEWINDOWEXT_get(r.c(), &a, &b))
            dc_.scaleWindowExt(le16s(r.data + offsetof(U_WMRSCALEWINDOWEXT, xNum)),
                               le16s(r.data + offsetof(U_WMRSCALEWINDOWEXT, xDenom)),
                               le16s(r.data + offsetof(U_WMRSCALEWINDOWEXT, yNum)),
                               le16s(r.data + offsetof(U_WMRSCALEWINDOWEXT, yDenom)));
        return true;
    case U_WMR_SCALEVIEWPORTEXT:
        if (r.size >= U_SIZE_WMRSCALEVIEWPORTEXT && U_WMRSCALEVIEWPORTEXT_get(r.c(), &a, &b))
            dc_.scaleViewportExt(le16s(r.data + offsetof(U_WMRSCALEVIEWPORTEXT, xNum)),
                                 le16s(r.data + offsetof(U_WMRSCALEVIEWPORTEXT, xDenom)),
                                 le16s(r.data + offsetof(U_WMRSCALEVIEWPORTEXT, yNum)),
                                 le16s(r.data + offsetof(U_WMRSCALEVIEWPORTEXT, yDenom)));
        return true;
    case U_WMR_LINETO:
        if (r.size >= U_SIZE_WMRLINETO && U_WMRLINETO_get(r.c(), &a))
            dc_.lineTo(point(a));
        return true;
    case U_WMR_MOVETO:
        if (r.size >= U_SIZE_WMRMOVETO && U_WMRMOVETO_get(r.c(), &a))
            dc_.moveTo(point(a));
        return true;
    case U_WMR_EXCLUDECLIPRECT:
        if (r.size >= U_SIZE_WMREXCLUDECLIPRECT && U_WMREXCLUDECLIPRECT_get(r.c(), &rc))
            dc_.excludeClipRect(box(rc));
        return true;
    case U_WMR_INTERSECTCLIPRECT:
        if (r.size >= U_SIZE_WMRINTERSECTCLIPRECT && U_WMRINTERSECTCLIPRECT_get(r.c(), &rc))
            dc_.intersectClipRect(box(rc));
        return true;
    case U_WMR_OFFSETCLIPRGN:
        if (r.size >= U_SIZE_WMROFFSETCLIPRGN && U_WMROFFSETCLIPRGN_get(r.c(), &a))
            dc_.offsetClip(point(a));
        return true;
    case U_WMR_ARC:
        // Arc, pie and chord share this layout and differ in how the curve is closed: not at all,
        // through the centre, or by a straight line between its ends.
        if (r.size >= U_SIZE_WMRARC && U_WMRARC_get(r.c(), &a, &b, &rc))
            dc_.arc(box(rc), point(a), point(b), ArcKind::Arc);
        return true;
    case U_WMR_PIE:
        if (r.size >= U_SIZE_WMRPIE && U_WMRPIE_get(r.c(), &a, &b, &rc))
            dc_.arc(box(rc), point(a), point(b), ArcKind::Pie);
        return true;
    case U_WMR_CHORD:
        if (r.size >= U_SIZE_WMRCHORD && U_WMRCHORD_get(r.c(), &a, &b, &rc))
            dc_.arc(box(rc), point(a), point(b), ArcKind::Chord);
        return true;
    case U_WMR_ELLIPSE:
        if (r.size >= U_SIZE_WMRELLIPSE && U_WMRELLIPSE_get(r.c(), &rc))
            dc_.ellipse(box(rc));
        return true;
    case U_WMR_RECTANGLE:
        if (r.size >= U_SIZE_WMRRECTANGLE && U_WMRRECTANGLE_get(r.c(), &rc))
            dc_.rectangle(box(rc));
        return true;
    case U_WMR_ROUNDRECT: {
        // Height comes before width in the record.
        std::int16_t first = 0, second = 0;
        if (r.size >= U_SIZE_WMRROUNDRECT && U_WMRROUNDRECT_get(r.c(), &first, &second, &rc))
            dc_.roundRect(box(rc), QSizeF(le16s(r.data + offsetof(U_WMRROUNDRECT, Width)),
                                          le16s(r.data + offsetof(U_WMRROUNDRECT, Height))));
        return true;
    }
    case U_WMR_SETPIXEL:
        if (r.size >= U_SIZE_WMRSETPIXEL && U_WMRSETPIXEL_get(r.c(), &colourRef, &a))
            dc_.setPixel(point(a), dc_.resolve(colour(colourRef)));
        return true;
    case U_WMR_PATBLT: {
        std::uint32_t rop = 0;
        // `a` is the corner and `b` the size. The null image and empty source rectangle tell
        // stretchBlt that the operation has no source bitmap.
        if (r.size >= U_SIZE_WMRPATBLT && U_WMRPATBLT_get(r.c(), &a, &b, &rop))
            dc_.stretchBlt(QRectF(point(a), QSizeF(b.x, b.y)), QImage(), QRectF(), rop);
        return true;
    }
    case U_WMR_POLYGON:
    case U_WMR_POLYLINE: polygon(r); return true;
    case U_WMR_POLYPOLYGON: polyPolygon(r); return true;
    case U_WMR_SAVEDC: dc_.saveDC(); return true;
    case U_WMR_RESTOREDC: {
        // Signed, as GDI counts a negative number back from the latest save: -1 restores the most
        // recent one.
        std::int16_t which = 0;
        if (r.size >= U_SIZE_WMRRESTOREDC && U_WMRRESTOREDC_get(r.c(), &which))
            dc_.restoreDC(which);
        return true;
    }
    case U_WMR_SELECTOBJECT:
        // `mode` holds an object number here. WMF objects have no names: a create record takes a
        // free slot, and later records refer to the object by that slot's number.
        if (r.size >= U_SIZE_WMRSELECTOBJECT && U_WMRSELECTOBJECT_get(r.c(), &mode))
            dc_.selectObject(mode);
        return true;
    case U_WMR_SELECTPALETTE:
        if (r.size >= U_SIZE_WMRSELECTPALETTE && U_WMRSELECTPALETTE_get(r.c(), &mode)) {
            // Remembered besides being selected, because the records that change palette entries
            // do not say which palette they mean.
            selectedPalette_ = mode;
            dc_.selectObject(mode);
        }
        return true;
    case U_WMR_DELETEOBJECT:
        // The slot becomes free for a later create record to take, which is how files reuse object
        // numbers.
        if (r.size >= U_SIZE_WMRDELETEOBJECT && U_WMRDELETEOBJECT_get(r.c(), &mode))
            dc_.objects().remove(mode);
        return true;
    case U_WMR_CREATEPENINDIRECT: {
        U_PEN pen{};
        if (r.size < U_SIZE_WMRCREATEPENINDIRECT || !U_WMRCREATEPENINDIRECT_get(r.c(), &pen)) {
            // A create record that cannot be read still has to take a slot. If a failed pen left
            // slot 0 empty, the brush after it would move from 1 to 0, and later selections would
            // pick the wrong objects.
            dc_.objects().putInFreeSlot(GdiUnreadable{});
            return true;
        }
        // The width is stored as a point, of which GDI uses the x part alone.
        dc_.objects().putInFreeSlot(createdPen(pen.Style, std::int16_t(pen.Widthw[0]), colour(pen.Color)));
        return true;
    }
    case U_WMR_CREATEBRUSHINDIRECT: {
        const char* data = nullptr;
        if (r.size < U_SIZE_WMRCREATEBRUSHINDIRECT || !U_WMRCREATEBRUSHINDIRECT_get(r.c(), &data) ||
            !r.fits(r.offsetOf(data), sizeof(U_WLOGBRUSH))) {
            dc_.objects().putInFreeSlot(GdiUnreadable{});
            return true;
        }
        // The getter gives a pointer into the record, so the fields are read through byte-wise
        // helpers that need neither alignment nor a particular byte order of the machine.
        const std::size_t at = r.offsetOf(data);
        const std::uint8_t* lb = r.data + at;
        const std::uint8_t* ref = lb + offsetof(U_WLOGBRUSH, Color);
        const GdiColour c = gdiColour(ref[0], ref[1], ref[2], ref[offsetof(U_COLORREF, Reserved)]);
        dc_.objects().putInFreeSlot(
            createdBrush(le16(lb + offsetof(U_WLOGBRUSH, Style)), c, le16(lb + offsetof(U_WLOGBRUSH, Hatch))));
        return true;
    }
    case U_WMR_DIBCREATEPATTERNBRUSH: dibPatternBrush(r); return true;
    case U_WMR_CREATEPATTERNBRUSH: {
        // A device-dependent bitmap brush; shown as a mid grey.
        GdiBrush brush;
        brush.color = missingPatternColour();
        dc_.objects().putInFreeSlot(brush);
        return true;
    }
    case U_WMR_CREATEFONTINDIRECT: createFont(r); return true;
    case U_WMR_CREATEREGION: createRegion(r); return true;
    case U_WMR_CREATEPALETTE: createPalette(r, false); return true;
    // Both change entries of the selected palette. They create no object, so they must not take a
    // slot.
    case U_WMR_SETPALENTRIES:
    case U_WMR_ANIMATEPALETTE: createPalette(r, true); return true;
    // The cost is capped at kMaxPaletteEntries, so a record asking for more is not charged for the
    // excess. The budget is asked after the other tests, so a resize without a selected palette
    // costs nothing here.
    case U_WMR_RESIZEPALETTE:
        // The entries a resize may make or drop.
        if (r.size >= U_SIZE_WMRRESIZEPALETTE && U_WMRRESIZEPALETTE_get(r.c(), &mode) &&
            selectedPalette_ != kNoPalette &&
            dc_.budget().spend(stateWork(double(std::min<std::size_t>(mode, kMaxPaletteEntries)))))
            dc_.objects().resizePalette(selectedPalette_, mode);
        return true;
    case U_WMR_FILLREGION:
    case U_WMR_FRAMEREGION:
    case U_WMR_INVERTREGION:
    case U_WMR_PAINTREGION:
    case U_WMR_SELECTCLIPREGION: regionRecord(r); return true;
    case U_WMR_TEXTOUT: textOut(r); return true;
    case U_WMR_EXTTEXTOUT: extTextOut(r); return true;
    case U_WMR_DIBBITBLT:
    case U_WMR_DIBSTRETCHBLT:
    case U_WMR_STRETCHDIB:
    case U_WMR_SETDIBTODEV:
    case U_WMR_BITBLT:
    case U_WMR_STRETCHBLT: dibBlt(r); return true;
    default:
        // Escapes, flood fills, mapper flags, stretch modes, justification
        // and the undocumented numbers are skipped.
        return true;
    }
}

// Handles both polygons and polylines, which share one layout of a count followed by points.
void WmfPlayback::polygon(const Record& r)
{
    std::uint16_t n = 0;
    const char* data = nullptr;
    if (r.size < U_SIZE_WMRPOLYGON || !U_WMRPOLYGON_get(r.c(), &n, &data))
        return;
    const std::size_t at = r.offsetOf(data);
    // Tested before memory is reserved, so the count is bounded by the record's own size. A figure
    // that runs past the record is dropped whole.
    if (!r.fits(at, std::uint64_t(n) * sizeof(U_POINT16)))
        return;
    QPolygonF points;
    points.reserve(n);
    for (std::uint16_t i = 0; i < n; ++i)
        points.push_back(pointAt(r.data + at + sizeof(U_POINT16) * i));
    if (r.type == U_WMR_POLYGON)
        dc_.polygon(points);
    else
        dc_.polyline(points);
}

void WmfPlayback::polyPolygon(const Record& r)
{
    std::uint16_t polys = 0;
    const std::uint16_t* counts = nullptr;
    const char* data = nullptr;
    if (r.size < U_SIZE_WMRPOLYPOLYGON || !U_WMRPOLYPOLYGON_get(r.c(), &polys, &counts, &data))
        return;
    const std::size_t countsAt = r.offsetOf(reinterpret_cast<const char*>(counts));
    // All the counts must lie in the record, since the loop below reads them without a further
    // test.
    if (!r.fits(countsAt, std::uint64_t(polys) * 2))
        return;
    std::size_t at = r.offsetOf(data);
    std::vector<QPolygonF> polygons;
    for (std::uint16_t i = 0; i < polys; ++i) {
        const std::uint16_t n = le16(r.data + countsAt + 2 * i);
        // A polygon that runs past the record ends the list, but those already read are still
        // drawn. The inner loop moves `at` along, so after three points it stands 12 bytes further
        // on, at the next polygon's first point.
        if (!r.fits(at, std::uint64_t(n) * sizeof(U_POINT16)))
            break;
        QPolygonF points;
        points.reserve(n);
        for (std::uint16_t k = 0; k < n; ++k, at += sizeof(U_POINT16))
            points.push_back(pointAt(r.data + at));
        polygons.push_back(std::move(points));
    }
    dc_.polyPolygon(polygons);
}

void WmfPlayback::dibPatternBrush(const Record& r)
{
    std::uint16_t style = 0, usage = 0;
    const char* bm16 = nullptr;
    const char* dib = nullptr;
    if (r.size < U_SIZE_WMRDIBCREATEPATTERNBRUSH ||
        !U_WMRDIBCREATEPATTERNBRUSH_get(r.c(), &style, &usage, &bm16, &dib)) {
        dc_.objects().putInFreeSlot(GdiUnreadable{});
        return;
    }
    GdiBrush brush;
    brush.style = U_BS_DIBPATTERNPT;
    brush.pattern = dibAt(r, dib, usage);
    if (brush.pattern.isNull())
        brush.color = missingPatternColour();
    dc_.objects().putInFreeSlot(brush);
}

void WmfPlayback::textOut(const Record& r)
{
    if (!textOutFits(r))
        return;
    constexpr std::size_t stringAt = offsetof(U_WMRTEXTOUT, String);
    const std::int16_t length = le16s(r.data + offsetof(U_WMRTEXTOUT, Length));
    U_POINT16 at{};
    std::int16_t n = 0;
    const char* text = nullptr;
    if (!U_WMRTEXTOUT_get(r.c(), &at, &n, &text))
        return;
    // The position follows the string as y, then x.
    const std::size_t positionAt = stringAt + std::size_t((length + 1) & ~1);
    TextRun run;
    // Read directly from the record instead of from the getter's `at`. For a length of 5 the
    // string takes 6 bytes, so y is 6 bytes after its start and x is 8.
    run.reference = QPointF(le16s(r.data + positionAt + 2), le16s(r.data + positionAt));
    // Long text is cut for drawing only; the position above is found from the full stored length.
    const std::size_t count = std::min<std::size_t>(std::size_t(length), kMaxTextChars);
    // The bytes are decoded in the character set of the font selected at this moment, so the
    // select record must have been played before the text.
    run.text = decodeAnsi(reinterpret_cast<const std::uint8_t*>(text), count, dc_.state().font.charset);
    dc_.textOut(run);
}

void WmfPlayback::extTextOut(const Record& r)
{
    if (!extTextOutFits(r))
        return;
    const std::int16_t length = le16s(r.data + offsetof(U_WMREXTTEXTOUT, Length));
    const std::uint16_t options = le16(r.data + offsetof(U_WMREXTTEXTOUT, Opts));
    const std::uint64_t rectBytes = (options & (U_ETO_OPAQUE | U_ETO_CLIPPED)) ? sizeof(U_RECT16) : 0;
    const std::uint64_t stringAt = U_SIZE_WMREXTTEXTOUT + rectBytes;
    U_POINT16 at{};
    std::int16_t n = 0;
    std::uint16_t opts = 0;
    const char* text = nullptr;
    const std::int16_t* dx = nullptr;
    U_RECT16 rect{};
    if (!U_WMREXTTEXTOUT_get(r.c(), &at, &n, &opts, &text, &dx, &rect))
        return;
    TextRun run;
    run.reference = point(at);
    run.options = options;
    // The rectangle is taken over only when the options say that one is stored.
    if (rectBytes)
        run.rect = box(rect);
    const std::size_t count = std::min<std::size_t>(std::size_t(length), kMaxTextChars);
    std::vector<double> byteAdvances;
    // The advances start at the next even offset after the string: a length of 5 gives 2 * (6 / 2)
    // = 6, and a length of 4 gives 2 * (5 / 2) = 4, with the division rounding down.
    const std::uint64_t dxAt = stringAt + 2 * ((std::uint64_t(length) + 1) / 2);
    // The array is used only if it has an advance for every stored byte; a cut-off one is ignored
    // as a whole. When the text is shortened, just the advances of the bytes kept are read, so
    // both stay the same length.
    if (dx && r.fits(dxAt, std::uint64_t(length) * 2))
        for (std::size_t i = 0; i < count; ++i)
            byteAdvances.push_back(le16s(r.data + dxAt + 2 * i));
    run.text = decodeAnsiWithAdvances(reinterpret_cast<const std::uint8_t*>(text), count, dc_.state().font.charset,
                                      byteAdvances, run.dx);
    dc_.textOut(run);
}

void WmfPlayback::createFont(const Record& r)
{
    const char* data = nullptr;
    if (r.size < U_SIZE_WMRCREATEFONTINDIRECT || !U_WMRCREATEFONTINDIRECT_get(r.c(), &data) ||
        !r.fits(r.offsetOf(data), U_SIZE_FONT_CORE)) {
        dc_.objects().putInFreeSlot(GdiUnreadable{});
        return;
    }
    const std::size_t at = r.offsetOf(data);
    const std::uint8_t* f = r.data + at;
    GdiFont font;
    // Read as signed because GDI gives the sign a meaning: a positive height is that of the
    // character cell, a negative one that of the characters themselves.
    font.height = le16s(f + offsetof(U_FONT, Height));
    font.width = le16s(f + offsetof(U_FONT, Width));
    font.escapement = le16s(f + offsetof(U_FONT, Escapement));
    font.weight = le16s(f + offsetof(U_FONT, Weight));
    font.italic = f[offsetof(U_FONT, Italic)] != 0;
    font.underline = f[offsetof(U_FONT, Underline)] != 0;
    font.strikeOut = f[offsetof(U_FONT, StrikeOut)] != 0;
    font.charset = f[offsetof(U_FONT, CharSet)];
    font.pitchAndFamily = f[offsetof(U_FONT, PitchAndFamily)];
    std::size_t n = 0;
    // The name ends at a zero byte, at U_LF_FACESIZE bytes or at the record's end, whichever comes
    // first, so a name without a terminator is fine.
    while (n < U_LF_FACESIZE && at + U_SIZE_FONT_CORE + n < r.size && f[U_SIZE_FONT_CORE + n])
        ++n;
    // A symbol font's face name is ordinary text, not glyph codes.
    font.face = decodeAnsi(f + U_SIZE_FONT_CORE, n, font.charset == U_SYMBOL_CHARSET ? U_ANSI_CHARSET : font.charset)
                    .trimmed();
    // Some writers leave control characters after the name.
    while (!font.face.isEmpty() && font.face.back().unicode() < 0x20)
        font.face.chop(1);
    dc_.objects().putInFreeSlot(font);
}

void WmfPlayback::createRegion(const Record& r)
{
    const char* data = nullptr;
    if (r.size < U_SIZE_WMRCREATEREGION || !U_WMRCREATEREGION_get(r.c(), &data) ||
        !r.fits(r.offsetOf(data), kRegionHeaderSize)) {
        dc_.objects().putInFreeSlot(GdiUnreadable{});
        return;
    }
    std::size_t at = r.offsetOf(data);
    const std::uint8_t* h = r.data + at;
    // Signed, so a negative count skips the loop and is treated like zero further down.
    const std::int16_t scans = le16s(h + kRegionScanCountAt);
    GdiRegion region;
    region.logical = true;
    const std::uint8_t* b = h + kRegionBoundsAt;
    const QRectF bounds(QPointF(le16s(b + offsetof(U_RECT16, left)), le16s(b + offsetof(U_RECT16, top))),
                        QPointF(le16s(b + offsetof(U_RECT16, right)), le16s(b + offsetof(U_RECT16, bottom))));
    at += kRegionHeaderSize;
    // A scan that does not fit ends the loop, and the region keeps the rectangles read up to
    // there. The limit on rectangles is tested before each scan.
    for (std::int16_t s = 0; s < scans && region.rects.size() < kMaxRegionRects; ++s) {
        if (!r.fits(at, kScanHeaderSize))
            break;
        const std::uint8_t* scan = r.data + at;
        const std::uint16_t count = le16(scan + offsetof(U_SCAN, count));
        const double top = le16s(scan + offsetof(U_SCAN, top)), bottom = le16s(scan + offsetof(U_SCAN, bottom));
        const std::size_t edgesBytes = std::size_t(count) * 2;
        if (!r.fits(at + kScanHeaderSize, edgesBytes + kScanTrailerSize))
            break;
        // Left and right edges in pairs.
        const std::uint8_t* edges = scan + kScanHeaderSize;
        // Edges 10, 20, 30, 40 between top 5 and bottom 8 give two rectangles, 10 to 20 and 30 to
        // 40. With an odd count the last edge has no partner and is left out.
        for (std::uint16_t k = 0; k + 1 < count; k += 2)
            region.rects.emplace_back(QPointF(le16s(edges + 2 * k), top), QPointF(le16s(edges + 2 * k + 2), bottom));
        at += kScanHeaderSize + edgesBytes + kScanTrailerSize;
    }
    // The bounding box stands in only when the record states no scans. A region whose scans are
    // cut off or empty is not widened to its bounds.
    if (scans <= 0 && !bounds.normalized().isEmpty())
        region.rects.push_back(bounds);
    dc_.objects().putInFreeSlot(region);
}

// Reads a palette's entries either into a new object or, with `setEntries`, into the selected
// palette. Only the first form takes an object slot, so only there does a failed read leave a
// placeholder.
void WmfPlayback::createPalette(const Record& r, bool setEntries)
{
    U_PALETTE palette{};
    const char* entries = nullptr;
    if (r.size < U_SIZE_WMRCREATEPALETTE || !U_WMRCREATEPALETTE_get(r.c(), &palette, &entries)) {
        if (!setEntries)
            dc_.objects().putInFreeSlot(GdiUnreadable{});
        return;
    }
    const std::size_t at = r.offsetOf(entries);
    std::vector<QColor> colours;
    // Entries are read as far as the record goes; a stated count that is too large yields a
    // shorter palette.
    for (std::uint32_t i = 0; i < palette.NumEntries && r.fits(at + 4 * std::uint64_t(i), 4); ++i) {
        const std::uint8_t* e = r.data + at + 4 * i;
        // An entry is stored as flags, blue, green, red: the bytes 0, 16, 32, 255 give a colour
        // with red 255, green 32 and blue 16. The flags are ignored.
        colours.emplace_back(e[3], e[2], e[1]);
    }
    if (setEntries) {
        // `Start` is the index of the first entry to replace. The new-object form below does not
        // use it.
        if (selectedPalette_ != kNoPalette)
            dc_.objects().setPaletteEntries(selectedPalette_, palette.Start, colours);
        return;
    }
    dc_.objects().putInFreeSlot(GdiPalette{colours});
}

void WmfPlayback::regionRecord(const Record& r)
{
    std::uint16_t region = 0, brush = 0;
    std::int16_t height = 0, width = 0;
    switch (r.type) {
    case U_WMR_FILLREGION:
        // A number whose slot holds no region or no brush gives a null pointer, and the record
        // then draws nothing.
        if (r.size >= U_SIZE_WMRFILLREGION && U_WMRFILLREGION_get(r.c(), &region, &brush))
            if (const GdiRegion* g = dc_.objects().region(region))
                if (const GdiBrush* b = dc_.objects().brush(brush))
                    dc_.fillRegion(*g, *b);
        return;
    case U_WMR_FRAMEREGION:
        // The record gives the height before the width, while QSizeF takes the width first.
        if (r.size >= U_SIZE_WMRFRAMEREGION && U_WMRFRAMEREGION_get(r.c(), &region, &brush, &height, &width))
            if (const GdiRegion* g = dc_.objects().region(region))
                if (const GdiBrush* b = dc_.objects().brush(brush))
                    dc_.frameRegion(*g, *b, QSizeF(width, height));
        return;
    case U_WMR_INVERTREGION:
        if (r.size >= U_SIZE_WMRINVERTREGION && U_WMRINVERTREGION_get(r.c(), &region))
            if (const GdiRegion* g = dc_.objects().region(region))
                dc_.invertRegion(*g);
        return;
    case U_WMR_PAINTREGION:
        if (r.size >= U_SIZE_WMRPAINTREGION && U_WMRPAINTREGION_get(r.c(), &region))
            if (const GdiRegion* g = dc_.objects().region(region))
                dc_.paintRegion(*g);
        return;
    case U_WMR_SELECTCLIPREGION:
        if (r.size >= U_SIZE_WMRSELECTCLIPREGION && U_WMRSELECTCLIPREGION_get(r.c(), &region))
            dc_.selectClipRegionObject(region);
        return;
    default: return;
    }
}

// Brings the bitmap records to one form (a destination, a source rectangle, an image and a raster
// operation) and hands that to stretchBlt.
void WmfPlayback::dibBlt(const Record& r)
{
    U_POINT16 dst{}, dstSize{}, src{}, srcSize{};
    std::uint32_t rop = U_SRCCOPY;
    const char* dib = nullptr;
    // The default serves the two DIB blit records, which have no usage field; the other two DIB
    // records overwrite it.
    std::uint16_t usage = U_DIB_RGB_COLORS;
    bool bottomUpSource = false;
    switch (r.type) {
    case U_WMR_DIBBITBLT:
        if (r.size < U_SIZE_WMRDIBBITBLT_NOPX || !U_WMRDIBBITBLT_get(r.c(), &dst, &dstSize, &src, &rop, &dib))
            return;
        // This record does not scale, so it stores one size that serves for both source and
        // destination.
        srcSize = dstSize;
        break;
    case U_WMR_DIBSTRETCHBLT:
        if (r.size < U_SIZE_WMRDIBSTRETCHBLT_NOPX ||
            !U_WMRDIBSTRETCHBLT_get(r.c(), &dst, &dstSize, &src, &srcSize, &rop, &dib))
            return;
        break;
    case U_WMR_STRETCHDIB:
        if (r.size < U_SIZE_WMRSTRETCHDIB ||
            !U_WMRSTRETCHDIB_get(r.c(), &dst, &dstSize, &src, &srcSize, &usage, &rop, &dib))
            return;
        // In this record and the next, the source's y counts from the lower edge when the DIB is
        // stored bottom-up, so the rectangle is turned over below.
        bottomUpSource = true;
        break;
    case U_WMR_SETDIBTODEV: {
        std::uint16_t scans = 0, start = 0;
        if (r.size < U_SIZE_WMRSETDIBTODEV ||
            !U_WMRSETDIBTODEV_get(r.c(), &dst, &dstSize, &src, &usage, &scans, &start, &dib))
            return;
        srcSize = dstSize;
        bottomUpSource = true;
        break;
    }
    case U_WMR_BITBLT:
    case U_WMR_STRETCHBLT: {
        // Only the forms without a device-dependent bitmap: pattern
        // operations over a rectangle.
        U_BITMAP16 bm{};
        const char* px = nullptr;
        const bool ok = r.type == U_WMR_BITBLT
                            ? r.size >= U_SIZE_WMRBITBLT_NOPX &&
                                  U_WMRBITBLT_get(r.c(), &dst, &dstSize, &src, &rop, &bm, &px)
                            : r.size >= U_SIZE_WMRSTRETCHBLT_NOPX &&
                                  U_WMRSTRETCHBLT_get(r.c(), &dst, &dstSize, &src, &srcSize, &rop, &bm, &px);
        // A record that carries a device-dependent bitmap draws nothing.
        if (ok && !px)
            dc_.stretchBlt(QRectF(point(dst), QSizeF(dstSize.x, dstSize.y)), QImage(), QRectF(), rop);
        return;
    }
    default: return;
    }
    const QRectF dest(point(dst), QSizeF(dstSize.x, dstSize.y));
    // Without a DIB the raster operation works on the brush and the destination alone, as in a
    // pattern blit.
    if (!dib) {
        dc_.stretchBlt(dest, QImage(), QRectF(), rop);
        return;
    }
    const QImage image = dibAt(r, dib, usage);
    QRectF source(point(src), QSizeF(srcSize.x, srcSize.y));
    // The flip needs the image's height, so it is skipped when nothing was decoded.
    if (bottomUpSource && !image.isNull()) {
        DibLocation where;
        where.infoOffset = r.offsetOf(dib);
        where.bitsFollowInfo = true;
        if (dibBottomUp(r.data, r.size, where))
            source.moveTop(image.height() - source.top() - source.height());
    }
    dc_.stretchBlt(dest, image, source, rop);
}

// Fills `info` from the header and one walk over the records. The frame comes from the first
// source that has an area: the placeable header's box, then the window the records set, then the
// extent of what they draw. False means that the header is no WMF header or that no frame was
// found; `info` may be partly filled by then.
bool readWmfImpl(Bytes data, WmfInfo& info)
{
    if (data.size() < U_SIZE_WMRHEADER + U_SIZE_METARECORD)
        return false;
    // A zero-padded copy: libuemf reads headers before it checks them.
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    copy.resize(data.size() + kSlackBytes, 0);
    const char* contents = reinterpret_cast<const char*>(copy.data());
    U_WMRPLACEABLE placeable{};
    U_WMRHEADER header{};
    // libuemf counts the placeable header twice against the limit, so a
    // tiny file would be refused; the zeroed slack behind the copy is real
    // memory, and the fields are checked against the file size below.
    const int headerEnd = wmfheader_get(contents, contents + data.size() + kSlackBytes, &placeable, &header);
    if (headerEnd <= 0)
        return false;
    info.placeable = placeable.Key == kPlaceableKey;
    const std::size_t headerAt = info.placeable ? U_SIZE_WMRPLACEABLE : 0;
    if (!isWmfHeader(copy.data() + headerAt))
        return false;
    info.recordsOffset = headerAt + U_SIZE_WMRHEADER;
    // The header may have been read partly from the slack, so it is checked here that it ends
    // within the file itself.
    if (info.recordsOffset > data.size())
        return false;
    info.objects = header.nObjects;

    bool haveOrigin = false, haveExtent = false;
    QPointF origin;
    QSizeF extent;
    DrawnExtent touched;
    EmfChunks chunks;
    walkRecords(copy.data(), data.size(), info.recordsOffset, [&](const Record& r) {
        U_POINT16 p{};
        // The first window origin counts, as does the first extent with no zero side; later ones
        // often belong to a part of the picture. Other drawing records are measured only until an
        // extent is found, and not at all for a placeable file.
        if (r.type == U_WMR_SETWINDOWORG && !haveOrigin && r.size >= U_SIZE_WMRSETWINDOWORG &&
            U_WMRSETWINDOWORG_get(r.c(), &p)) {
            origin = point(p);
            haveOrigin = true;
        } else if (r.type == U_WMR_SETWINDOWEXT && !haveExtent && r.size >= U_SIZE_WMRSETWINDOWEXT &&
                   U_WMRSETWINDOWEXT_get(r.c(), &p) && p.x != 0 && p.y != 0) {
            extent = QSizeF(p.x, p.y);
            haveExtent = true;
        } else if (r.type == U_WMR_ESCAPE) {
            collectEmbeddedEmf(r, chunks);
        } else if (!info.placeable && !haveExtent) {
            extendByRecord(r, touched);
        }
        return true;
    });
    // The EMF is kept only when it is complete: a file that lost its last piece falls short of the
    // expected size and is played from its WMF records.
    if (!chunks.broken && !chunks.data.empty() && chunks.data.size() == chunks.expected)
        info.embeddedEmf = std::move(chunks.data);

    if (info.placeable) {
        const QRectF bbox = box(placeable.Dst).normalized();
        // Set even when the box turns out empty, since playWmf derives the resolution from it for
        // every placeable file.
        info.unitsPerInch = placeable.Inch ? placeable.Inch : kDefaultUnitsPerInch;
        if (bbox.width() > 0 && bbox.height() > 0) {
            info.frame = box(placeable.Dst);
            // A bounding box given right-to-left or bottom-up is still the
            // picture's frame, read the ordinary way round.
            info.frame = info.frame.normalized();
            return true;
        }
    }
    if (haveExtent) {
        // Without an origin record the origin stays at 0, 0. The extent keeps its sign, so a
        // window that runs upwards gives a rectangle of negative height.
        info.frame = QRectF(origin, extent);
        info.frameFromWindow = true;
        return true;
    }
    if (const QRectF drawn = touched.box(); drawn.width() > 0 && drawn.height() > 0) {
        info.frame = drawn;
        return true;
    }
    return false;
}

}  // namespace

// The caller must have the whole header readable at p, as its length is not checked here.
bool isWmfHeader(const std::uint8_t* p)
{
    // The header states its own size in 16-bit words: 18 bytes make 9.
    constexpr std::uint16_t kHeaderWords = U_SIZE_WMRHEADER / 2;
    const std::uint16_t type = le16(p + offsetof(U_WMRHEADER, iType));
    const std::uint16_t headerWords = le16(p + offsetof(U_WMRHEADER, Size16w));
    const std::uint16_t version = le16(p + offsetof(U_WMRHEADER, version));
    return (type == U_MEMORYMETAFILE || type == U_DISKMETAFILE) && headerWords == kHeaderWords &&
           (version == U_METAVERSION100 || version == U_METAVERSION300);
}

// Running out of memory is reported as a file that cannot be read, so callers need not handle an
// exception.
bool readWmf(Bytes data, WmfInfo& info)
{
    try {
        return readWmfImpl(data, info);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Plays the file into `target`. Ok also covers a play that the budget cut short; how far it got is
// recorded in the budget, not in the status.
Status playWmf(Bytes data, QPainter& painter, const QRectF& target, Budget& budget,
               const RasterDecoders& decoders)
{
    if (target.isEmpty())
        return Status::InvalidParameter;
    try {
        WmfInfo info;
        if (!readWmf(data, info))
            return Status::CorruptData;
        if (!info.embeddedEmf.empty()) {
            EmfHeader header;
            const Bytes emf(info.embeddedEmf.data(), info.embeddedEmf.size());
            // Any result but Ok falls through to the WMF records, which are then played with the
            // same budget.
            if (readEmfHeader(emf, header) && playEmf(emf, painter, target, budget, decoders) == Status::Ok)
                return Status::Ok;
        }
        std::vector<std::uint8_t> copy(data.begin(), data.end());
        copy.resize(data.size() + kSlackBytes, 0);
        // The frame is the device space: the window maps onto it.
        const QRectF frame = info.frame;
        // Pixels per millimetre of the device the records believe they draw on. A placeable file
        // with 1440 units per inch gives about 56.7; any other is taken as a 96 dpi screen, about
        // 3.78.
        const double ppmm = info.placeable ? info.unitsPerInch / 25.4 : 96.0 / 25.4;
        DeviceContext dc(painter, target, rectToRect(frame, target), QSizeF(ppmm, ppmm), true, budget, decoders);
        dc.objects().reserve(info.objects);
        // Set before the first record, so a file without window records is still mapped onto its
        // frame. Window records in the file then replace it.
        dc.setInitialWindow(frame);
        WmfPlayback playback(dc);
        // A record that runs out of the budget is not played whole: the
        // share played ends where it starts.
        auto stopped = [&](const Record& r) {
            // A record that starts at byte 300 of a 1200-byte file gives a share of 0.25.
            budget.stoppedAt(double(r.data - copy.data()) / double(data.size()));
            return false;
        };
        walkRecords(copy.data(), data.size(), info.recordsOffset, [&](const Record& r) {
            // The unit for the record is taken before it is played. Its own work is charged during
            // dispatch, so the budget is looked at once more afterwards to catch a record that
            // used it up.
            if (!budget.spend(1))
                return stopped(r);
            return playback.dispatch(r) && (!budget.exhausted() || stopped(r));
        });
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

}  // namespace imaging::metafile
