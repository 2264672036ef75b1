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

// What one clip change costs besides its rectangles.
constexpr std::uint64_t kClipChangeWork = 16;
// Rectangles a clip combination may make before its bounding box stands in
// for it (the clip keeps at most kMaxRegionRects), and what each costs:
// XOR, the costliest, takes two differences and a union.
constexpr std::uint64_t kMaxCombinedRects = 8 * kMaxRegionRects;
constexpr std::uint64_t kWorkPerCombinedRect = 3;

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
        !budget_.spend(kClipChangeWork + std::uint64_t(current.rectCount()) + std::uint64_t(region.rectCount())))
        return;
    // Combining costs what it makes; a clip that could come out finer than
    // is followed gets its bounding box without being made.
    const std::uint64_t most = mode == U_RGN_COPY ? std::uint64_t(region.rectCount()) : combinedRectBound(current, region);
    QRegion next;
    if (most > kMaxCombinedRects) {
        next = QRegion(combinedBounds(current, region, mode));
    } else {
        if (!budget_.spend(most * kWorkPerCombinedRect))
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
    if (!charge(16 * region->rects.size()))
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
    if (!std::isfinite(d.x()) || !std::isfinite(d.y()) || std::abs(d.x()) > 1e7 || std::abs(d.y()) > 1e7)
        return;
    state_.clip.translate(int(std::lround(d.x())), int(std::lround(d.y())));
    applyClip();
}

// ---------------------------------------------------------------- regions

void DeviceContext::fillRegion(const GdiRegion& region, const GdiBrush& brush)
{
    if (!charge(16 * region.rects.size()) || !brushVisible(brush))
        return;
    const QRegion r = regionToTarget(region);
    if (r.isEmpty())
        return;
    painter_.setTransform(base_);
    QPainterPath p;
    p.addRegion(r);
    painter_.fillPath(p, makeBrush(brush, base_));
    drew_ = true;
}

void DeviceContext::frameRegion(const GdiRegion& region, const GdiBrush& brush, QSizeF stroke)
{
    if (!charge(32 * region.rects.size()) || !brushVisible(brush))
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
    painter_.fillPath(p, makeBrush(brush, base_));
    drew_ = true;
}

void DeviceContext::invertRegion(const GdiRegion& region)
{
    if (!charge(16 * region.rects.size()))
        return;
    const QRegion r = regionToTarget(region);
    painter_.setTransform(base_);
    painter_.setCompositionMode(QPainter::CompositionMode_Difference);
    QPainterPath p;
    p.addRegion(r);
    painter_.fillPath(p, Qt::white);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    drew_ = true;
}

void DeviceContext::paintRegion(const GdiRegion& region) { fillRegion(region, state_.brush); }

}  // namespace imaging::metafile
