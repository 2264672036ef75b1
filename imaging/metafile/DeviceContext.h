#pragma once

// The drawing machine both metafile front ends (EMF and WMF) play into: the
// state of a GDI device context as plain values, a stack of saved states, an
// object table, and one member function per drawing or state operation,
// carried out on a QPainter. Coordinates go in as the metafile's logical
// units; the context maps them through the world transform, the
// window/viewport mapping and the picture's device-to-target mapping.
// The member functions are defined by kind: state and mapping in
// DeviceContext.cpp, pens and brushes, figures and paths, clipping and
// regions, text, and raster operations in DeviceContext<Kind>.cpp.

#include "imaging/metafile/Budget.h"
#include "imaging/metafile/Costs.h"
#include "imaging/metafile/Dib.h"
#include "imaging/metafile/Limits.h"
#include "imaging/metafile/ObjectTable.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QRegion>
#include <QSet>
#include <QString>
#include <QTransform>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace imaging::metafile {

// Everything SaveDC keeps. Plain values: copying one is a save.
struct DcState {
    int mapMode = 1;  // MM_TEXT
    QPointF windowOrg{0, 0};
    QSizeF windowExt{1, 1};
    QPointF viewportOrg{0, 0};
    QSizeF viewportExt{1, 1};
    QTransform world;
    GdiPen pen;
    GdiBrush brush;
    GdiFont font;
    std::vector<QColor> palette;
    QColor textColor = Qt::black;
    QColor bkColor = Qt::white;
    int bkMode = 2;           // OPAQUE
    std::uint32_t textAlign = 0;
    int polyFillMode = 1;     // ALTERNATE
    int rop2 = 13;            // R2_COPYPEN
    int stretchMode = 1;      // BLACKONWHITE
    int arcDirection = 1;     // AD_COUNTERCLOCKWISE
    double miterLimit = 10;
    QPointF currentPosition{0, 0};
    double charExtra = 0;     // logical units added to every character advance
    bool clipped = false;
    QRegion clip;             // in target coordinates

    // The entries a copy of the state copies one by one (the clip is
    // shared until changed).
    double copiedEntries() const;
};

enum class ArcKind { Arc, ArcTo, Chord, Pie };

struct TextRun {
    QPointF reference;            // logical
    QString text;
    std::vector<double> dx;       // logical advances, one per character (may be empty)
    std::vector<double> dy;       // ETO_PDY vertical advances
    std::uint32_t options = 0;    // ETO_* flags
    std::optional<QRectF> rect;   // logical; for ETO_OPAQUE / ETO_CLIPPED
};

struct GradientVertex {
    QPointF point;  // logical
    QColor color;
};

// Draws `source` of `image` through `sourceToDevice` onto the painter as it
// is set up (its transform is replaced). Large reductions are averaged
// first, as a bilinear lookup would alias them.
void drawImageSmoothly(QPainter& painter, const QImage& image, const QRectF& source,
                       const QTransform& sourceToDevice);

class DeviceContext {
public:
    // `deviceToTarget` maps the metafile's device space onto the target
    // rectangle (in the painter's coordinates); `pixelsPerMm` is the device
    // resolution the metric mapping modes use. WMF contexts read the
    // viewport as fixed to the picture frame. `decoders` read the bitmaps
    // records carry.
    DeviceContext(QPainter& painter, const QRectF& target, const QTransform& deviceToTarget, QSizeF pixelsPerMm,
                  bool wmf, Budget& budget, const RasterDecoders& decoders);
    ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    Budget& budget() { return budget_; }
    const RasterDecoders& decoders() const { return decoders_; }
    bool drewSomething() const { return drew_; }
    const DcState& state() const { return state_; }

    // --- saved states
    void saveDC();
    void restoreDC(std::int64_t which);

