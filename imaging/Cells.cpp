#include "imaging/Cells.h"

#include "imaging/core/Workers.h"

#include <utility>

namespace imaging {

CellImage CellImage::readWith(const std::filesystem::path& file, const CellLook& look,
                              const std::function<Status(GpImage*, QImage*, QRectF*)>& draw)
{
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
    cell.status_ = draw(image.handle(), &cell.pixels_, &cell.placement_);
    if (cell.status_ != Status::Ok)
        cell.pixels_ = QImage();
    return cell;
}

CellImage CellImage::render(const std::filesystem::path& file, const CellLook& look)
{
    return readWith(file, look, [&](GpImage* image, QImage* pixels, QRectF* placement) {
        return renderImageCell(image, look.rect, look.ratio, look.background, pixels, placement);
    });
}

CellImage CellImage::renderInRows(const std::filesystem::path& file, const CellLook& look)
{
    return readWith(file, look, [&](GpImage* image, QImage* pixels, QRectF* placement) {
        return renderImageCellInRows(image, look.rect, look.ratio, pixels, placement);
    });
}

CellImage CellImage::indexed(const PixelBuffer& indices, const std::vector<PaletteColour>& palette,
                             const FileIdentity& identity, const CellLook& look)
{
    CellImage cell;
    cell.look_ = look;
    cell.identity_ = identity;
    cell.read_ = true;
    cell.status_ = renderIndexedCell(indices, palette, look.rect, look.ratio, &cell.pixels_, &cell.placement_);
    if (cell.status_ != Status::Ok)
        cell.pixels_ = QImage();
    return cell;
}

CellImage CellImage::reduced(const Image& decoded, const FileIdentity& identity, const CellLook& look)
{
    CellImage cell;
    cell.look_ = look;
    cell.identity_ = identity;
    cell.read_ = true;
    cell.status_ = decoded.empty() ? decoded.lastStatus()
                                   : renderImageCell(decoded.handle(), look.rect, look.ratio, look.background,
                                                     &cell.pixels_, &cell.placement_);
    if (cell.status_ != Status::Ok)
        cell.pixels_ = QImage();
    return cell;
}

CellImage CellImage::sharedAs(const FileIdentity& identity, const CellLook& look) const
{
    CellImage cell;
    cell.look_ = look;
    if (look.rect.size() != look_.rect.size() || look.ratio != look_.ratio || pixels_.isNull())
        return cell;
    cell.status_ = status_;
    cell.read_ = true;
    cell.identity_ = identity;
    cell.pixels_ = pixels_;
    cell.placement_ = placement_.translated(QPointF(look.rect.topLeft() - look_.rect.topLeft()));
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

const CellImage* CellCache::kept(std::size_t cell) const
{
    return cell < cells_.size() && cells_[cell] ? &*cells_[cell] : nullptr;
}

void CellCache::forget(std::size_t cell)
{
    if (cell < cells_.size())
        cells_[cell].reset();
}

}  // namespace imaging
