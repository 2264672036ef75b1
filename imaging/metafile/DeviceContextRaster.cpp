/*
 * Draws bitmaps, sprites and gradients, turning ternary raster operations into fills and
 * composition modes. stretchBlt holds back in pending_ a blit that may start an XOR-AND-XOR
 * sequence; drawSprite draws a complete sequence, and flushPendingBlits replays a broken one
 * through drawBlit. drawBlit sorts the operation into a RopKind, charges its cost, checks the
 * transform and then fills, XORs or hands an image to drawImageMapped, which the alpha,
 * transparent, masked and parallelogram blits also use. Image drawing leaves its own transform on
 * the painter, so fills in logical units call prepareTransform first.
 */
#include "imaging/metafile/DeviceContext.h"

#include "imaging/metafile/Geometry.h"

#include <uemf.h>

#include <QLinearGradient>
#include <QPaintEngine>

#include <algorithm>
#include <cmath>

// Raster operations: bitmaps drawn with ternary raster operations, sprites
// made of XOR-AND-XOR blits, alpha and transparent blits, and gradients.

namespace imaging::metafile {

namespace {

// Triangles of a gradient fill larger than this many target pixels are
// drawn with their mean colour instead of pixel by pixel.
constexpr double kMaxGradientPixels = 4'000'000;

// What a ternary raster operation comes down to here.
enum class RopKind { Nothing, Black, White, Pattern, PatternInvert, InvertDest, Source, SourceInverted, SourceOr,
                     SourceAnd, SourceXor, SourceAndPattern };

RopKind ropKind(std::uint32_t rop, bool haveImage)
{
    switch (rop) {
    case U_BLACKNESS: return RopKind::Black;
    case U_WHITENESS: return RopKind::White;
    case U_PATCOPY: return RopKind::Pattern;
    case U_PATINVERT: return RopKind::PatternInvert;
    case U_DSTINVERT: return RopKind::InvertDest;
    case U_NOOP: return RopKind::Nothing;
    case U_SRCCOPY: return RopKind::Source;
    case U_NOTSRCCOPY: return RopKind::SourceInverted;
    case U_SRCPAINT: return RopKind::SourceOr;
    case U_SRCAND: return RopKind::SourceAnd;
    case U_SRCINVERT: return RopKind::SourceXor;
    case U_MERGECOPY: return RopKind::SourceAndPattern;
    case U_SRCERASE: return RopKind::Source;
    case U_NOTSRCERASE: return RopKind::SourceInverted;
    case U_MERGEPAINT: return RopKind::SourceInverted;
    case U_PATPAINT: return RopKind::Pattern;
    default: break;
    }
    // The operation code's bits say which operands it reads.
    const std::uint32_t code = (rop >> 16) & 0xFF;
    // The code's bits are the results for the eight combinations of pattern (4), source (2) and
    // destination (1). An operand counts when flipping it changes a result, so bits two places
    // apart are compared for the source. For 0xCC, (0x33 ^ 0xCC) & 0x33 is 0x33: the source is
    // read.
    const bool usesSource = ((code >> 2) ^ code) & 0x33;
    // Bits four places apart differ in the pattern alone. For 0xCC, (0x0C ^ 0xCC) & 0x0F is 0, so
    // the brush plays no part.
    const bool usesPattern = ((code >> 4) ^ code) & 0x0F;
    // The source wins when both operands are read. Without a bitmap such an operation falls back
    // to the brush.
    if (usesSource && haveImage)
        return RopKind::Source;
    if (usesPattern)
        return RopKind::Pattern;
    return RopKind::Nothing;
}

// What a blit of each kind costs: the destination painted as a colour, the
// brush or the bitmap does it, blended or not, after reading the bitmap's
// pixels this many times (keyed, inverted or tinted, and reduced when it is
// drawn much smaller).
struct BlitCost {
    PixelWork paint = PixelWork::Flat;
    bool blended = false;
    double sourceReads = 0;
    bool usesBrush = false;
};

BlitCost blitCost(RopKind kind, std::uint32_t brushStyle)
{
    // Every style but solid is charged as shaded, U_BS_NULL included.
    const PixelWork brushPaint = brushStyle == U_BS_SOLID ? PixelWork::Flat : PixelWork::Shaded;
    switch (kind) {
    case RopKind::Nothing:
    case RopKind::Black:
    case RopKind::White: return {};
    case RopKind::Pattern: return {brushPaint, false, 0, true};
    case RopKind::PatternInvert: return {brushPaint, true, 0, true};
    case RopKind::InvertDest: return {PixelWork::Flat, true, 0, false};
    case RopKind::Source: return {PixelWork::Resampled, false, 1, false};
    // Two reads: one pass over a converted copy to invert or tint it, then the drawing itself.
    case RopKind::SourceInverted:
    case RopKind::SourceAndPattern: return {PixelWork::Resampled, false, 2, false};
    case RopKind::SourceOr:
    case RopKind::SourceAnd:
    case RopKind::SourceXor: return {PixelWork::Resampled, true, 1, false};
    }
    return {};
}

// Pixels of `colour` become transparent: the identity element of the
// operation the blit stands for shows the destination through.
QImage withTransparent(const QImage& image, const QRectF& source, QRgb colour, bool invert)
{
    // The result holds only this part of the image, so its pixel (0, 0) is the top left of area.
    // Callers work out the same area again to shift the copy back into place.
    const QRect area = source.toAlignedRect().intersected(image.rect());
    if (area.isEmpty())
        return {};
    QImage out = image.copy(area).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            QRgb p = row[x];
            if (invert)
                p = qRgba(255 - qRed(p), 255 - qGreen(p), 255 - qBlue(p), qAlpha(p));
            // The alpha byte is left out of the comparison, and pixels that stay are made fully
            // opaque.
            row[x] = (p & 0x00FFFFFF) == (colour & 0x00FFFFFF) ? 0 : (p | 0xFF000000);
        }
    }
    return out;
}

}  // namespace

