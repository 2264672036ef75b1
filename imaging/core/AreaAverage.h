#pragma once

// The one reduction every preview cell is made with: each cell pixel is the
// exact average of the picture pixels it covers, weighted by the share of
// each it covers (an area average, which is also what enlarging a picture
// smaller than its cell comes to: each cell pixel takes the picture pixels
// under it). The sums are exact integers and rounded once, so the result
// depends on the pixel values alone, never on the buffer's format, the
// order of the passes or the number of threads: identical pixels give
// identical cells. The work is linear in the picture's pixels whatever its
// shape.

#include "imaging/core/Pixels.h"
#include "imaging/core/RowSink.h"
#include "imaging/core/Status.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace imaging {

// Reduces (or enlarges) `src` to width x height pixels written as
// premultiplied 0xAARRGGBB words (QImage's ARGB32_Premultiplied; a picture
// without alpha comes out with every alpha 255) into `out`, rows
// `strideWords` words apart, on up to `threads` threads, the calling one
// included. Colour with alpha is averaged premultiplied, so a transparent
// pixel's colour never bleeds into its neighbours.
Status areaAverage(const PixelBuffer& src, int width, int height, std::uint32_t* out, std::size_t strideWords,
                   unsigned threads);

// A picture given row by row, for a picture that is not held as pixels:
// `row(k, scratch)` answers row k's pixels (width pixels of `format`),
// its own memory or made into `scratch`, which stays the calling thread's
// between its calls. Rows are asked for from several threads at once, in
// order within each thread.
struct PictureRows {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::Rgb24;
    std::function<const std::uint8_t*(std::uint32_t k, std::vector<std::uint8_t>& scratch)> row;
};

// areaAverage of such a picture: the same cell as of its pixels held whole.
Status areaAverage(const PictureRows& src, int width, int height, std::uint32_t* out, std::size_t strideWords,
                   unsigned threads);

// The same reduction of a picture whose rows arrive in order, band by band,
// on the calling thread: for a decode that never holds the whole picture.
// The cell comes out as areaAverage's of the whole picture, to the bit (the
// sums are the same integers). It holds sums for the cell's pixels and
// nothing of the picture's; each picture row costs its pixels and the
// cell's width, so a picture far taller than wide costs more than
// areaAverage makes of it.
class AreaAverageOfRows final : public RowSink {
public:
    // Into width x height words, rows `strideWords` apart, as areaAverage.
    AreaAverageOfRows(int width, int height, std::uint32_t* out, std::size_t strideWords);
    ~AreaAverageOfRows() override;
    AreaAverageOfRows(const AreaAverageOfRows&) = delete;
    AreaAverageOfRows& operator=(const AreaAverageOfRows&) = delete;

    Status begin(int width, int height, PixelFormat format) override;
    Status take(const PixelView& band, int top) override;
    // Ok once every row of the picture was taken and the cell is whole;
    // otherwise what went wrong first (InvalidParameter for rows missing,
    // out of order or of another shape).
    Status finish() const;

private:
    struct State;
    int width_, height_;
    std::uint32_t* out_;
    std::size_t stride_;
    std::unique_ptr<State> state_;
    Status status_ = Status::Ok;
};

}  // namespace imaging
