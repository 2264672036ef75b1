#include "imaging/metafile/DeviceContext.h"

#include "imaging/metafile/Costs.h"
#include "imaging/metafile/Geometry.h"

#include <uemf.h>

#include <algorithm>
#include <cmath>

// Clipping and regions: the clip kept in target pixels, and regions filled,
// framed and inverted.

namespace imaging::metafile {

namespace {

// Rectangles a clip combination may make before its bounding box stands in
// for it (the clip keeps at most kMaxRegionRects).
constexpr std::uint64_t kMaxCombinedRects = 8 * kMaxRegionRects;
// A clip moved further than this many pixels is moved out of every
// target.
constexpr double kMaxClipOffset = 1e7;

}  // namespace

// ---------------------------------------------------------------- clipping

QRegion DeviceContext::targetRegion() const { return QRegion(target_.toAlignedRect()); }

QRegion DeviceContext::regionToTarget(const GdiRegion& region) const
{
    // Uniting costs more than reading: the caller charged the rectangles.
    return rectsRegion(region.rects, region.logical ? logicalToTarget() : deviceToTarget_);
}

void DeviceContext::combineClip(const QRegion& region, int mode)
{
    const QRegion current = state_.clipped ? state_.clip : targetRegion();
    if (++clipOperations_ > kMaxClipOperations ||
        !budget_.spend(clipChangeWork(current.rectCount(), region.rectCount())))
        return;
    // Combining costs what it makes; a clip that could come out finer than
    // is followed gets its bounding box without being made.
    const std::uint64_t most = mode == U_RGN_COPY ? std::uint64_t(region.rectCount()) : combinedRectBound(current, region);
    QRegion next;
    if (most > kMaxCombinedRects) {
        next = QRegion(combinedBounds(current, region, mode));
    } else {
        if (!budget_.spend(combinedRectsWork(double(most))))
            return;
        next = combineRegions(current, region, mode);
    }
    if (next.rectCount() > int(kMaxRegionRects))
        next = QRegion(next.boundingRect());
    state_.clip = next;
    state_.clipped = true;
    applyClip();
}

void DeviceContext::applyClip()
{
    // Intersected and handed over whole each time: a clip kept fine costs
    // this wherever it is set again (a restore, an offset, EMF+ playing).
    budget_.spend(clipSetWork(state_.clipped ? state_.clip.rectCount() : 1));
    painter_.setTransform(base_);
    QRegion visible = targetRegion();
    if (state_.clipped)
        visible &= state_.clip;
    if (hadClip_)
        visible &= initialClip_;
    painter_.setClipRegion(visible, Qt::ReplaceClip);
    // Every figure is priced within this; it changes only with the clip.
    visible_ = base_.mapRect(QRectF(visible.boundingRect()));
    if (const QPaintDevice* device = painter_.device())
        visible_ &= QRectF(0, 0, device->width(), device->height());
}

void DeviceContext::restorePainterClip() { applyClip(); }

void DeviceContext::intersectClipRect(const QRectF& box)
{
    combineClip(rectRegion(box, logicalToTarget()), U_RGN_AND);
}

void DeviceContext::excludeClipRect(const QRectF& box)
{
    combineClip(rectRegion(box, logicalToTarget()), U_RGN_DIFF);
}

void DeviceContext::selectClipRegion(const GdiRegion* region, int mode)
{
    if (!region) {
        if (mode == U_RGN_COPY) {
            state_.clipped = false;
            state_.clip = QRegion();
            applyClip();
        }
        return;
    }
    if (!budget_.spend(uniteWork(double(region->rects.size()))))
        return;
    combineClip(regionToTarget(*region), mode);
}

void DeviceContext::selectClipRegionObject(std::uint32_t index)
{
    selectClipRegion(objects_.region(index), U_RGN_COPY);
}

void DeviceContext::offsetClip(QPointF delta)
{
    if (!state_.clipped)
        return;
    const QTransform l2t = logicalToTarget();
    const QPointF d = l2t.map(delta) - l2t.map(QPointF(0, 0));
    if (!std::isfinite(d.x()) || !std::isfinite(d.y()) || std::abs(d.x()) > kMaxClipOffset ||
        std::abs(d.y()) > kMaxClipOffset || !budget_.spend(clipSetWork(state_.clip.rectCount())))
        return;
    state_.clip.translate(int(std::lround(d.x())), int(std::lround(d.y())));
    applyClip();
}

// ---------------------------------------------------------------- regions

void DeviceContext::fillRegion(const GdiRegion& region, const GdiBrush& brush)
{
    if (!budget_.spend(uniteWork(double(region.rects.size()))) || !brushVisible(brush) || !chargeBrush(brush))
        return;
    const QRegion r = regionToTarget(region);
    if (r.isEmpty())
        return;
    painter_.setTransform(base_);
    QPainterPath p;
    p.addRegion(r);
    const QBrush b = makeBrush(brush, base_);
    if (!chargeFill(p, base_, b, false))
        return;
    painter_.fillPath(p, b);
    drew_ = true;
}

void DeviceContext::frameRegion(const GdiRegion& region, const GdiBrush& brush, QSizeF stroke)
{
    const double rects = double(region.rects.size());
    if (!budget_.spend(uniteWork(rects) + frameWork(rects)) || !brushVisible(brush) || !chargeBrush(brush))
        return;
    const QRegion r = regionToTarget(region);
    if (r.isEmpty())
        return;
    const QTransform l2t = logicalToTarget();
    const int w = std::max(1, int(std::lround(std::abs(stroke.width() * std::hypot(l2t.m11(), l2t.m12())))));
    const int h = std::max(1, int(std::lround(std::abs(stroke.height() * std::hypot(l2t.m21(), l2t.m22())))));
    const QRegion inner = r & r.translated(w, 0) & r.translated(-w, 0) & r.translated(0, h) & r.translated(0, -h);
    painter_.setTransform(base_);
    QPainterPath p;
    p.addRegion(r - inner);
    const QBrush b = makeBrush(brush, base_);
    if (!chargeFill(p, base_, b, false))
        return;
    painter_.fillPath(p, b);
    drew_ = true;
}

void DeviceContext::invertRegion(const GdiRegion& region)
{
    if (!budget_.spend(uniteWork(double(region.rects.size()))))
        return;
    const QRegion r = regionToTarget(region);
    QPainterPath p;
    p.addRegion(r);
    if (!chargeFill(p, base_, QBrush(Qt::white), true))
        return;
    painter_.setTransform(base_);
    painter_.setCompositionMode(QPainter::CompositionMode_Difference);
    painter_.fillPath(p, Qt::white);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    drew_ = true;
}

void DeviceContext::paintRegion(const GdiRegion& region) { fillRegion(region, state_.brush); }

}  // namespace imaging::metafile