void drawImageSmoothly(QPainter& painter, const QImage& image, const QRectF& source,
                       const QTransform& sourceToDevice)
{
    // Device pixels covered by one source pixel along each axis of the bitmap; taking row lengths
    // keeps this right under rotation.
    const double sx = std::hypot(sourceToDevice.m11(), sourceToDevice.m12());
    const double sy = std::hypot(sourceToDevice.m21(), sourceToDevice.m22());
    const QRect area = source.toAlignedRect().intersected(image.rect());
    if (area.isEmpty())
        return;
    // Below half size, bilinear sampling would skip source pixels and break up thin lines, so the
    // bitmap is averaged down first. Non-finite scales must not reach the int conversions.
    if ((sx < 0.5 || sy < 0.5) && std::isfinite(sx) && std::isfinite(sy)) {
        // The copy is never enlarged and never empty: 1000 pixels at 0.1 become 100, and 3 pixels
        // at 0.1 become 1.
        const int w = std::max(1, int(std::ceil(area.width() * std::min(sx, 1.0))));
        const int h = std::max(1, int(std::ceil(area.height() * std::min(sy, 1.0))));
        const QImage reduced =
            image.copy(area).scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!reduced.isNull()) {
            // The reduced copy stands for `area` of the original.
            const QTransform toArea =
                QTransform(double(area.width()) / w, 0, 0, double(area.height()) / h, area.left(), area.top());
            QRectF part = QRectF(source).intersected(QRectF(area));
            // The source rectangle in pixels of the reduced copy, fractions kept. With area
            // starting at 20, 200 wide and reduced to 50, a source left of 30 becomes (30 - 20) *
            // 50 / 200 = 2.5.
            part = QRectF((part.left() - area.left()) * w / area.width(), (part.top() - area.top()) * h / area.height(),
                          part.width() * w / area.width(), part.height() * h / area.height());
            painter.setTransform(toArea * sourceToDevice);
            painter.drawImage(part.topLeft(), reduced, part);
            return;
        }
    }
    // Also reached when the reduced copy could not be made. The transform stays on the painter
    // afterwards.
    painter.setTransform(sourceToDevice);
    painter.drawImage(source.topLeft(), image, source);
}

