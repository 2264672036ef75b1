#pragma once

// Pictures drawn into the cells of a surface ahead of its paint, and kept
// between paints under the identity of the file each was read from: a
// repaint of files that have not changed reads none of them, while a file
// replaced, rewritten, touched or removed since shows as it is now.

#include "imaging/Objects.h"
#include "imaging/core/Files.h"

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QRgb>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace imaging {

// Where and how one cell is drawn: its rectangle in the surface's logical
// pixels, the surface's device pixel ratio, and the colour the surface has
// under the cell before anything is drawn there.
struct CellLook {
    QRect rect;
    qreal ratio = 1;
    QRgb background = 0;

    friend bool operator==(const CellLook&, const CellLook&) = default;
};

// One picture file drawn ahead for a cell of one look: the pixels that
// Graphics::drawImage would leave in the cell, or the status that left it
// empty, and the identity the file had before it was read. The pixels are
// never of an older version of the file than that identity names.
class CellImage {
public:
    CellImage() = default;

    // Reads `file` and draws it for `look`. Runs on any thread.
    static CellImage render(const std::filesystem::path& file, const CellLook& look);
    // The cell of pixels already decoded, from the file that had `identity`
    // before it was read: the one reduction of `decoded`'s pixels (for a
    // metafile, of the raster it was drawn into; its own cell is its
    // drawing, which render() makes from the file).
    static CellImage reduced(const Image& decoded, const FileIdentity& identity, const CellLook& look);
    // render(), where the file's decoder hands its rows over band by band:
    // the decoded picture is never whole in memory. Any other file, or one
    // whose rows do not all decode, leaves the cell without pixels
    // (NotImplemented, or the status that stopped the decode), for a paint
    // to draw from its file.
    static CellImage renderInRows(const std::filesystem::path& file, const CellLook& look);
    // The cell of the file that had `identity`, whose decoded pixels are
    // exactly `palette`'s entries at `indices` (as its encoder knows them).
    static CellImage indexed(const PixelBuffer& indices, const std::vector<PaletteColour>& palette,
                             const FileIdentity& identity, const CellLook& look);
    // These pixels as the cell of another file that holds the same pixels,
    // drawn in `look`'s place; a cell of another size or ratio keeps
    // nothing, so that a paint draws it from its file.
    CellImage sharedAs(const FileIdentity& identity, const CellLook& look) const;

    Status status() const { return status_; }
    // Whether there was a file, so that identity() names what was read.
    bool read() const { return read_; }
    const FileIdentity& identity() const { return identity_; }
    const CellLook& look() const { return look_; }
    // What the cell draws: null when it draws nothing.
    const QImage& pixels() const { return pixels_; }

private:
    friend Status drawCell(Graphics& graphics, const CellImage& cell);
    // A cell read from `file`, its image drawn by `draw`.
    static CellImage readWith(const std::filesystem::path& file, const CellLook& look,
                              const std::function<Status(GpImage*, QImage*, QRectF*)>& draw);

    Status status_ = Status::EmptyObject;
    bool read_ = false;
    FileIdentity identity_;
    CellLook look_;
    QImage pixels_;
    QRectF placement_;
};

// Draws the cell's pixels where they belong on the surface; draws nothing
// and answers the cell's status when it has no pixels.
Status drawCell(Graphics& graphics, const CellImage& cell);

// One cell a paint needs drawn ahead, and what came of it.
struct CellJob {
    std::size_t cell = 0;
    std::filesystem::path file;
    CellLook look;
    CellImage result;
};

// Renders every job, large files' decodes side by side on worker threads;
// the calling thread renders too, so a system that refuses threads only
// makes it slower.
void renderCells(std::span<CellJob> jobs);

// One kept image per cell, for a fixed number of cells: at most that many
// cells' pixels are held.
class CellCache {
public:
    explicit CellCache(std::size_t cells) : cells_(cells) {}

    // The image kept for `cell` when it was made for `look` from the version
    // of its file that `now` identifies; nullptr otherwise.
    const CellImage* find(std::size_t cell, const FileIdentity& now, const CellLook& look) const;
    // Keeps `image` for `cell`, in place of what the cell kept; answers the
    // kept image (nullptr for a cell beyond the cache's).
    const CellImage* keep(std::size_t cell, CellImage image);
    void forget(std::size_t cell);
    // What `cell` keeps now, whatever it was made for; nullptr when nothing.
    const CellImage* kept(std::size_t cell) const;

private:
    std::vector<std::optional<CellImage>> cells_;
};

}  // namespace imaging
