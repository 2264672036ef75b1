/*
 * Holds the device state and turns its window, viewport and world settings into the one transform
 * that drawing goes through. Mapping setters write state_ and drop the cached transform;
 * logicalToTarget() rebuilds it on next use, and prepareTransform() sets it on the painter over
 * the transform found at construction. For a WMF, viewport calls made before the first drawing
 * only move the anchors, while later ones are converted into the frame's units. State restores,
 * palette selections and painted areas are charged to the budget, and a refused charge leaves the
 * state as it was.
 */
#include "imaging/metafile/DeviceContext.h"

#include "imaging/metafile/Geometry.h"

#include <uemf.h>

#include <algorithm>
#include <cmath>

// State and mapping: construction, saved states, the window, viewport and
// world mapping, and selection from the object table. Drawing lives in
// the other DeviceContext*.cpp files, one per kind.

namespace imaging::metafile {

namespace {

// ModifyWorldTransform's mode that replaces the transform, newer than
// uemf.h.
constexpr std::uint32_t kMwtSet = 4;

}  // namespace

DeviceContext::DeviceContext(QPainter& painter, const QRectF& target, const QTransform& deviceToTarget,
                             QSizeF pixelsPerMm, bool wmf, Budget& budget, const RasterDecoders& decoders)
    : painter_(painter),
      target_(target),
      deviceToTarget_(deviceToTarget),
      pixelsPerMm_(pixelsPerMm),
      wmf_(wmf),
      budget_(budget),
      decoders_(decoders)
{
    // Paired with the restore() in the destructor, so the painter must outlive this object.
    painter_.save();
    base_ = painter_.transform();
    hadClip_ = painter_.hasClipping();
    // Read before anything changes the painter's transform, because clipRegion() answers in the
    // painter's current logical coordinates.
    if (hadClip_)
        initialClip_ = painter_.clipRegion();
    painter_.setRenderHint(QPainter::Antialiasing, true);
    painter_.setRenderHint(QPainter::TextAntialiasing, true);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    state_.font.face = QStringLiteral("Arial");
    if (wmf_)
        state_.mapMode = U_MM_ANISOTROPIC;
    // Also gives visible_ its first value, which the area charges measure against.
    applyClip();
}

DeviceContext::~DeviceContext()
{
    // Blits still held back must be drawn while the painter has this context's transform and clip,
    // so before restore().
    flushPendingBlits();
    painter_.restore();
}

// ---------------------------------------------------------------- states

double DcState::copiedEntries() const { return double(palette.size() + pen.userDashes.size()); }

void DeviceContext::saveDC()
{
    // A save refused for depth is counted so that its matching restore is swallowed too. With two
    // refused, the next two restores of -1 do nothing and the third pops the newest real state,
    // which keeps nested pairs matched.
    if (saved_.size() >= kMaxSaveDepth) {
        ++refusedSaves_;
        return;
    }
    if (budget_.spend(stateWork(state_.copiedEntries())))
        saved_.push_back(state_);
}

void DeviceContext::restoreDC(std::int64_t which)
{
    if (refusedSaves_ > 0 && which == -1) {
        --refusedSaves_;
        return;
    }
    // Negative values count back from the newest state, positive ones up from the oldest. With
    // three saved, -1 gives index 2 and 1 gives index 0; zero does nothing.
    const std::int64_t depth = std::int64_t(saved_.size());
    std::int64_t index = 0;
    if (which < 0)
        index = depth + which;
    else if (which > 0)
        index = which - 1;
    else
        return;
    if (index < 0 || index >= depth || !budget_.spend(stateWork(saved_[std::size_t(index)].copiedEntries())))
        return;
    state_ = saved_[std::size_t(index)];
    // Drops the restored entry and those saved after it, so it must follow the copy above.
    // Restoring index 0 of three empties the stack.
    saved_.resize(std::size_t(index));
    mappingChanged();
    applyClip();
}

// ---------------------------------------------------------------- mapping

void DeviceContext::setInitialWindow(const QRectF& frame)
{
    // With window and viewport equal, the page scale is 1 and the offset 0, so logical units are
    // frame units until the file sets a window.
    state_.windowOrg = frame.topLeft();
    state_.windowExt = frame.size();
    state_.viewportOrg = frame.topLeft();
    state_.viewportExt = frame.size();
    wmfFrame_ = frame;
    mappingChanged();
}

// A WMF's viewport is wherever the player puts the picture: the viewport
// a file has set up when it starts drawing is taken as the frame, and
// later settings, offsets and scalings move and stretch the drawing
// relative to it, as they move it on the device the file was made for.
QSizeF DeviceContext::wmfDeviceScale() const
{
    // With a frame 200 wide and an anchor 1000 wide the factor is 0.2, so a later viewport extent
    // of 500 becomes 100 frame units. Until an extent is anchored, device and frame units count as
    // equal.
    if (!wmfViewportExtAnchor_)
        return QSizeF(1, 1);
    return QSizeF(wmfFrame_.width() / wmfViewportExtAnchor_->width(),
                  wmfFrame_.height() / wmfViewportExtAnchor_->height());
}

QPointF DeviceContext::wmfDeviceToFrame(QPointF devicePoint) const
{
    const QSizeF k = wmfDeviceScale();
    return wmfFrame_.topLeft() + QPointF((devicePoint.x() - wmfViewportOrgAnchor_.x()) * k.width(),
                                         (devicePoint.y() - wmfViewportOrgAnchor_.y()) * k.height());
}

void DeviceContext::setMapMode(int mode)
{
    if (mode < U_MM_MIN || mode > U_MM_MAX)
        return;
    state_.mapMode = mode;
    mappingChanged();
}

void DeviceContext::setWindowOrg(QPointF origin)
{
    state_.windowOrg = origin;
    mappingChanged();
}

void DeviceContext::setWindowExt(QSizeF extent)
{
    if (extent.width() == 0 || extent.height() == 0)
        return;  // GDI refuses a zero extent
    state_.windowExt = extent;
    mappingChanged();
}

void DeviceContext::setViewportOrg(QPointF origin)
{
    if (wmf_) {
        // Before the first drawing the stored viewport stays on the frame and only the anchor
        // moves, so the cached transform remains valid.
        if (!drew_) {
            wmfViewportOrgAnchor_ = origin;
            return;
        }
        origin = wmfDeviceToFrame(origin);
    }
    state_.viewportOrg = origin;
    mappingChanged();
}

void DeviceContext::setViewportExt(QSizeF extent)
{
    if (extent.width() == 0 || extent.height() == 0)
        return;
    if (wmf_) {
        if (!drew_) {
            wmfViewportExtAnchor_ = extent;
            return;
        }
        const QSizeF k = wmfDeviceScale();
        extent = QSizeF(extent.width() * k.width(), extent.height() * k.height());
    }
    state_.viewportExt = extent;
    mappingChanged();
}

void DeviceContext::offsetWindowOrg(QPointF delta)
{
    state_.windowOrg += delta;
    mappingChanged();
}

void DeviceContext::offsetViewportOrg(QPointF delta)
{
    if (wmf_) {
        if (!drew_) {
            wmfViewportOrgAnchor_ += delta;
            return;
        }
        // An offset is a difference between points, so it is scaled but not shifted by the anchor.
        const QSizeF k = wmfDeviceScale();
        delta = QPointF(delta.x() * k.width(), delta.y() * k.height());
    }
    state_.viewportOrg += delta;
    mappingChanged();
}

void DeviceContext::scaleWindowExt(double xNum, double xDenom, double yNum, double yDenom)
{
    // A zero denominator would divide by zero, and a zero numerator would make the zero extent
    // that setWindowExt() refuses.
    if (xDenom == 0 || yDenom == 0 || xNum == 0 || yNum == 0)
        return;
    setWindowExt(QSizeF(state_.windowExt.width() * xNum / xDenom, state_.windowExt.height() * yNum / yDenom));
}

// Not routed through setViewportExt(), whose WMF conversion would scale the already converted
// extent a second time.
void DeviceContext::scaleViewportExt(double xNum, double xDenom, double yNum, double yDenom)
{
    if (xDenom == 0 || yDenom == 0 || xNum == 0 || yNum == 0)
        return;
    if (wmf_ && !drew_) {
        if (wmfViewportExtAnchor_)
            wmfViewportExtAnchor_ = QSizeF(wmfViewportExtAnchor_->width() * xNum / xDenom,
                                           wmfViewportExtAnchor_->height() * yNum / yDenom);
        return;
    }
    // The extent is scaled where it is kept, in the frame's units.
    state_.viewportExt = QSizeF(state_.viewportExt.width() * xNum / xDenom, state_.viewportExt.height() * yNum / yDenom);
    mappingChanged();
}

void DeviceContext::setWorldTransform(const QTransform& transform)
{
    if (!saneTransform(transform))
        return;
    state_.world = transform;
    mappingChanged();
}

void DeviceContext::modifyWorldTransform(const QTransform& transform, std::uint32_t mode)
{
    QTransform next = state_.world;
    // In Qt, a * b applies a first. With a world that doubles and a new matrix that adds 10, x = 1
    // becomes 22 by left multiplication and 12 by right.
    switch (mode) {
    case U_MWT_IDENTITY: next = QTransform(); break;
    // GDI's left multiplication applies the new matrix first.
    case U_MWT_LEFTMULTIPLY: next = transform * state_.world; break;
    case U_MWT_RIGHTMULTIPLY: next = state_.world * transform; break;
    case kMwtSet: next = transform; break;
    default: return;
    }
    // Tested on the product, since repeated multiplication can grow out of range even when each
    // factor is reasonable.
    if (!saneTransform(next))
        return;
    state_.world = next;
    mappingChanged();
}

QTransform DeviceContext::pageTransform() const
{
    double sx = 1, sy = 1;
    int mode = state_.mapMode;
    // A WMF's scale comes from its window and the frame, so the metric and text modes are not used
    // for it; isotropic stays apart because it evens out the two scales.
    if (wmf_ && mode != U_MM_ISOTROPIC)
        mode = U_MM_ANISOTROPIC;
    switch (mode) {
    case U_MM_TEXT: break;
    // The metric modes have y pointing up, hence the negative sy. At 4 pixels per mm, 100 units of
    // 0.1 mm come to 40 pixels.
    case U_MM_LOMETRIC: sx = pixelsPerMm_.width() * 0.1; sy = -pixelsPerMm_.height() * 0.1; break;
    case U_MM_HIMETRIC: sx = pixelsPerMm_.width() * 0.01; sy = -pixelsPerMm_.height() * 0.01; break;
    case U_MM_LOENGLISH: sx = pixelsPerMm_.width() * 0.254; sy = -pixelsPerMm_.height() * 0.254; break;
    case U_MM_HIENGLISH: sx = pixelsPerMm_.width() * 0.0254; sy = -pixelsPerMm_.height() * 0.0254; break;
    case U_MM_TWIPS: sx = pixelsPerMm_.width() * 25.4 / 1440; sy = -pixelsPerMm_.height() * 25.4 / 1440; break;
    case U_MM_ISOTROPIC:
    case U_MM_ANISOTROPIC:
        sx = state_.viewportExt.width() / state_.windowExt.width();
        sy = state_.viewportExt.height() / state_.windowExt.height();
        // Scales of 2 and -1 become 1 and -1.
        if (mode == U_MM_ISOTROPIC) {
            // GDI shrinks the larger scale to the smaller, keeping signs.
            const double m = std::min(std::abs(sx), std::abs(sy));
            sx = std::copysign(m, sx);
            sy = std::copysign(m, sy);
        }
        break;
    default: break;
    }
    // The offset makes the window origin land on the viewport origin: with origins 10 and 5 and a
    // scale of 2 it is 5 - 20 = -15, and x = 10 maps to 20 - 15 = 5.
    return QTransform(sx, 0, 0, sy, state_.viewportOrg.x() - state_.windowOrg.x() * sx,
                      state_.viewportOrg.y() - state_.windowOrg.y() * sy);
}

// Any change to the world, window, viewport or map mode must end here, or drawing goes on with the
// old transform.
void DeviceContext::mappingChanged() { l2tValid_ = false; }

QTransform DeviceContext::logicalToTarget() const
{
    if (!l2tValid_) {
        // Applied left to right: world, then page, then device to target.
        l2t_ = state_.world * pageTransform() * deviceToTarget_;
        l2tValid_ = true;
    }
    return l2t_;
}

void DeviceContext::prepareTransform(const QTransform& extra)
{
    // `extra` acts first, on coordinates not yet logical, and base_ last, so the caller's own
    // painter transform still holds.
    painter_.setTransform(extra * logicalToTarget() * base_);
}

// The extra 1 makes a record without points cost something too.
bool DeviceContext::charge(std::uint64_t points) { return budget_.spend(1 + points); }

bool DeviceContext::chargeArea(const QRectF& logical, PixelWork paint, bool blended, double sourcePixels, bool masked)
{
    const std::uint64_t source = masked ? maskedSourceWork(sourcePixels) : sourceWork(sourcePixels);
    // The bitmap's reading is charged first; if that is refused, the painted area is not charged
    // at all.
    return budget_.spend(source) &&
           chargeDeviceArea((logicalToTarget() * base_).mapRect(logical.normalized()), paint, blended);
}

bool DeviceContext::chargeDeviceArea(const QRectF& device, PixelWork paint, bool blended)
{
    const Area area = areaWithin(device, visible_);
    return budget_.spend(areaWork(area.pixels, area.rows, paint, blended));
}

// ---------------------------------------------------------------- objects

void DeviceContext::select(const GdiObject& o)
{
    // The object is copied into the state, so later changes to its table slot do not alter what is
    // selected.
    if (const auto* pen = std::get_if<GdiPen>(&o))
        state_.pen = *pen;
    else if (const auto* brush = std::get_if<GdiBrush>(&o))
        state_.brush = *brush;
    else if (const auto* font = std::get_if<GdiFont>(&o))
        state_.font = *font;
    else if (const auto* palette = std::get_if<GdiPalette>(&o)) {
        // If the budget cannot cover the copy, the previous palette stays selected.
        if (budget_.spend(stateWork(double(palette->entries.size()))))
            state_.palette = palette->entries;
    }
    else if (const auto* region = std::get_if<GdiRegion>(&o))
        selectClipRegion(region, U_RGN_COPY);
    // Palette-index colours are looked up in the palette selected now,
    // whichever of pen, brush and palette came first.
    if (state_.pen.paletteIndex)
        state_.pen.color = paletteColour(state_.palette, *state_.pen.paletteIndex);
    if (state_.brush.paletteIndex)
        state_.brush.color = paletteColour(state_.palette, *state_.brush.paletteIndex);
}

void DeviceContext::selectObject(std::uint32_t index)
{
    if (const GdiObject* o = objects_.find(index))
        select(*o);
}

void DeviceContext::selectStockObject(std::uint32_t stock) { select(ObjectTable::stock(stock)); }

}  // namespace imaging::metafile