void DeviceContext::drawImageMapped(const QImage& image, const QRectF& source, const QTransform& sourceToLogical,
                                    QPainter::CompositionMode mode, double opacity)
{
    // No work is charged here; the callers in this code charge the budget beforehand.
    painter_.setCompositionMode(mode);
    painter_.setOpacity(opacity);
    // Qt applies the left factor first: bitmap pixels to logical units, then to the target, then
    // base_.
    const QTransform sourceToDevice = sourceToLogical * logicalToTarget() * base_;
    // Only HALFTONE smooths an enlarged bitmap; the other stretch modes
    // repeat its pixels, which keeps small masks and patterns crisp.
    const bool enlarged = std::hypot(sourceToDevice.m11(), sourceToDevice.m12()) >= 1 &&
                          std::hypot(sourceToDevice.m21(), sourceToDevice.m22()) >= 1;
    const bool nearest = enlarged && state_.stretchMode != U_HALFTONE;
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, !nearest);
    drawImageSmoothly(painter_, image, source, sourceToDevice);
    // Hint, opacity and mode go to fixed defaults, not to their earlier values. The transform
    // still belongs to the bitmap, so a caller that goes on in logical units must call
    // prepareTransform() again.
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter_.setOpacity(1.0);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    drew_ = true;
}

void DeviceContext::stretchBlt(const QRectF& dest, const QImage& image, const QRectF& source, std::uint32_t rop)
{
    const bool haveImage = !image.isNull() && source.width() != 0 && source.height() != 0;
    if (haveImage && rop == U_SRCINVERT) {
        // Stage 1 means an XOR is held, stage 2 an XOR and an AND. The images are compared last
        // because that can mean comparing all their pixels.
        if (pending_.stage == 2 && pending_.dest == dest && pending_.source == source && pending_.image == image) {
            drawSprite();
            pending_ = PendingBlit();
            return;
        }
        // An XOR that does not complete the sequence may begin the next one, so the held blits are
        // drawn and this one takes their place.
        flushPendingBlits();
        pending_ = PendingBlit{1, dest, image, source, QImage(), QRectF()};
        return;
    }
    // For destination D and image S, the sequence ends as S where the mask is 0 and as D where it
    // is all ones. With D 0x0F and S 0x33 the first XOR gives 0x3C; the mask clears or keeps it,
    // and the last XOR makes 0x33 or 0x0F.
    if (haveImage && rop == U_SRCAND && pending_.stage == 1 && pending_.dest == dest) {
        pending_.stage = 2;
        pending_.mask = image;
        pending_.maskSource = source;
        return;
    }
    // Held blits must land first, because raster operations depend on what the destination already
    // holds.
    flushPendingBlits();
    drawBlit(dest, image, source, rop);
}

void DeviceContext::flushPendingBlits()
{
    if (pending_.stage == 0)
        return;
    const PendingBlit p = std::move(pending_);
    pending_ = PendingBlit();
    // Goes to drawBlit because stretchBlt would only hold the XOR back again. XOR before AND is
    // the order in which they arrived.
    drawBlit(p.dest, p.image, p.source, U_SRCINVERT);
    if (p.stage == 2)
        drawBlit(p.dest, p.mask, p.maskSource, U_SRCAND);
}

