#include "imaging/core/AreaAverage.h"

#include "imaging/core/Workers.h"

#include <algorithm>
#include <array>
#include <functional>
#include <new>
#include <optional>
#include <vector>

namespace imaging {

namespace {

constexpr std::uint64_t kOpaque = 255;

// One direction of the reduction, from `from` picture pixels to `to` cell
// pixels. Measured in units of 1/(from * to) of the whole length, picture
// pixel i spans [i * to, (i + 1) * to) and cell pixel j spans
// [j * from, (j + 1) * from); the weight of i in j is their overlap, so a
// cell pixel's weights are whole numbers that always add up to `from`. Only
// a cell pixel's first and last picture pixels can be covered in part:
// every one between lies wholly inside and weighs `to`, so a span keeps
// two weights however many pixels it covers.
struct Span {
    std::uint32_t first = 0;  // picture pixel
    std::uint32_t count = 0;  // picture pixels covered, at least one
    std::uint64_t head = 0;   // the first one's weight
    std::uint64_t tail = 0;   // the last one's, when there are two or more
};

struct Axis {
    std::vector<Span> spans;
    std::uint64_t inner;  // the weight of every picture pixel between a span's first and last

    Axis(int from, int to) : spans(std::size_t(to)), inner(std::uint64_t(to))
    {
        const auto f = std::uint64_t(from), t = std::uint64_t(to);
        for (std::uint64_t j = 0; j < t; ++j) {
            const std::uint64_t lo = j * f, hi = (j + 1) * f;
            const std::uint64_t i0 = lo / t, i1 = (hi + t - 1) / t;
            Span& span = spans[j];
            span.first = std::uint32_t(i0);
            span.count = std::uint32_t(i1 - i0);
            span.head = std::min((i0 + 1) * t, hi) - lo;
            span.tail = i1 - i0 > 1 ? hi - (i1 - 1) * t : 0;
        }
    }
    std::size_t size() const { return spans.size(); }
    std::uint64_t weight(const Span& span, std::uint32_t n) const
    {
        return n == 0 ? span.head : n + 1 == span.count ? span.tail : inner;
    }
};

// The values summed per pixel: the grey level, or red, green and blue, or,
// with alpha, each colour times alpha and then alpha.
template <int K>
using Sums = std::array<std::uint64_t, std::size_t(K)>;

template <int K>
Sums<K> valuesAt(const std::uint8_t* p)
{
    if constexpr (K == 4) {
        const std::uint64_t a = p[3];
        return {p[0] * a, p[1] * a, p[2] * a, a};
    } else {
        Sums<K> v;
        for (int c = 0; c < K; ++c)
            v[std::size_t(c)] = p[c];
        return v;
    }
}

// The sums of one span over values `at(i)` gives for picture pixel i.
template <int K, typename At>
Sums<K> spanSums(const Axis& axis, const Span& span, At&& at)
{
    Sums<K> s = at(span.first), inner{};
    for (int c = 0; c < K; ++c)
        s[std::size_t(c)] *= span.head;
    if (span.count == 1)
        return s;
    const std::uint32_t last = span.first + span.count - 1;
    for (std::uint32_t i = span.first + 1; i < last; ++i) {
        const Sums<K> v = at(i);
        for (int c = 0; c < K; ++c)
            inner[std::size_t(c)] += v[std::size_t(c)];
    }
    const Sums<K> v = at(last);
    for (int c = 0; c < K; ++c)
        s[std::size_t(c)] += inner[std::size_t(c)] * axis.inner + v[std::size_t(c)] * span.tail;
    return s;
}

// One row of picture pixels summed across into the cell's columns.
template <int K>
void acrossPixels(const std::uint8_t* row, const Axis& x, std::uint64_t* out)
{
    for (std::size_t j = 0; j < x.size(); ++j) {
        const Sums<K> s = spanSums<K>(x, x.spans[j], [row](std::uint32_t i) { return valuesAt<K>(row + std::size_t(i) * K); });
        std::copy(s.begin(), s.end(), out + j * K);
    }
}

// One row of column sums summed across into the cell's columns.
template <int K>
void acrossSums(const std::uint64_t* row, const Axis& x, std::uint64_t* out)
{
    for (std::size_t j = 0; j < x.size(); ++j) {
        const Sums<K> s = spanSums<K>(x, x.spans[j], [row](std::uint32_t i) {
            Sums<K> v{};
            for (int c = 0; c < K; ++c)
                v[std::size_t(c)] = row[std::size_t(i) * K + std::size_t(c)];
            return v;
        });
        std::copy(s.begin(), s.end(), out + j * K);
    }
}

std::uint32_t rounded(std::uint64_t sum, std::uint64_t whole) { return std::uint32_t((sum + whole / 2) / whole); }

// A cell row from its sums, each of which holds `whole` times its average
// (255 times more for premultiplied colour).
template <int K>
void finishRow(const std::uint64_t* sums, std::size_t width, std::uint64_t whole, std::uint32_t* out)
{
    for (std::size_t j = 0; j < width; ++j) {
        const std::uint64_t* s = sums + j * K;
        std::uint32_t r, g, b, a = 255;
        if constexpr (K == 1) {
            r = g = b = rounded(s[0], whole);
        } else if constexpr (K == 3) {
            r = rounded(s[0], whole);
            g = rounded(s[1], whole);
            b = rounded(s[2], whole);
        } else {
            r = rounded(s[0], whole * kOpaque);
            g = rounded(s[1], whole * kOpaque);
            b = rounded(s[2], whole * kOpaque);
            a = rounded(s[3], whole);
        }
        out[j] = (a << 24) | (r << 16) | (g << 8) | b;
    }
}

// Cell rows [r0, r1) summed from picture rows that arrive in order, each
// summed across into the cell's columns once and then added, by its
// weight, into every cell row it lies in: for pictures wider than their
// cell, and for pictures that are never whole in memory. A cell row is
// finished as soon as its last picture row is in.
class RowsAcrossFirst {
public:
    RowsAcrossFirst(const Axis& x, const Axis& y, std::size_t r0, std::size_t r1, std::uint64_t whole, int channels,
                    std::uint32_t* out, std::size_t strideWords)
        : x_(x), y_(y), r0_(r0), r1_(r1), next_(r0), whole_(whole), channels_(std::size_t(channels)),
          across_(x.size() * channels_), down_((r1 - r0) * x.size() * channels_), out_(out), stride_(strideWords)
    {
    }

