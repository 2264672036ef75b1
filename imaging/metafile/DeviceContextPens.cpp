/*
 * Turns the GDI pen, brush and binary raster operation held in state_ into Qt objects and painter
 * settings. makePen and makeBrush take the logical-to-device transform because line widths, dashes
 * and pattern scale depend on it. Around a drawing, applyRop2Begin may recolour the finished pen
 * and brush or change the painter's composition mode, and applyRop2End puts the mode back.
 * ropBlends tells for which operations that mode changes.
 */
#include "imaging/metafile/DeviceContext.h"

#include "imaging/metafile/Geometry.h"

#include <uemf.h>

#include <algorithm>
#include <cmath>

// Pens and brushes: the Qt pen and brush for the current GDI ones, and the
// binary raster operation around a drawing.

namespace imaging::metafile {

namespace {

Qt::BrushStyle hatchStyle(std::uint32_t hatch)
{
    switch (hatch) {
    case U_HS_HORIZONTAL: return Qt::HorPattern;
    case U_HS_VERTICAL: return Qt::VerPattern;
    case U_HS_FDIAGONAL: return Qt::FDiagPattern;
    case U_HS_BDIAGONAL: return Qt::BDiagPattern;
    case U_HS_CROSS: return Qt::CrossPattern;
    case U_HS_DIAGCROSS: return Qt::DiagCrossPattern;
    default: return Qt::SolidPattern;
    }
}

QColor invertedColor(const QColor& c) { return QColor(255 - c.red(), 255 - c.green(), 255 - c.blue(), c.alpha()); }

// Replaces the colours of a two-colour pattern: GDI draws monochrome
// brushes in the text colour (0 bits) and the background colour (1 bits).
QImage recolourMonochrome(const QImage& pattern, const QColor& zero, const QColor& one)
{
    // Converted to 32 bits so that each scan line can be rewritten as QRgb values, whatever the
    // pattern's own depth.
    QImage out = pattern.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            row[x] = qGray(row[x]) < 128 ? zero.rgba() : one.rgba();
    }
    return out;
}

}  // namespace

bool DeviceContext::penVisible() const
{
    // The style is masked because the same word also carries the end cap and join flags.
    return (state_.pen.style & U_PS_STYLE_MASK) != U_PS_NULL && state_.pen.brushStyle != U_BS_NULL;
}

bool DeviceContext::brushVisible(const GdiBrush& brush) const { return brush.style != U_BS_NULL; }

QPen DeviceContext::makePen(const QTransform& toDevice) const
{
    const GdiPen& gp = state_.pen;
    QPen pen(gp.color);
    const std::uint32_t style = gp.style & U_PS_STYLE_MASK;
    const double scale = meanScale(toDevice);
    const double deviceScale = meanScale(deviceToTarget_ * base_);
    // The width is in logical units, so it is judged after mapping: 3 units at a scale of 0.25
    // give 0.75 pixels, which becomes a one-pixel cosmetic line.
    const bool cosmetic = gp.width <= 0 || gp.width * scale < 1.0;
    if (cosmetic) {
        pen.setCosmetic(true);
        pen.setWidthF(1.0);
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::BevelJoin);
    } else {
        pen.setWidthF(gp.width);
        switch (gp.style & U_PS_ENDCAP_MASK) {
        case U_PS_ENDCAP_SQUARE: pen.setCapStyle(Qt::SquareCap); break;
        case U_PS_ENDCAP_FLAT: pen.setCapStyle(Qt::FlatCap); break;
        default: pen.setCapStyle(Qt::RoundCap); break;
        }
        switch (gp.style & U_PS_JOIN_MASK) {
        case U_PS_JOIN_BEVEL: pen.setJoinStyle(Qt::BevelJoin); break;
        case U_PS_JOIN_MITER:
            pen.setJoinStyle(Qt::MiterJoin);
            // Kept within 1 to 100, because a huge limit would let a sharp corner throw a very
            // long spike.
            pen.setMiterLimit(std::clamp(state_.miterLimit, 1.0, 100.0));
            break;
        default: pen.setJoinStyle(Qt::RoundJoin); break;
        }
    }
    // Cosmetic dashes are measured in device pixels of the reference
    // device, geometric ones in pen widths.
    const double unit = cosmetic ? std::max(1.0, deviceScale) : 1.0;
    QList<qreal> dashes;
    switch (style) {
    // Qt counts dash lengths in pen widths, and a cosmetic pen is one pixel wide. At a device
    // scale of 4 the cosmetic 18, 6 becomes 72, 24 in the loop below.
    case U_PS_DASH: dashes = cosmetic ? QList<qreal>{18, 6} : QList<qreal>{3, 1}; break;
    case U_PS_DOT: dashes = cosmetic ? QList<qreal>{3, 3} : QList<qreal>{1, 1}; break;
    case U_PS_DASHDOT: dashes = cosmetic ? QList<qreal>{9, 6, 3, 6} : QList<qreal>{3, 1, 1, 1}; break;
    case U_PS_DASHDOTDOT:
        dashes = cosmetic ? QList<qreal>{9, 3, 3, 3, 3, 3} : QList<qreal>{3, 1, 1, 1, 1, 1};
        break;
    case U_PS_ALTERNATE: dashes = {1, 1}; break;
    case U_PS_USERSTYLE:
        // User lengths get their scale here, which is why the loop below leaves them out of the
        // unit factor. A geometric pen 5 wide with lengths 10 and 5 gets 2 and 1.
        for (double d : gp.userDashes)
            dashes.push_back(cosmetic ? d * deviceScale : d / std::max(gp.width, 1e-9));
        break;
    default: break;
    }
    if (!dashes.isEmpty()) {
        double sum = 0;
        // Qt needs pairs of dash and gap; an odd count, a negative length or a non-finite one
        // leaves the pen solid.
        bool valid = dashes.size() % 2 == 0;
        for (qreal& d : dashes) {
            if (!std::isfinite(d) || d < 0)
                valid = false;
            if (style != U_PS_USERSTYLE)
                d *= unit;
            // Zero lengths are raised to 0.01. Two zeros then sum to 0.02, under the 0.05 limit,
            // and the line stays solid.
            d = std::max<qreal>(d, 0.01);
            sum += d;
        }
        if (valid && sum > 0.05)
            pen.setDashPattern(dashes);
    }
    return pen;
}