void DeviceContext::drawSprite()
{
    // Where the mask is black the image shows; where it is white the
    // destination stays as it was.
    const QRect area = pending_.source.toAlignedRect().intersected(pending_.image.rect());
    const QRect maskArea = pending_.maskSource.toAlignedRect().intersected(pending_.mask.rect());
    // The image is copied, the mask scaled to it, and both read.
    constexpr double kReadsPerPixel = 3;
    const double pixels = double(area.width()) * double(area.height());
    // A refusal here draws nothing of the sequence; stretchBlt clears pending_ all the same.
    if (area.isEmpty() || maskArea.isEmpty() ||
        !chargeArea(pending_.dest, PixelWork::Resampled, false, kReadsPerPixel * pixels))
        return;
    QImage sprite = pending_.image.copy(area).convertToFormat(QImage::Format_ARGB32);
    // Fast scaling repeats mask pixels instead of averaging them into greys, and the equal size
    // lets the loop use one x and y for both images.
    const QImage mask = pending_.mask.copy(maskArea).scaled(area.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    for (int y = 0; y < sprite.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(sprite.scanLine(y));
        const QRgb* m = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
        for (int x = 0; x < sprite.width(); ++x)
            if (qGray(m[x]) >= 128)
                row[x] = 0;
    }
    const QRectF dest = pending_.dest;
    const QRectF source = pending_.source;
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t) || absurd(l2t.mapRect(dest)))
        return;
    // Pixel (0, 0) of the sprite is the top left of area, so the shift comes before the mapping
    // from source to dest.
    drawImageMapped(sprite, QRectF(QPointF(0, 0), sprite.size()),
                    QTransform::fromTranslate(area.left(), area.top()) * rectToRect(source, dest),
                    QPainter::CompositionMode_SourceOver, 1.0);
}

void DeviceContext::drawBlit(const QRectF& dest, const QImage& image, const QRectF& source, std::uint32_t rop)
{
    if (dest.width() == 0 || dest.height() == 0)
        return;
    const bool haveImage = !image.isNull() && source.width() != 0 && source.height() != 0;
    const RopKind kind = ropKind(rop, haveImage);
    const BlitCost cost = blitCost(kind, state_.brush.style);
    // Counts the whole bitmap, not just the source part, since the inverting and tinting copies
    // cover all of it.
    const double pixels = image.isNull() ? 0 : double(image.width()) * double(image.height());
    // Charged before any painting, so a refused blit leaves the destination untouched. Inverting a
    // 100 by 100 bitmap adds 2 * 10000 = 20000 pixel reads to the cost of the destination area.
    if ((cost.usesBrush && !chargeBrush(state_.brush)) ||
        (kind != RopKind::Nothing && !chargeArea(dest, cost.paint, cost.blended, cost.sourceReads * pixels)))
        return;
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t) || absurd(l2t.mapRect(dest)))
        return;
    auto fillDest = [&](const QBrush& brush, QPainter::CompositionMode mode) {
        prepareTransform();
        painter_.setCompositionMode(mode);
        // A negative width or height passes the zero test above, so the rectangle is normalized
        // for the fill.
        painter_.fillRect(dest.normalized(), brush);
        painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
        drew_ = true;
    };
    const QTransform map = haveImage ? rectToRect(source, dest) : QTransform();
    // The identity colour of an operation (black for OR and XOR, white for
    // AND) leaves the destination alone, so it becomes transparent and the
    // rest is composed with the closest blend mode.
    auto drawKeyed = [&](QRgb identity, QPainter::CompositionMode mode) {
        // Must be the area that withTransparent cuts out, or the copy would land shifted.
        const QRect area = source.toAlignedRect().intersected(image.rect());
        const QImage keyed = withTransparent(image, source, identity, false);
        if (!keyed.isNull())
            drawImageMapped(keyed, QRectF(QPointF(0, 0), keyed.size()),
                            QTransform::fromTranslate(area.left(), area.top()) * map, mode, 1.0);
    };
    switch (kind) {
    case RopKind::Nothing: return;
    case RopKind::Black: fillDest(Qt::black, QPainter::CompositionMode_SourceOver); return;
    case RopKind::White: fillDest(Qt::white, QPainter::CompositionMode_SourceOver); return;
    case RopKind::Pattern:
        if (brushVisible(state_.brush))
            fillDest(makeBrush(state_.brush, l2t * base_), QPainter::CompositionMode_SourceOver);
        return;
    case RopKind::PatternInvert: xorDest(dest, makeBrush(state_.brush, l2t * base_)); return;
    // XOR with white flips every colour bit, which inverts the destination.
    case RopKind::InvertDest: xorDest(dest, Qt::white); return;
    default: break;
    }
    // The kinds handled from here on all draw the bitmap.
    if (!haveImage)
        return;
    switch (kind) {
    case RopKind::Source:
        drawImageMapped(image, source, map, QPainter::CompositionMode_SourceOver, 1.0);
        return;
    case RopKind::SourceInverted: {
        // The whole bitmap is inverted, not a cut-out, so source still addresses the right pixels
        // without a shift.
        QImage inverted = image.convertToFormat(QImage::Format_RGB32);
        inverted.invertPixels();
        drawImageMapped(inverted, source, map, QPainter::CompositionMode_SourceOver, 1.0);
        return;
    }
    // Lighten keeps the larger value of each channel, which equals OR when either value is 0 or
    // 255.
    case RopKind::SourceOr: drawKeyed(qRgb(0, 0, 0), QPainter::CompositionMode_Lighten); return;
    // Darken keeps the smaller value, which equals AND in those same cases.
    case RopKind::SourceAnd: drawKeyed(qRgb(255, 255, 255), QPainter::CompositionMode_Darken); return;
    case RopKind::SourceXor: xorDest(dest, QBrush(), image, source); return;
    case RopKind::SourceAndPattern: {
        QImage tinted = image.convertToFormat(QImage::Format_RGB32);
        // Only the brush's colour takes part, ANDed bit by bit: 0xF0 in the bitmap and 0x3C in the
        // brush give 0x30.
        const QColor c = state_.brush.color;
        for (int y = 0; y < tinted.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(tinted.scanLine(y));
            for (int x = 0; x < tinted.width(); ++x)
                row[x] = qRgb(qRed(row[x]) & c.red(), qGreen(row[x]) & c.green(), qBlue(row[x]) & c.blue());
        }
        drawImageMapped(tinted, source, map, QPainter::CompositionMode_SourceOver, 1.0);
        return;
    }
    default: return;
    }
}