    // --- mapping
    void setInitialWindow(const QRectF& frame);  // WMF: window and viewport start as the frame
    void setMapMode(int mode);
    void setWindowOrg(QPointF origin);
    void setWindowExt(QSizeF extent);
    void setViewportOrg(QPointF origin);
    void setViewportExt(QSizeF extent);
    void offsetWindowOrg(QPointF delta);
    void offsetViewportOrg(QPointF delta);
    void scaleWindowExt(double xNum, double xDenom, double yNum, double yDenom);
    void scaleViewportExt(double xNum, double xDenom, double yNum, double yDenom);
    void setWorldTransform(const QTransform& transform);
    void modifyWorldTransform(const QTransform& transform, std::uint32_t mode);
    QTransform logicalToTarget() const;  // world, page and device-to-target together

    // --- attributes
    // A colour as the selected palette makes it.
    QColor resolve(const GdiColour& c) const
    {
        return c.paletteIndex ? paletteColour(state_.palette, *c.paletteIndex) : c.rgb;
    }
    void setTextColor(QColor color) { state_.textColor = color; }
    void setBkColor(QColor color) { state_.bkColor = color; }
    void setBkMode(int mode) { state_.bkMode = mode; }
    void setTextAlign(std::uint32_t align) { state_.textAlign = align; }
    void setPolyFillMode(int mode) { state_.polyFillMode = mode; }
    void setRop2(int rop) { state_.rop2 = rop; }
    void setArcDirection(int direction) { state_.arcDirection = direction; }
    void setMiterLimit(double limit) { state_.miterLimit = limit; }
    void setCharExtra(double extra) { state_.charExtra = extra; }
    void setStretchBltMode(int mode) { state_.stretchMode = mode; }

    // --- objects
    ObjectTable& objects() { return objects_; }
    const ObjectTable& objects() const { return objects_; }
    // Makes the object in the slot current; an empty slot changes nothing.
    void selectObject(std::uint32_t index);
    void selectStockObject(std::uint32_t stock);

    // --- lines and shapes
    void moveTo(QPointF point);
    void lineTo(QPointF point);
    void polyline(const QPolygonF& points);
    void polylineTo(const QPolygonF& points);
    void polygon(const QPolygonF& points);
    void polyPolygon(const std::vector<QPolygonF>& polygons);
    void polyPolyline(const std::vector<QPolygonF>& lines);
    void polyBezier(const QPolygonF& points);
    void polyBezierTo(const QPolygonF& points);
    void polyDraw(const QPolygonF& points, const std::vector<std::uint8_t>& types);
    void rectangle(const QRectF& box);
    void roundRect(const QRectF& box, QSizeF corner);
    void ellipse(const QRectF& box);
    void arc(const QRectF& box, QPointF start, QPointF end, ArcKind kind);
    void angleArc(QPointF center, double radius, double startDegrees, double sweepDegrees);
    void setPixel(QPointF point, QColor color);

    // --- paths
    void beginPath();
    void endPath();
    void abortPath();
    void closeFigure();
    void flattenPath();
    void widenPath();
    void fillPath();
    void strokePath();
    void strokeAndFillPath();
    void selectClipPath(int mode);

    // --- clipping
    void intersectClipRect(const QRectF& box);
    void excludeClipRect(const QRectF& box);
    void selectClipRegion(const GdiRegion* region, int mode);  // nullptr with RGN_COPY: no clip
    void selectClipRegionObject(std::uint32_t index);         // WMF SelectClipRegion
    void offsetClip(QPointF delta);

    // --- regions
    void fillRegion(const GdiRegion& region, const GdiBrush& brush);
    void frameRegion(const GdiRegion& region, const GdiBrush& brush, QSizeF stroke);
    void invertRegion(const GdiRegion& region);
    void paintRegion(const GdiRegion& region);

    // --- text
    void textOut(const TextRun& run);

