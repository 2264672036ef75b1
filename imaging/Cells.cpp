#include "imaging/Cells.h"

#include "imaging/core/Workers.h"

#include <atomic>
#include <utility>

namespace imaging {

namespace {

std::atomic<std::uint64_t> g_renders{0};

}  // namespace

CellImage CellImage::render(const std::filesystem::path& file, const CellLook& look)
{
    g_renders.fetch_add(1, std::memory_order_relaxed);
    CellImage cell;
    cell.look_ = look;
    // Taken before the read: whatever happens to the file from now on, the
    // pixels are of this version or a later one, and a later one no longer
    // matches this identity at the next paint.
    cell.status_ = fileIdentity(file, cell.identity_);
    if (cell.status_ != Status::Ok)
        return cell;
    cell.read_ = true;
    Image image(file);
    if (image.empty()) {
        cell.status_ = image.lastStatus();
        return cell;
    }
    cell.status_ = renderImageCell(image.handle(), look.rect, look.ratio, look.background, &cell.pixels_,
                                   &cell.placement_);
    if (cell.status_ != Status::Ok)
        cell.pixels_ = QImage();
    return cell;
}

Status drawCell(Graphics& graphics, const CellImage& cell)
{
    if (cell.pixels_.isNull())
        return cell.status_ == Status::Ok ? Status::EmptyObject : cell.status_;
    return drawImageCell(graphics.handle(), cell.pixels_, cell.placement_);
}

void renderCells(std::span<CellJob> jobs)
{
    forEachJob(jobs.size(), workerThreads(), [&](unsigned, std::size_t i) {
        jobs[i].result = CellImage::render(jobs[i].file, jobs[i].look);
    });
}

const CellImage* CellCache::find(std::size_t cell, const FileIdentity& now, const CellLook& look) const
{
    if (cell >= cells_.size() || !cells_[cell])
        return nullptr;
    const CellImage& kept = *cells_[cell];
    return kept.read() && kept.identity() == now && kept.look() == look ? &kept : nullptr;
}

const CellImage* CellCache::keep(std::size_t cell, CellImage image)
{
    if (cell >= cells_.size())
        return nullptr;
    cells_[cell] = std::move(image);
    return &*cells_[cell];
}

void CellCache::forget(std::size_t cell)
{
    if (cell < cells_.size())
        cells_[cell].reset();
}

std::uint64_t cellRenders() { return g_renders.load(std::memory_order_relaxed); }

}  // namespace imaging