void DeviceContext::xorDest(const QRectF& dest, const QBrush& brush, const QImage& image, const QRectF& source)
{
    // GDI's destination is white where nothing was drawn: white goes under
    // the area first, so XOR reads what GDI reads and an area XORed twice
    // comes back white, not black.
    const QRectF area = dest.normalized();
    // Two fills of the area more than the operation itself: the white
    // under it and the restored alpha.
    QPainterPath figure;
    figure.addRect(area);
    const QTransform toDevice = logicalToTarget() * base_;
    const QBrush white(Qt::white);
    // Both extra fills are paid for before the first pixel changes; drawBlit has already charged
    // the operation itself.
    if (!chargeFill(figure, toDevice, white, false) || !chargeFill(figure, toDevice, white, false))
        return;
    prepareTransform();
    // Without antialiasing the fills cover whole pixels; a partly covered edge would mix the XOR
    // result with the old colour.
    painter_.setRenderHint(QPainter::Antialiasing, false);
    // DestinationOver shows only where the destination is not yet opaque, so colours already drawn
    // stay.
    painter_.setCompositionMode(QPainter::CompositionMode_DestinationOver);
    painter_.fillRect(area, Qt::white);
    // Bit for bit where the paint engine can: the XOR clears the opaque
    // alpha, which OR with opaque black then restores, colours untouched.
    // Elsewhere the difference of the colours comes nearest.
    const QPaintEngine* engine = painter_.paintEngine();
    const bool bitwise = engine && engine->hasFeature(QPaintEngine::RasterOpModes);
    const auto mode = bitwise ? QPainter::RasterOp_SourceXorDestination : QPainter::CompositionMode_Difference;
    if (image.isNull()) {
        // On one channel, white 0xFF ^ 0x33 is 0xCC, and a second 0x33 brings back 0xFF.
        // Difference gives the same as XOR wherever either value is 0 or 255.
        painter_.setCompositionMode(mode);
        painter_.fillRect(area, brush);
    } else {
        // Made opaque so that the alpha of source and destination XORs to 0, as the repair below
        // expects.
        const QImage opaque = image.convertToFormat(QImage::Format_RGB32);
        drawImageMapped(opaque, source, rectToRect(source, dest), mode, 1.0);
        // The bitmap's transform is still set, while the alpha fill below is in logical units.
        prepareTransform();
    }
    // Alpha goes from 0xFF ^ 0xFF = 0 back to 0 | 0xFF = 0xFF. Difference leaves the alpha opaque,
    // so that path needs no repair.
    if (bitwise) {
        painter_.setCompositionMode(QPainter::RasterOp_SourceOrDestination);
        painter_.fillRect(area, QColor(0, 0, 0, 255));
    }
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_.setRenderHint(QPainter::Antialiasing, true);
    drew_ = true;
}