    // --- bitmaps
    // Copies `source` (pixels of `image`) to the logical rectangle `dest`
    // with a ternary raster operation. A null image suits the operations
    // that use only the brush and the destination.
    void stretchBlt(const QRectF& dest, const QImage& image, const QRectF& source, std::uint32_t rop);
    void alphaBlend(const QRectF& dest, const QImage& image, const QRectF& source, int constantAlpha);
    void transparentBlt(const QRectF& dest, const QImage& image, const QRectF& source, QRgb key);
    void maskBlt(const QRectF& dest, const QImage& image, const QRectF& source, const QImage& mask, QPointF maskOrigin,
                 std::uint32_t rop);
    void plgBlt(const std::array<QPointF, 3>& corners, const QImage& image, const QRectF& source, const QImage& mask,
                QPointF maskOrigin);
    // SRCINVERT, SRCAND, SRCINVERT of one image over one rectangle is the
    // old way to blit a sprite with transparency; those blits are held back
    // until the sequence completes (and drawn as the sprite) or breaks (and
    // drawn one by one). Front ends call this before any other drawing.
    void flushPendingBlits();
    void gradientRect(const GradientVertex& a, const GradientVertex& b, bool vertical);
    void gradientTriangle(const GradientVertex& a, const GradientVertex& b, const GradientVertex& c);

    // --- for the EMF+ player, which shares the painter
    QPainter& painter() { return painter_; }
    const QTransform& baseTransform() const { return base_; }
    const QTransform& deviceToTarget() const { return deviceToTarget_; }
    const QRectF& target() const { return target_; }
    QRegion targetRegion() const;   // the whole target, in painter device terms
    // What drawing can reach, in the painter's device pixels: the target
    // within the device, cut to the clip (kept up to date by applyClip).
    const QRectF& visibleArea() const { return visible_; }
    void restorePainterClip();      // after another player changed the painter's clip
    void markDrawn() { drew_ = true; }
    // Charges a font Qt has not matched in this playback; the font is kept
    // so Qt never matches it again here.
    bool chargeFont(const QFont& font);

private:
    // --- state and mapping (DeviceContext.cpp)
    // A pen, brush, font or palette becomes current; a region the clip.
    void select(const GdiObject& object);
    QTransform pageTransform() const;
    // WMF: the file's device units in the frame's, by the first viewport.
    QSizeF wmfDeviceScale() const;
    QPointF wmfDeviceToFrame(QPointF devicePoint) const;
    void mappingChanged();
    void prepareTransform(const QTransform& extra = QTransform());
    bool charge(std::uint64_t points);
    // Charge what the rasteriser will do to fill the figure with the brush
    // or stroke it with the pen, drawn through `toDevice`, blended when
    // the binary raster operation mixes it with what is there.
    bool chargeFill(const QPainterPath& figure, const QTransform& toDevice, const QBrush& brush, bool blended);
    bool chargeStroke(const QPainterPath& figure, const QTransform& toDevice, const QPen& pen);
    // Charge painting the logical rectangle's pixels as `paint`, blended
    // or not, and reading `sourcePixels` of a bitmap first (masked: looked
    // up one by one).
    bool chargeArea(const QRectF& logical, PixelWork paint, bool blended, double sourcePixels = 0, bool masked = false);
    bool chargeDeviceArea(const QRectF& device, PixelWork paint, bool blended);
    // Charge making the brush (recolouring a two-colour pattern).
    bool chargeBrush(const GdiBrush& brush);

    // --- pens and brushes (DeviceContextPens.cpp)
    QPen makePen(const QTransform& toDevice) const;
    QBrush makeBrush(const GdiBrush& brush, const QTransform& toDevice) const;
    bool penVisible() const;
    bool brushVisible(const GdiBrush& brush) const;
    // Whether the binary raster operation mixes what is drawn with what is
    // there (a blend mode rather than a copy).
    bool ropBlends() const;
    void applyRop2Begin(QPen& pen, QBrush& brush, bool& skip);
    void applyRop2End();

    // --- figures and paths (DeviceContextFigures.cpp)
    // What a figure from a drawing record is outside a path bracket: a
    // line is stroked, a shape filled and stroked.
    enum class Figure { Line, Shape };
    // The path bracket every drawing record goes through: while a path is
    // open the figure joins it (charged `pathCost`; one drawn from the
    // current position carries on the path's open figure), otherwise it is
    // painted.
    void emitFigure(const QPainterPath& logical, Figure kind, std::uint64_t pathCost, bool fromCurrentPosition);
    // Fills and/or strokes a figure given in logical units.
    void paintFigure(const QPainterPath& logical, bool fill, bool stroke);
    // Fills and strokes a figure given in target coordinates, cut to the
    // target first; `scale` converts the pen's logical width.
    void drawClipped(const QPainterPath& inTarget, const QBrush* brush, const QPen* pen, double scale);
    void addToPath(const QPainterPath& logical, bool continueFigure);
    // Counts points into the open path; false when they would pass the cap.
    bool reservePathPoints(std::size_t count);
    // The path bracket just closed, filled and/or stroked, then discarded.
    void paintPath(bool fill, bool stroke);
    Qt::FillRule fillRule() const;
    QRectF insideFrame(const QRectF& box) const;
    QPainterPath arcPath(const QRectF& box, QPointF start, QPointF end, ArcKind kind, bool& ok) const;
    bool clockwise() const;

