#pragma once

// What arrived of a TIFF's strips or tiles: which of them its file holds,
// whether those can make the picture its header claims, and the parts of
// the picture lost with the chunks that did not arrive or did not decode,
// made transparent once every chunk has been read. Internal to the codecs.

#include "imaging/core/Pixels.h"

#include <tiffio.h>

#include <cstdint>
#include <vector>

namespace imaging::codecs::tiff::detail {

// A header with more strips or tiles than this is a hostile file, not a
// picture: checking and reading each one costs time even when it is empty.
inline constexpr std::uint32_t kMaxChunks = std::uint32_t{1} << 24;

class ChunkTable {
public:
    // Reads where each chunk lies. CorruptData for a table no picture has
    // (no chunks, too many, empty or unreadable entries); TruncatedData,
    // before anything is allocated, when the chunks the file holds cannot
    // make a tenth of the picture at their compression's best ratio.
    Status read(TIFF* tif, std::uint64_t fileSize);
    // The chunk lies wholly in the file.
    bool inFile(std::uint32_t chunk) const { return chunk < inFile_.size() && inFile_[chunk]; }

private:
    std::vector<bool> inFile_;
};

// What a chunk that fails was: cut off (beyond the file's end) or damaged.
inline Shortfall lossOf(const ChunkTable& chunks, std::uint32_t chunk)
{
    return chunks.inFile(chunk) ? Shortfall::Damaged : Shortfall::CutShort;
}

class Losses {
public:
    // Columns [x, x + width) of rows [y, y + height) of the picture did not
    // arrive. Neighbouring losses (strip after strip, tile beside tile)
    // are kept as one.
    void lose(int x, int y, int width, int height, Shortfall why);
    bool any() const { return !lost_.empty(); }
    // Everything lost, when nothing arrived: the status to fail with.
    bool all(const PixelBuffer& pixels) const;
    Status failure() const { return why_ == Shortfall::CutShort ? Status::TruncatedData : Status::CorruptData; }
    // The lost parts transparent, and the picture's completeness.
    Status apply(Picture& picture) const;

private:
    struct Area {
        int x, y, width, height;
    };
    std::vector<Area> lost_;
    Shortfall why_ = Shortfall::None;  // the first loss's
};

}  // namespace imaging::codecs::tiff::detail