bool DeviceContext::blendable(const QRectF& dest, const QImage& image, const QRectF& source)
{
    if (image.isNull() || dest.width() == 0 || dest.height() == 0 || source.width() == 0 || source.height() == 0)
        return false;
    // The charge is spent even if the transform is refused afterwards, so this is to be called
    // once per blit and not as a plain query.
    if (!chargeArea(dest, PixelWork::Resampled, false, double(image.width()) * double(image.height())))
        return false;
    const QTransform l2t = logicalToTarget();
    return saneTransform(l2t) && !absurd(l2t.mapRect(dest));
}

void DeviceContext::alphaBlend(const QRectF& dest, const QImage& image, const QRectF& source, int constantAlpha)
{
    if (!blendable(dest, image, source))
        return;
    // The constant alpha multiplies any alpha the image has itself: 128 gives an opacity of 128 /
    // 255, about 0.5.
    drawImageMapped(image, source, rectToRect(source, dest), QPainter::CompositionMode_SourceOver,
                    std::clamp(constantAlpha, 0, 255) / 255.0);
}

void DeviceContext::transparentBlt(const QRectF& dest, const QImage& image, const QRectF& source, QRgb key)
{
    if (!blendable(dest, image, source))
        return;
    const QRect area = source.toAlignedRect().intersected(image.rect());
    const QImage keyed = withTransparent(image, source, key, false);
    // Null here means that the source rectangle misses the bitmap altogether.
    if (keyed.isNull())
        return;
    drawImageMapped(keyed, QRectF(QPointF(0, 0), keyed.size()),
                    QTransform::fromTranslate(area.left(), area.top()) * rectToRect(source, dest),
                    QPainter::CompositionMode_SourceOver, 1.0);
}

void DeviceContext::maskBlt(const QRectF& dest, const QImage& image, const QRectF& source, const QImage& mask,
                            QPointF maskOrigin, std::uint32_t rop)
{
    // MAKEROP4: the low three bytes are the operation where the mask is 1,
    // the top byte the operation code where it is 0. The common use keeps
    // the destination there (the code of NOOP), which is a transparent
    // sprite.
    constexpr std::uint32_t kKeepDestination = (U_NOOP >> 16) & 0xFF;
    // For 0xAACC0020 the foreground is 0xCC0020, a plain copy, and the background code 0xAA keeps
    // the destination.
    const std::uint32_t foreRop = rop & 0x00FFFFFF;
    const std::uint32_t backCode = (rop >> 24) & 0xFF;
    // Without a mask, or with another background, the foreground operation covers the whole
    // destination. Going through stretchBlt, it can become part of a held sprite sequence.
    if (mask.isNull() || image.isNull() || backCode != kKeepDestination) {
        stretchBlt(dest, image, source, foreRop);
        return;
    }
    const QRect area = source.toAlignedRect().intersected(image.rect());
    if (area.isEmpty() ||
        !chargeArea(dest, PixelWork::Resampled, false, double(area.width()) * double(area.height()), true))
        return;
    QImage keyed = image.copy(area).convertToFormat(QImage::Format_ARGB32);
    // maskOrigin is the mask pixel that belongs to the source's top left, and keyed starts at
    // area. With source and area both starting at 10 and an origin of 4, column 0 reads mask
    // column 4 - 10 + 10 = 4.
    const int offsetX = int(std::lround(maskOrigin.x() - source.left())) + area.left();
    const int offsetY = int(std::lround(maskOrigin.y() - source.top())) + area.top();
    for (int y = 0; y < keyed.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(keyed.scanLine(y));
        for (int x = 0; x < keyed.width(); ++x) {
            const int mx = offsetX + x, my = offsetY + y;
            // Pixels beyond the edge of the mask count as 0 and leave the destination showing.
            if (!(mask.valid(mx, my) && qGray(mask.pixel(mx, my)) >= 128))
                row[x] = 0;
        }
    }
    drawImageMapped(keyed, QRectF(QPointF(0, 0), keyed.size()),
                    QTransform::fromTranslate(area.left(), area.top()) * rectToRect(source, dest),
                    QPainter::CompositionMode_SourceOver, 1.0);
}