    // The picture rows that cell rows [r0, r1) cover.
    std::uint32_t firstRow() const { return y_.spans[r0_].first; }
    std::uint32_t endRow() const
    {
        const Span& last = y_.spans[r1_ - 1];
        return last.first + last.count;
    }

    // Picture row k, the next one.
    template <int K>
    void add(const std::uint8_t* row, std::uint32_t k)
    {
        acrossPixels<K>(row, x_, across_.data());
        const std::size_t cells = across_.size();
        for (std::size_t r = next_; r < r1_ && y_.spans[r].first <= k; ++r) {
            const Span& span = y_.spans[r];
            const std::uint64_t weight = y_.weight(span, k - span.first);
            std::uint64_t* down = down_.data() + (r - r0_) * cells;
            for (std::size_t i = 0; i < cells; ++i)
                down[i] += weight * across_[i];
        }
        for (; next_ < r1_ && y_.spans[next_].first + y_.spans[next_].count - 1 == k; ++next_)
            finishRow<K>(down_.data() + (next_ - r0_) * cells, x_.size(), whole_, out_ + next_ * stride_);
    }

    bool done() const { return next_ == r1_; }

private:
    const Axis& x_;
    const Axis& y_;
    const std::size_t r0_, r1_;
    std::size_t next_;  // the first cell row not finished
    const std::uint64_t whole_;
    const std::size_t channels_;
    std::vector<std::uint64_t> across_;
    std::vector<std::uint64_t> down_;
    std::uint32_t* const out_;
    const std::size_t stride_;
};

int channelsOf(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Gray8: return 1;
    case PixelFormat::Rgb24: return 3;
    case PixelFormat::Rgba32: return 4;
    }
    return 4;
}

// Rows [0, band.height()) of `band` as picture rows from `top` on.
void addRows(RowsAcrossFirst& rows, const PixelView& band, std::uint32_t top)
{
    for (int i = 0; i < band.height(); ++i) {
        const std::uint32_t k = top + std::uint32_t(i);
        switch (band.format()) {
        case PixelFormat::Gray8: rows.add<1>(band.row(i), k); break;
        case PixelFormat::Rgb24: rows.add<3>(band.row(i), k); break;
        case PixelFormat::Rgba32: rows.add<4>(band.row(i), k); break;
        }
    }
}

std::uint64_t wholeOf(int width, int height) { return std::uint64_t(width) * std::uint64_t(height); }

struct Job {
    const PictureRows& src;
    const Axis& x;
    const Axis& y;
    std::uint32_t* out;
    std::size_t strideWords;
};

// The rows of one band, in order: a picture's own, or made into the band's
// scratch row.
class BandRows {
public:
    explicit BandRows(const PictureRows& src) : src_(src) {}
    const std::uint8_t* operator()(std::uint32_t k) { return src_.row(k, scratch_); }

private:
    const PictureRows& src_;
    std::vector<std::uint8_t> scratch_;
};

template <int K>
void acrossFirst(const Job& job, std::size_t r0, std::size_t r1)
{
    RowsAcrossFirst rows(job.x, job.y, r0, r1, wholeOf(job.src.width, job.src.height), K, job.out,
                         job.strideWords);
    BandRows row(job.src);
    for (std::uint32_t k = rows.firstRow(); k < rows.endRow(); ++k)
        rows.add<K>(row(k), k);
}

// Cell rows [r0, r1), each summed down the picture's columns first and then
// across: for pictures taller than their cell, so that a single column of
// many rows costs what its pixels cost.
template <int K>
void downFirst(const Job& job, std::size_t r0, std::size_t r1)
{
    const std::size_t columns = std::size_t(job.src.width) * K;
    std::vector<std::uint64_t> down(columns), inner(columns), across(job.x.size() * K);
    BandRows row(job.src);
    // Adds picture row k's values, times `weight`, into `into`.
    const auto add = [&](std::uint32_t k, std::uint64_t weight, std::vector<std::uint64_t>& into) {
        const std::uint8_t* p = row(k);
        for (std::size_t i = 0; i < columns; i += K, p += K) {
            const Sums<K> v = valuesAt<K>(p);
            for (int c = 0; c < K; ++c)
                into[i + std::size_t(c)] += weight * v[std::size_t(c)];
        }
    };
    for (std::size_t r = r0; r < r1; ++r) {
        std::fill(down.begin(), down.end(), 0);
        std::fill(inner.begin(), inner.end(), 0);
        const Span& span = job.y.spans[r];
        add(span.first, span.head, down);
        if (span.count > 1) {
            const std::uint32_t last = span.first + span.count - 1;
            for (std::uint32_t k = span.first + 1; k < last; ++k)
                add(k, 1, inner);
            add(last, span.tail, down);
            for (std::size_t i = 0; i < columns; ++i)
                down[i] += inner[i] * job.y.inner;
        }
        acrossSums<K>(down.data(), job.x, across.data());
        finishRow<K>(across.data(), job.x.size(), wholeOf(job.src.width, job.src.height),
                     job.out + r * job.strideWords);
    }
}

template <int K>
void reduceBand(const Job& job, bool across, std::size_t r0, std::size_t r1)
{
    if (across)
        acrossFirst<K>(job, r0, r1);
    else
        downFirst<K>(job, r0, r1);
}

}  // namespace