    // --- clipping and regions (DeviceContextRegions.cpp)
    QRegion regionToTarget(const GdiRegion& region) const;
    void combineClip(const QRegion& region, int mode);
    void applyClip();

    // --- text (DeviceContextText.cpp)
    struct TextLayout;
    QFont makeFont() const;
    // The font's em in logical units, from the GDI font's height (0 when
    // the height asks for the default).
    double logicalEm(const QFont& font) const;
    // False when the run is too small, too large or too far out to draw,
    // or its fonts cannot be afforded.
    bool layOutText(const TextRun& run, const QTransform& l2t, TextLayout& layout);
    // What drawing the laid-out run's glyphs costs.
    GlyphLoad glyphLoad(const TextLayout& layout) const;
    void addTextToPath(const TextLayout& layout);
    // False when the glyphs would be slivers and nothing is drawn.
    bool paintText(const TextRun& run, const TextLayout& layout);

    // --- raster operations (DeviceContextRaster.cpp)
    void drawImageMapped(const QImage& image, const QRectF& source, const QTransform& sourceToLogical,
                         QPainter::CompositionMode mode, double opacity);
    void drawBlit(const QRectF& dest, const QImage& image, const QRectF& source, std::uint32_t rop);
    // Strokes the figure as GDI would, on the pixels it lights: lines that
    // come out thinner than kMaxOnePixelWidth device pixels are one pixel.
    void strokeAsGdi(const QPainterPath& figure, QPen pen, const QTransform& toDevice);
    // XOR onto `dest` (logical units) as GDI does it: with `brush`, or
    // with `image` (its `source` part) when one is given.
    void xorDest(const QRectF& dest, const QBrush& brush, const QImage& image = QImage(),
                 const QRectF& source = QRectF());
    // AlphaBlend and TransparentBlt draw something: an image, rectangles
    // of some size, the budget charged, a mapping to draw through.
    bool blendable(const QRectF& dest, const QImage& image, const QRectF& source);
    void drawSprite();

    QPainter& painter_;
    QRectF target_;
    QTransform deviceToTarget_;
    QSizeF pixelsPerMm_;
    bool wmf_;
    QRectF wmfFrame_;
    QPointF wmfViewportOrgAnchor_{0, 0};
    std::optional<QSizeF> wmfViewportExtAnchor_;
    Budget& budget_;
    const RasterDecoders& decoders_;
    QTransform base_;
    bool hadClip_ = false;
    QRegion initialClip_;
    QRectF visible_;
    bool drew_ = false;

    DcState state_;
    std::vector<DcState> saved_;
    std::size_t refusedSaves_ = 0;
    ObjectTable objects_;
    std::size_t clipOperations_ = 0;
    std::size_t textChars_ = 0;
    QSet<QFont> matchedFonts_;

    struct PendingBlit {
        int stage = 0;  // 1: the first SRCINVERT seen, 2: and the SRCAND
        QRectF dest;
        QImage image;
        QRectF source;
        QImage mask;
        QRectF maskSource;
    };
    PendingBlit pending_;

    bool pathOpen_ = false;
    bool pathClosed_ = false;  // EndPath seen, path ready for use
    bool figureOpen_ = false;  // the path's last figure may be continued
    QPainterPath path_;        // target coordinates
    std::size_t pathPoints_ = 0;

    mutable bool l2tValid_ = false;
    mutable QTransform l2t_;
};

}  // namespace imaging::metafile