void DeviceContext::plgBlt(const std::array<QPointF, 3>& corners, const QImage& image, const QRectF& source,
                           const QImage& mask, QPointF maskOrigin)
{
    if (image.isNull() || source.width() == 0 || source.height() == 0)
        return;
    // The fourth corner follows from the other three: (0, 0), (10, 2) and (3, 8) give (13, 10).
    // The points are not in outline order, which makes no difference to the bounding rectangle.
    const QPolygonF parallelogram = QPolygonF() << corners[0] << corners[1] << corners[2]
                                                << corners[1] + corners[2] - corners[0];
    const double pixels = double(image.width()) * double(image.height());
    if (!chargeArea(parallelogram.boundingRect(), PixelWork::Resampled, false, pixels, !mask.isNull()))
        return;
    const QTransform map = rectToParallelogram(source, corners[0], corners[1], corners[2]);
    if (!saneTransform(map) || !saneTransform(logicalToTarget()))
        return;
    QImage drawn = image;
    if (!mask.isNull()) {
        drawn = image.convertToFormat(QImage::Format_ARGB32);
        // The mask's offset from the source, rounded as MaskBlt rounds it.
        const int offsetX = int(std::lround(maskOrigin.x() - source.left()));
        const int offsetY = int(std::lround(maskOrigin.y() - source.top()));
        // The whole bitmap is masked here, so no area offset is added as in maskBlt: with a source
        // left of 10 and an origin of 4, column 10 reads mask column 4.
        for (int y = 0; y < drawn.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(drawn.scanLine(y));
            for (int x = 0; x < drawn.width(); ++x) {
                const int mx = offsetX + x, my = offsetY + y;
                if (!(mask.valid(mx, my) && qGray(mask.pixel(mx, my)) >= 128))
                    row[x] = 0;
            }
        }
    }
    drawImageMapped(drawn, source, map, QPainter::CompositionMode_SourceOver, 1.0);
}

void DeviceContext::gradientRect(const GradientVertex& a, const GradientVertex& b, bool vertical)
{
    // The vertices may come in either order. The rectangle is normalized for the fill, while the
    // gradient keeps the original points so that each colour stays at its own vertex.
    const QRectF r = QRectF(a.point, b.point).normalized();
    if (!chargeArea(r, PixelWork::Shaded, false) || r.isEmpty())
        return;
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t) || absurd(l2t.mapRect(r)))
        return;
    // The ends differ in one coordinate only, so the colour is constant along the other axis.
    QLinearGradient gradient(vertical ? QPointF(0, a.point.y()) : QPointF(a.point.x(), 0),
                             vertical ? QPointF(0, b.point.y()) : QPointF(b.point.x(), 0));
    gradient.setColorAt(0, a.color);
    gradient.setColorAt(1, b.color);
    prepareTransform();
    painter_.fillRect(r, gradient);
    drew_ = true;
}