Status areaAverage(const PixelBuffer& src, int width, int height, std::uint32_t* out, std::size_t strideWords,
                   unsigned threads)
{
    if (src.empty())
        return Status::EmptyObject;
    const PictureRows rows{src.width(), src.height(), src.format(),
                           [&src](std::uint32_t k, std::vector<std::uint8_t>&) { return src.row(int(k)); }};
    return areaAverage(rows, width, height, out, strideWords, threads);
}

Status areaAverage(const PictureRows& src, int width, int height, std::uint32_t* out, std::size_t strideWords,
                   unsigned threads)
{
    if (src.width <= 0 || src.height <= 0 || !src.row)
        return Status::EmptyObject;
    if (width <= 0 || height <= 0 || !out || strideWords < std::size_t(width))
        return Status::InvalidParameter;
    try {
        const Axis x(src.width, width);
        const Axis y(src.height, height);
        const Job job{src, x, y, out, strideWords};
        // Summing across first costs about a multiply per picture pixel plus
        // one per cell pixel and picture row; summing down first the same
        // with the directions swapped. The cheaper order is the one along
        // the direction the picture is reduced in more.
        const bool across = std::uint64_t(src.width) * std::uint64_t(height) >=
                            std::uint64_t(src.height) * std::uint64_t(width);
        // Bands of cell rows, each with its own picture rows: a picture row
        // two bands share is summed in both, so no more bands than rows.
        const std::size_t bands =
            std::min({std::size_t(std::max(threads, 1u)), std::size_t(height), std::size_t(src.height)});
        FailureSlot failure;
        forEachJob(bands, unsigned(bands), [&](unsigned, std::size_t band) {
            const std::size_t r0 = std::size_t(height) * band / bands;
            const std::size_t r1 = std::size_t(height) * (band + 1) / bands;
            try {
                switch (src.format) {
                case PixelFormat::Gray8: reduceBand<1>(job, across, r0, r1); break;
                case PixelFormat::Rgb24: reduceBand<3>(job, across, r0, r1); break;
                case PixelFormat::Rgba32: reduceBand<4>(job, across, r0, r1); break;
                }
            } catch (const std::bad_alloc&) {
                failure.fail(Status::OutOfMemory);
            }
        });
        return failure.status();
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
}

struct AreaAverageOfRows::State {
    Axis x, y;
    PixelFormat format;
    int pictureWidth, pictureHeight;
    std::optional<RowsAcrossFirst> rows;
    std::uint32_t next = 0;  // the picture row expected next

    State(int srcWidth, int srcHeight, PixelFormat srcFormat, int outWidth, int outHeight)
        : x(srcWidth, outWidth), y(srcHeight, outHeight), format(srcFormat), pictureWidth(srcWidth),
          pictureHeight(srcHeight)
    {
    }
};

AreaAverageOfRows::AreaAverageOfRows(int width, int height, std::uint32_t* out, std::size_t strideWords)
    : width_(width), height_(height), out_(out), stride_(strideWords)
{
}

AreaAverageOfRows::~AreaAverageOfRows() = default;

Status AreaAverageOfRows::begin(int width, int height, PixelFormat format)
{
    if (state_ || status_ != Status::Ok)
        return status_ = firstFailure(status_, Status::InvalidParameter);
    if (width <= 0 || height <= 0 || width_ <= 0 || height_ <= 0 || !out_ || stride_ < std::size_t(width_))
        return status_ = Status::InvalidParameter;
    try {
        state_ = std::make_unique<State>(width, height, format, width_, height_);
        state_->rows.emplace(state_->x, state_->y, 0, std::size_t(height_), wholeOf(width, height),
                             channelsOf(format), out_, stride_);
    } catch (const std::bad_alloc&) {
        state_.reset();
        return status_ = Status::OutOfMemory;
    }
    return Status::Ok;
}

Status AreaAverageOfRows::take(const PixelView& band, int top)
{
    if (status_ != Status::Ok)
        return status_;
    if (!state_ || band.empty() || band.format() != state_->format || band.width() != state_->pictureWidth ||
        top < 0 || std::uint32_t(top) != state_->next || band.height() > state_->pictureHeight - top)
        return status_ = Status::InvalidParameter;
    addRows(*state_->rows, band, std::uint32_t(top));
    state_->next += std::uint32_t(band.height());
    return Status::Ok;
}

Status AreaAverageOfRows::finish() const
{
    if (status_ != Status::Ok)
        return status_;
    return state_ && state_->rows->done() ? Status::Ok : Status::InvalidParameter;
}

}  // namespace imaging
