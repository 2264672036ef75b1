#pragma once

// The PNG decoder's image data: the IDAT chunks inflated, their rows
// unfiltered and turned into our pixel formats, pass by pass. libpng reads
// the header and the chunks before the image data; the rows are ours, so
// that their cost is linear in pixels whatever the picture's shape (no call
// a row, no buffer but one row), and so that a cut or a damage is known
// exactly where it happens. Internal to the codecs.

#include "imaging/codecs/PngShared.h"

#include "imaging/core/ByteOrder.h"
#include "imaging/core/Codec.h"
#include "imaging/core/Pixels.h"

#include <cstddef>
#include <cstdint>

namespace imaging::codecs::png::detail {

// What the header says about the stored samples, and what they become.
struct StoredLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 8;        // bits a sample: 1, 2, 4, 8 or 16
    int colourType = 0;   // PNG_COLOR_TYPE_*
    bool interlaced = false;
    // tRNS names one grey or RGB value, at the stored depth, transparent.
    bool keyed = false;
    std::uint16_t key[3] = {};
    const std::uint8_t (*palette)[4] = nullptr;  // RGBA of each index
    PixelFormat format = PixelFormat::Rgb24;

    int channels() const;
    // The bytes of a stored row of `columns` pixels, without its filter byte.
    std::uint64_t rowBytes(std::uint32_t columns) const;
    // The distance the filters look back: a whole pixel, at least a byte.
    int filterStep() const;
    // Stored rows are our pixels byte for byte (8-bit grey, RGB, RGBA).
    bool storedAsPixels() const;
    // Pixels [first, first + count) of a stored row into `out`, in `format`.
    void toPixels(const std::uint8_t* stored, std::size_t first, std::size_t count, std::uint8_t* out) const;
};

// Where the rows go. A sink whose picture holds stored rows as they are (a
// full decode into pixels of the stored layout) lends its rows, and the
// reader unfilters into them; any other has each row handed over from a
// row of the reader's own.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The picture's rows to unfilter into, or nullptr.
    virtual PixelBuffer* storedRows() = 0;
    // Row `j` of the pass with geometry `g`, `columns` pixels, is complete
    // in `stored` (only for a sink that lends no rows).
    virtual void put(const PassGeometry& g, int j, int columns, const std::uint8_t* stored) = 0;
    // Whether a row may come in pieces (putPiece) instead of whole: the
    // reader then never holds a stored row, which for one row of 16-bit
    // samples is twice the picture.
    virtual bool takesPieces() const = 0;
    // Pixels [first, first + count) of row `j` of the pass with geometry
    // `g`, and only those, in `stored`.
    virtual void putPiece(const PassGeometry& g, int j, std::size_t first, std::size_t count,
                          const std::uint8_t* stored) = 0;
};

// How far the rows got.
struct RowProgress {
    int passesDone = 0;  // whole passes (a picture that is not interlaced has one)
    int rowsDone = 0;    // rows of the pass after them
    Shortfall stop = Shortfall::None;
};

// Reads the first `passes` passes (1 for a picture that is not
// interlaced) from the image data that starts at `idatData`, the first
// IDAT chunk's data (its length and type just before it). Returns Ok with
// every row of those passes delivered, or the status that stopped it with
// `progress` saying where: TruncatedData when the data ended (the file, or
// its IDAT chunks), CorruptData when it turned bad (a CRC, the deflate
// stream, a filter), OutOfMemory.
// Of a picture that is not interlaced, `rowsFinal` hears, band by band,
// how many rows from the top are done.
Status readImageData(Bytes data, std::size_t idatData, const StoredLayout& layout, int passes, RowSink& sink,
                     const RowsFinalFn& rowsFinal, RowProgress& progress);

}  // namespace imaging::codecs::png::detail