void DeviceContext::gradientTriangle(const GradientVertex& a, const GradientVertex& b, const GradientVertex& c)
{
    const QTransform l2t = logicalToTarget();
    if (!saneTransform(l2t))
        return;
    // The vertices are mapped to target coordinates at once; from here on the work is in target
    // pixels and base_ is the painter's only transform.
    const QPointF p0 = l2t.map(a.point), p1 = l2t.map(b.point), p2 = l2t.map(c.point);
    QPolygonF triangle;
    triangle << p0 << p1 << p2;
    const QRectF bounds = triangle.boundingRect();
    if (absurd(bounds))
        return;
    // Clipping to the target bounds both the pixel loop and the size of the shade image.
    const QRect area = bounds.toAlignedRect().intersected(target_.toAlignedRect());
    if (area.isEmpty())
        return;
    // Counts the clipped bounding box, not the triangle inside it. 2000 by 2000 is exactly the
    // limit and is still shaded pixel by pixel.
    const double pixels = double(area.width()) * double(area.height());
    painter_.setTransform(base_);
    if (pixels > kMaxGradientPixels) {
        const QColor mean((a.color.red() + b.color.red() + c.color.red()) / 3,
                          (a.color.green() + b.color.green() + c.color.green()) / 3,
                          (a.color.blue() + b.color.blue() + c.color.blue()) / 3);
        QPainterPath p;
        p.addPolygon(triangle);
        if (!chargeFill(p, base_, mean, false))
            return;
        painter_.fillPath(p, mean);
        drew_ = true;
        return;
    }
    if (!budget_.spend(triangleShadingWork(pixels)))
        return;
    // Twice the signed area of the triangle. Near zero the corners lie on one line, and dividing
    // by it would give meaningless weights.
    const double det = (p1.y() - p2.y()) * (p0.x() - p2.x()) + (p2.x() - p1.x()) * (p0.y() - p2.y());
    if (std::abs(det) < 1e-9)
        return;
    QImage shade(area.size(), QImage::Format_ARGB32_Premultiplied);
    if (shade.isNull())
        return;
    // A new QImage starts with undefined pixels, and the loop writes only those inside the
    // triangle.
    shade.fill(Qt::transparent);
    for (int y = 0; y < area.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(shade.scanLine(y));
        const double py = area.top() + y + 0.5;
        for (int x = 0; x < area.width(); ++x) {
            const double px = area.left() + x + 0.5;
            // Each weight is 1 at its own corner and 0 on the opposite edge. For (0, 0), (10, 0),
            // (0, 10) and the point (2.5, 2.5), det is 100, w0 is (-25 + 75) / 100 = 0.5, and w1
            // and w2 are 0.25; reds of 200, 100 and 0 mix to 125.
            const double w0 = ((p1.y() - p2.y()) * (px - p2.x()) + (p2.x() - p1.x()) * (py - p2.y())) / det;
            const double w1 = ((p2.y() - p0.y()) * (px - p2.x()) + (p0.x() - p2.x()) * (py - p2.y())) / det;
            const double w2 = 1 - w0 - w1;
            // The small tolerance keeps pixels on an edge that rounding put just outside, so
            // triangles sharing that edge leave no gap.
            if (w0 < -1e-6 || w1 < -1e-6 || w2 < -1e-6)
                continue;
            auto mix = [&](int ca, int cb, int cc) {
                return std::clamp(int(std::lround(w0 * ca + w1 * cb + w2 * cc)), 0, 255);
            };
            // qRgb gives full alpha, so the colour is already a valid premultiplied value.
            row[x] = qRgb(mix(a.color.red(), b.color.red(), c.color.red()),
                          mix(a.color.green(), b.color.green(), c.color.green()),
                          mix(a.color.blue(), b.color.blue(), c.color.blue()));
        }
    }
    painter_.drawImage(area.topLeft(), shade);
    drew_ = true;
}

}  // namespace imaging::metafile