QBrush DeviceContext::makeBrush(const GdiBrush& b, const QTransform& toDevice) const
{
    // Hatches and patterns are laid out in device pixels, not stretched by
    // the mapping.
    const QTransform inverse = linearPart(toDevice).inverted();
    const double k = std::max(1.0, meanScale(deviceToTarget_ * base_));
    switch (b.style) {
    case U_BS_SOLID: return QBrush(b.color);
    case U_BS_NULL: return QBrush(Qt::NoBrush);
    case U_BS_HATCHED: {
        QBrush brush(b.color, hatchStyle(b.hatch));
        // The painter's transform follows the brush's, so the inverse cancels its scale and
        // rotation and leaves k. The translation is not cancelled: the hatch moves with the
        // logical origin.
        brush.setTransform(QTransform::fromScale(k, k) * inverse);
        return brush;
    }
    case U_BS_PATTERN:
    case U_BS_DIBPATTERN:
    case U_BS_DIBPATTERNPT:
    case U_BS_INDEXED: {
        if (b.pattern.isNull())
            return QBrush(b.color);
        QBrush brush(b.monochromePattern ? recolourMonochrome(b.pattern, state_.textColor, state_.bkColor)
                                         : b.pattern);
        brush.setTransform(QTransform::fromScale(k, k) * inverse);
        return brush;
    }
    default: return QBrush(b.color);
    }
}

bool DeviceContext::ropBlends() const
{
    // These are the cases in which applyRop2Begin sets a composition mode, so the two lists must
    // change together.
    switch (state_.rop2) {
    case U_R2_NOT:
    case U_R2_XORPEN:
    case U_R2_NOTXORPEN:
    case U_R2_MASKPEN:
    case U_R2_MERGEPEN: return true;
    default: return false;
    }
}

void DeviceContext::applyRop2Begin(QPen& pen, QBrush& brush, bool& skip)
{
    skip = false;
    auto recolour = [&](const QColor& c) {
        pen.setColor(c);
        // A new brush drops any hatch or texture. NoBrush is kept so that an unfilled figure stays
        // unfilled.
        if (brush.style() != Qt::NoBrush)
            brush = QBrush(c);
    };
    switch (state_.rop2) {
    // The destination must stay as it is; pen, brush and mode are left alone and the caller learns
    // it from skip.
    case U_R2_NOP: skip = true; break;
    case U_R2_BLACK: recolour(Qt::black); break;
    case U_R2_WHITE: recolour(Qt::white); break;
    case U_R2_NOT:
        // Difference with white inverts the destination, whatever the pen's colour: 200 becomes
        // 255 - 200 = 55.
        recolour(Qt::white);
        painter_.setCompositionMode(QPainter::CompositionMode_Difference);
        break;
    case U_R2_XORPEN:
    case U_R2_NOTXORPEN: painter_.setCompositionMode(QPainter::CompositionMode_Difference); break;
    case U_R2_MASKPEN: painter_.setCompositionMode(QPainter::CompositionMode_Darken); break;
    case U_R2_MERGEPEN: painter_.setCompositionMode(QPainter::CompositionMode_Lighten); break;
    case U_R2_NOTCOPYPEN:
        pen.setColor(invertedColor(pen.color()));
        if (brush.style() == Qt::SolidPattern)
            brush.setColor(invertedColor(brush.color()));
        break;
    default: break;
    }
}

// Resets the mode unconditionally, so it can follow applyRop2Begin whether or not that changed it.
void DeviceContext::applyRop2End() { painter_.setCompositionMode(QPainter::CompositionMode_SourceOver); }

}  // namespace imaging::metafile
