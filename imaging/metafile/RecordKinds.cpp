#include "imaging/metafile/RecordKinds.h"

#include <uemf.h>
#include <upmf.h>
#include <uwmf.h>

#include <array>

namespace imaging::metafile {

namespace {

#define KIND(type, charge) \
    RecordKind { type, #type, Charge::charge }

constexpr RecordKind kEmfKinds[] = {
    KIND(U_EMR_POLYBEZIER, Figure),
    KIND(U_EMR_POLYGON, Figure),
    KIND(U_EMR_POLYLINE, Figure),
    KIND(U_EMR_POLYBEZIERTO, Figure),
    KIND(U_EMR_POLYLINETO, Figure),
    KIND(U_EMR_POLYPOLYLINE, Figure),
    KIND(U_EMR_POLYPOLYGON, Figure),
    KIND(U_EMR_SETWINDOWEXTEX, Value),
    KIND(U_EMR_SETWINDOWORGEX, Value),
    KIND(U_EMR_SETVIEWPORTEXTEX, Value),
    KIND(U_EMR_SETVIEWPORTORGEX, Value),
    KIND(U_EMR_SETBRUSHORGEX, Skipped),
    // A device pixel, which the picture's mapping may make large.
    KIND(U_EMR_SETPIXELV, Blit),
    KIND(U_EMR_SETMAPPERFLAGS, Skipped),
    KIND(U_EMR_SETMAPMODE, Value),
    KIND(U_EMR_SETBKMODE, Value),
    KIND(U_EMR_SETPOLYFILLMODE, Value),
    KIND(U_EMR_SETROP2, Value),
    KIND(U_EMR_SETSTRETCHBLTMODE, Value),
    KIND(U_EMR_SETTEXTALIGN, Value),
    KIND(U_EMR_SETCOLORADJUSTMENT, Skipped),
    KIND(U_EMR_SETTEXTCOLOR, Value),
    KIND(U_EMR_SETBKCOLOR, Value),
    KIND(U_EMR_OFFSETCLIPRGN, Clip),
    KIND(U_EMR_MOVETOEX, Value),
    KIND(U_EMR_SETMETARGN, Skipped),
    KIND(U_EMR_EXCLUDECLIPRECT, Clip),
    KIND(U_EMR_INTERSECTCLIPRECT, Clip),
    KIND(U_EMR_SCALEVIEWPORTEXTEX, Value),
    KIND(U_EMR_SCALEWINDOWEXTEX, Value),
    KIND(U_EMR_SAVEDC, State),
    KIND(U_EMR_RESTOREDC, State),
    KIND(U_EMR_SETWORLDTRANSFORM, Value),
    KIND(U_EMR_MODIFYWORLDTRANSFORM, Value),
    KIND(U_EMR_SELECTOBJECT, State),
    KIND(U_EMR_CREATEPEN, Value),
    KIND(U_EMR_CREATEBRUSHINDIRECT, Value),
    KIND(U_EMR_DELETEOBJECT, Value),
    KIND(U_EMR_ANGLEARC, Figure),
    KIND(U_EMR_ELLIPSE, Figure),
    KIND(U_EMR_RECTANGLE, Figure),
    KIND(U_EMR_ROUNDRECT, Figure),
    KIND(U_EMR_ARC, Figure),
    KIND(U_EMR_CHORD, Figure),
    KIND(U_EMR_PIE, Figure),
    KIND(U_EMR_SELECTPALETTE, State),
    KIND(U_EMR_CREATEPALETTE, Value),
    KIND(U_EMR_SETPALETTEENTRIES, Value),
    KIND(U_EMR_RESIZEPALETTE, State),
    KIND(U_EMR_REALIZEPALETTE, Skipped),
    KIND(U_EMR_EXTFLOODFILL, Skipped),
    KIND(U_EMR_LINETO, Figure),
    KIND(U_EMR_ARCTO, Figure),
    KIND(U_EMR_POLYDRAW, Figure),
    KIND(U_EMR_SETARCDIRECTION, Value),
    KIND(U_EMR_SETMITERLIMIT, Value),
    // The old path is let go of: its points were charged as they came.
    KIND(U_EMR_BEGINPATH, Value),
    KIND(U_EMR_ENDPATH, Value),
    KIND(U_EMR_CLOSEFIGURE, Value),
    KIND(U_EMR_FILLPATH, Path),
    KIND(U_EMR_STROKEANDFILLPATH, Path),
    KIND(U_EMR_STROKEPATH, Path),
    KIND(U_EMR_FLATTENPATH, Path),
    KIND(U_EMR_WIDENPATH, Path),
    KIND(U_EMR_SELECTCLIPPATH, Path),
    KIND(U_EMR_ABORTPATH, Value),
    // EMF+ comments are played by the walk, never dispatched; the others
    // carry nothing drawn.
    KIND(U_EMR_COMMENT, Skipped),
    KIND(U_EMR_FILLRGN, Region),
    KIND(U_EMR_FRAMERGN, Region),
    KIND(U_EMR_INVERTRGN, Region),
    KIND(U_EMR_PAINTRGN, Region),
    KIND(U_EMR_EXTSELECTCLIPRGN, Clip),
    KIND(U_EMR_BITBLT, Blit),
    KIND(U_EMR_STRETCHBLT, Blit),
    KIND(U_EMR_MASKBLT, Blit),
    KIND(U_EMR_PLGBLT, Blit),
    KIND(U_EMR_SETDIBITSTODEVICE, Blit),
    KIND(U_EMR_STRETCHDIBITS, Blit),
    // Fonts are matched when text first uses them.
    KIND(U_EMR_EXTCREATEFONTINDIRECTW, Value),
    KIND(U_EMR_EXTTEXTOUTA, Text),
    KIND(U_EMR_EXTTEXTOUTW, Text),
    KIND(U_EMR_POLYBEZIER16, Figure),
    KIND(U_EMR_POLYGON16, Figure),
    KIND(U_EMR_POLYLINE16, Figure),
    KIND(U_EMR_POLYBEZIERTO16, Figure),
    KIND(U_EMR_POLYLINETO16, Figure),
    KIND(U_EMR_POLYPOLYLINE16, Figure),
    KIND(U_EMR_POLYPOLYGON16, Figure),
    KIND(U_EMR_POLYDRAW16, Figure),
    KIND(U_EMR_CREATEMONOBRUSH, Bitmap),
    KIND(U_EMR_CREATEDIBPATTERNBRUSHPT, Bitmap),
    // At most a few dashes are kept; a pen's own bitmap is not read.
    KIND(U_EMR_EXTCREATEPEN, Value),
    KIND(U_EMR_SETICMMODE, Skipped),
    KIND(U_EMR_CREATECOLORSPACE, Skipped),
    KIND(U_EMR_SETCOLORSPACE, Skipped),
    KIND(U_EMR_DELETECOLORSPACE, Skipped),
    KIND(U_EMR_PIXELFORMAT, Skipped),
    KIND(U_EMR_SMALLTEXTOUT, Text),
    KIND(U_EMR_ALPHABLEND, Blit),
    KIND(U_EMR_SETLAYOUT, Skipped),
    KIND(U_EMR_TRANSPARENTBLT, Blit),
    KIND(U_EMR_GRADIENTFILL, Gradient),
    KIND(U_EMR_CREATECOLORSPACEW, Skipped),
};

// Numbers WMF does not define are not played.
constexpr RecordKind kWmfKinds[] = {
    KIND(U_WMR_SETBKCOLOR, Value),
    KIND(U_WMR_SETBKMODE, Value),
    KIND(U_WMR_SETMAPMODE, Value),
    KIND(U_WMR_SETROP2, Value),
    KIND(U_WMR_SETRELABS, Skipped),
    KIND(U_WMR_SETPOLYFILLMODE, Value),
    KIND(U_WMR_SETSTRETCHBLTMODE, Value),
    KIND(U_WMR_SETTEXTCHAREXTRA, Value),
    KIND(U_WMR_SETTEXTCOLOR, Value),
    KIND(U_WMR_SETTEXTJUSTIFICATION, Skipped),
    KIND(U_WMR_SETWINDOWORG, Value),
    KIND(U_WMR_SETWINDOWEXT, Value),
    KIND(U_WMR_SETVIEWPORTORG, Value),
    KIND(U_WMR_SETVIEWPORTEXT, Value),
    KIND(U_WMR_OFFSETWINDOWORG, Value),
    KIND(U_WMR_SCALEWINDOWEXT, Value),
    KIND(U_WMR_OFFSETVIEWPORTORG, Value),
    KIND(U_WMR_SCALEVIEWPORTEXT, Value),
    KIND(U_WMR_LINETO, Figure),
    KIND(U_WMR_MOVETO, Value),
    KIND(U_WMR_EXCLUDECLIPRECT, Clip),
    KIND(U_WMR_INTERSECTCLIPRECT, Clip),
    KIND(U_WMR_ARC, Figure),
    KIND(U_WMR_ELLIPSE, Figure),
    KIND(U_WMR_FLOODFILL, Skipped),
    KIND(U_WMR_PIE, Figure),
    KIND(U_WMR_RECTANGLE, Figure),
    KIND(U_WMR_ROUNDRECT, Figure),
    KIND(U_WMR_PATBLT, Blit),
    KIND(U_WMR_SAVEDC, State),
    // A logical pixel, which the mapping may make large.
    KIND(U_WMR_SETPIXEL, Blit),
    KIND(U_WMR_OFFSETCLIPRGN, Clip),
    KIND(U_WMR_TEXTOUT, Text),
    KIND(U_WMR_BITBLT, Blit),
    KIND(U_WMR_STRETCHBLT, Blit),
    KIND(U_WMR_POLYGON, Figure),
    KIND(U_WMR_POLYLINE, Figure),
    // An EMF carried in comment escapes is gathered, once, before playing.
    KIND(U_WMR_ESCAPE, Skipped),
    KIND(U_WMR_RESTOREDC, State),
    KIND(U_WMR_FILLREGION, Region),
    KIND(U_WMR_FRAMEREGION, Region),
    KIND(U_WMR_INVERTREGION, Region),
    KIND(U_WMR_PAINTREGION, Region),
    KIND(U_WMR_SELECTCLIPREGION, Clip),
    KIND(U_WMR_SELECTOBJECT, State),
    KIND(U_WMR_SETTEXTALIGN, Value),
    KIND(U_WMR_DRAWTEXT, Skipped),
    KIND(U_WMR_CHORD, Figure),
    KIND(U_WMR_SETMAPPERFLAGS, Skipped),
    KIND(U_WMR_EXTTEXTOUT, Text),
    KIND(U_WMR_SETDIBTODEV, Blit),
    KIND(U_WMR_SELECTPALETTE, State),
    KIND(U_WMR_REALIZEPALETTE, Skipped),
    KIND(U_WMR_ANIMATEPALETTE, Value),
    KIND(U_WMR_SETPALENTRIES, Value),
    KIND(U_WMR_POLYPOLYGON, Figure),
    KIND(U_WMR_RESIZEPALETTE, State),
    KIND(U_WMR_DIBBITBLT, Blit),
    KIND(U_WMR_DIBSTRETCHBLT, Blit),
    KIND(U_WMR_DIBCREATEPATTERNBRUSH, Bitmap),
    KIND(U_WMR_STRETCHDIB, Blit),
    KIND(U_WMR_EXTFLOODFILL, Skipped),
    KIND(U_WMR_DELETEOBJECT, Value),
    KIND(U_WMR_CREATEPALETTE, Value),
    // A device-dependent bitmap is not read: the brush is grey.
    KIND(U_WMR_CREATEPATTERNBRUSH, Value),
    KIND(U_WMR_CREATEPENINDIRECT, Value),
    KIND(U_WMR_CREATEFONTINDIRECT, Value),
    KIND(U_WMR_CREATEBRUSHINDIRECT, Value),
    KIND(U_WMR_CREATEBITMAPINDIRECT, Skipped),
    KIND(U_WMR_CREATEBITMAP, Skipped),
    // At most kMaxRegionRects rectangles are read.
    KIND(U_WMR_CREATEREGION, Value),
};

constexpr RecordKind kEmfPlusKinds[] = {
    KIND(U_PMR_HEADER, Value),
    KIND(U_PMR_ENDOFFILE, Value),
    KIND(U_PMR_COMMENT, Skipped),
    KIND(U_PMR_GETDC, Value),
    KIND(U_PMR_MULTIFORMATSTART, Skipped),
    KIND(U_PMR_MULTIFORMATSECTION, Skipped),
    KIND(U_PMR_MULTIFORMATEND, Skipped),
    // Read from its bytes once; a region's tree is combined as clips are,
    // a picture decoded when it is drawn.
    KIND(U_PMR_OBJECT, Value),
    KIND(U_PMR_CLEAR, Blit),
    KIND(U_PMR_FILLRECTS, Figure),
    KIND(U_PMR_DRAWRECTS, Figure),
    KIND(U_PMR_FILLPOLYGON, Figure),
    KIND(U_PMR_DRAWLINES, Figure),
    KIND(U_PMR_FILLELLIPSE, Figure),
    KIND(U_PMR_DRAWELLIPSE, Figure),
    KIND(U_PMR_FILLPIE, Figure),
    KIND(U_PMR_DRAWPIE, Figure),
    KIND(U_PMR_DRAWARC, Figure),
    KIND(U_PMR_FILLREGION, Figure),
    KIND(U_PMR_FILLPATH, Figure),
    KIND(U_PMR_DRAWPATH, Figure),
    KIND(U_PMR_FILLCLOSEDCURVE, Figure),
    KIND(U_PMR_DRAWCLOSEDCURVE, Figure),
    KIND(U_PMR_DRAWCURVE, Figure),
    KIND(U_PMR_DRAWBEZIERS, Figure),
    KIND(U_PMR_DRAWIMAGE, Blit),
    KIND(U_PMR_DRAWIMAGEPOINTS, Blit),
    KIND(U_PMR_DRAWSTRING, Text),
    KIND(U_PMR_SETRENDERINGORIGIN, Skipped),
    KIND(U_PMR_SETANTIALIASMODE, Skipped),
    KIND(U_PMR_SETTEXTRENDERINGHINT, Skipped),
    KIND(U_PMR_SETTEXTCONTRAST, Skipped),
    KIND(U_PMR_SETINTERPOLATIONMODE, Skipped),
    KIND(U_PMR_SETPIXELOFFSETMODE, Skipped),
    KIND(U_PMR_SETCOMPOSITINGMODE, Skipped),
    KIND(U_PMR_SETCOMPOSITINGQUALITY, Skipped),
    KIND(U_PMR_SAVE, State),
    KIND(U_PMR_RESTORE, State),
    KIND(U_PMR_BEGINCONTAINER, State),
    KIND(U_PMR_BEGINCONTAINERNOPARAMS, State),
    KIND(U_PMR_ENDCONTAINER, State),
    KIND(U_PMR_SETWORLDTRANSFORM, Value),
    KIND(U_PMR_RESETWORLDTRANSFORM, Value),
    KIND(U_PMR_MULTIPLYWORLDTRANSFORM, Value),
    KIND(U_PMR_TRANSLATEWORLDTRANSFORM, Value),
    KIND(U_PMR_SCALEWORLDTRANSFORM, Value),
    KIND(U_PMR_ROTATEWORLDTRANSFORM, Value),
    KIND(U_PMR_SETPAGETRANSFORM, Value),
    KIND(U_PMR_RESETCLIP, Clip),
    KIND(U_PMR_SETCLIPRECT, Clip),
    KIND(U_PMR_SETCLIPPATH, Clip),
    KIND(U_PMR_SETCLIPREGION, Clip),
    KIND(U_PMR_OFFSETCLIP, Clip),
    KIND(U_PMR_DRAWDRIVERSTRING, Text),
    KIND(U_PMR_STROKEFILLPATH, Skipped),
    KIND(U_PMR_SERIALIZABLEOBJECT, Skipped),
    KIND(U_PMR_SETTSGRAPHICS, Skipped),
    KIND(U_PMR_SETTSCLIP, Skipped),
};

#undef KIND

// Every format's types fit a byte.
constexpr std::size_t kTypes = 256;
constexpr std::int16_t kNotPlayed = -1;

template <std::size_t N>
constexpr std::array<std::int16_t, kTypes> indexOf(const RecordKind (&kinds)[N])
{
    std::array<std::int16_t, kTypes> index{};
    index.fill(kNotPlayed);
    for (std::size_t i = 0; i < N; ++i) {
        if (kinds[i].type >= kTypes || index[kinds[i].type] != kNotPlayed)
            throw "every type fits a byte and appears once";  // fails the constant evaluation
        index[kinds[i].type] = std::int16_t(i);
    }
    return index;
}

constexpr auto kEmfIndex = indexOf(kEmfKinds);
constexpr auto kWmfIndex = indexOf(kWmfKinds);
constexpr auto kEmfPlusIndex = indexOf(kEmfPlusKinds);

template <std::size_t N>
const RecordKind* lookUp(const RecordKind (&kinds)[N], const std::array<std::int16_t, kTypes>& index,
                         std::uint32_t type)
{
    return type < kTypes && index[type] != kNotPlayed ? &kinds[index[type]] : nullptr;
}

}  // namespace

std::span<const RecordKind> emfRecordKinds() { return kEmfKinds; }
const RecordKind* emfRecordKind(std::uint32_t type) { return lookUp(kEmfKinds, kEmfIndex, type); }
std::span<const RecordKind> wmfRecordKinds() { return kWmfKinds; }
const RecordKind* wmfRecordKind(std::uint32_t type) { return lookUp(kWmfKinds, kWmfIndex, type); }
std::span<const RecordKind> emfPlusRecordKinds() { return kEmfPlusKinds; }
const RecordKind* emfPlusRecordKind(std::uint32_t type) { return lookUp(kEmfPlusKinds, kEmfPlusIndex, type); }

}  // namespace imaging::metafile
