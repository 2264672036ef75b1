#include "imaging/codecs/GifPalette.h"

#include "imaging/core/Workers.h"

#include <libimagequant.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace imaging::codecs::gif::detail {

namespace {

constexpr std::uint8_t kOpaqueFrom = 128;  // alpha below this is the transparent index
constexpr int kMaxColours = 256;

std::uint32_t colourKey(const std::uint8_t* p, int bpp)
{
    return bpp == 1 ? p[0] * 0x010101u : std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

// A tiny open-addressing set for up to 256 colours.
class ColourTable {
public:
    ColourTable() { std::fill(std::begin(keys_), std::end(keys_), kEmpty); }
    // The colour's index, adding it if there is room; -1 when full.
    int find(std::uint32_t key, int limit)
    {
        std::uint32_t slot = (key * 2654435761u) >> (32 - kBits);
        for (;;) {
            if (keys_[slot] == key)
                return values_[slot];
            if (keys_[slot] == kEmpty) {
                if (count_ >= limit)
                    return -1;
                keys_[slot] = key;
                values_[slot] = std::uint8_t(count_);
                order_[count_] = key;
                return count_++;
            }
            slot = (slot + 1) & (kSlots - 1);
        }
    }
    int count() const { return count_; }
    std::uint32_t key(int i) const { return order_[i]; }

private:
    static constexpr int kBits = 10;
    static constexpr std::uint32_t kSlots = 1u << kBits;
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    std::uint32_t keys_[kSlots];
    std::uint8_t values_[kSlots] = {};
    std::uint32_t order_[256] = {};
    int count_ = 0;
};

}  // namespace

bool hasTransparency(const PixelView& pixels)
{
    if (pixels.format() != PixelFormat::Rgba32)
        return false;
    for (int y = 0; y < pixels.height(); ++y) {
        const std::uint8_t* p = pixels.row(y);
        for (int x = 0; x < pixels.width(); ++x)
            if (p[4 * x + 3] < kOpaqueFrom)
                return true;
    }
    return false;
}

// Pictures of few colours need no quantiser at all: their own colours are
// the palette and every pixel keeps its exact value. Returns false as soon
// as there are too many.
Status exactPalette(const PixelView& pixels, bool transparent, Palette& palette, PixelBuffer& indices, bool& exact,
                    const RowsReadyFn& ready)
{
    exact = false;
    ColourTable table;
    const int limit = transparent ? kMaxColours - 1 : kMaxColours;
    const int bpp = pixels.bytesPerPixel();
    const int transparentIndex = transparent ? 255 : -1;  // renumbered below
    std::uint32_t lastKey = 0xffffffffu;
    int lastIndex = 0;
    for (int y = 0; y < pixels.height(); ++y) {
        if (ready)
            if (Status s = ready(y + 1); s != Status::Ok)
                return s;
        const std::uint8_t* p = pixels.row(y);
        std::uint8_t* out = indices.row(y);
        for (int x = 0; x < pixels.width(); ++x, p += bpp) {
            if (bpp == 4 && p[3] < kOpaqueFrom) {
                out[x] = std::uint8_t(transparentIndex);
                continue;
            }
            const std::uint32_t key = colourKey(p, bpp);
            if (key != lastKey) {
                lastIndex = table.find(key, limit);
                if (lastIndex < 0)
                    return Status::Ok;
                lastKey = key;
            }
            out[x] = std::uint8_t(lastIndex);
        }
    }
    palette.count = table.count();
    for (int i = 0; i < table.count(); ++i) {
        const std::uint32_t key = table.key(i);
        palette.colours[i][0] = std::uint8_t(key >> 16);
        palette.colours[i][1] = std::uint8_t(key >> 8);
        palette.colours[i][2] = std::uint8_t(key);
    }
    if (transparent) {
        palette.transparentIndex = palette.count;
        ++palette.count;
        if (palette.transparentIndex != 255)
            for (int y = 0; y < indices.height(); ++y) {
                std::uint8_t* row = indices.row(y);
                for (int x = 0; x < indices.width(); ++x)
                    if (row[x] == 255)
                        row[x] = std::uint8_t(palette.transparentIndex);
            }
    }
    exact = true;
    return Status::Ok;
}

namespace {

// ---------------------------------------------------------- nearest colour

// Colours are looked up in cells of 8 values a side.
constexpr int kCellBits = 3;
constexpr int kLevelBits = 8 - kCellBits;  // cell coordinate bits per channel
// Cell lists are made for the 64 subtrees of this depth on several threads.
constexpr int kSplitDepth = 2;
// Pruning tries the entries nearest to all of a cell as the ones that may
// shadow the others; more find next to nothing more.
constexpr int kDominators = 4;

// The cubes of the colour space, at every depth down to cells, that hold a
// colour of some set: cell lists can be made for those alone when only
// colours of that set will be looked up. The k-means rounds look up only
// the sample's own colours, against a new palette each time; for a palette
// crowded into few colours this takes a round from 37 to 14 ms of CPU time.
class OccupiedCubes {
public:
    static constexpr int kDepths = kLevelBits + 1;

    OccupiedCubes()
    {
        for (int depth = 0; depth < kDepths; ++depth)
            occupied_[depth].assign(std::size_t(1) << (3 * depth), 0);
    }

    // The colour's cell; complete() then marks the cubes around it.
    void add(int r, int g, int b) { occupied_[kLevelBits][node(kLevelBits, r, g, b)] = 1; }

    // Every cube holding an added colour's cell, at each coarser depth.
    void complete()
    {
        for (int depth = kLevelBits; depth > 0; --depth) {
            const std::vector<std::uint8_t>& fine = occupied_[depth];
            std::vector<std::uint8_t>& coarse = occupied_[depth - 1];
            const int side = 1 << depth;
            for (int r = 0; r < side; ++r)
                for (int g = 0; g < side; ++g)
                    for (int b = 0; b < side; ++b)
                        coarse[node(depth - 1, r << (8 - depth), g << (8 - depth), b << (8 - depth))] |=
                            fine[std::size_t(r) << (2 * depth) | std::size_t(g) << depth | std::size_t(b)];
        }
    }

    // Whether the cube of side 256 >> depth at `low` holds a colour (after
    // complete()).
    bool has(int depth, const int low[3]) const { return occupied_[depth][node(depth, low[0], low[1], low[2])]; }

    // These cubes and every cell next to an occupied one: where colours
    // within a cell's width of these may fall.
    OccupiedCubes widened() const
    {
        OccupiedCubes out;
        constexpr int kCells = 1 << kLevelBits, kSide = 1 << kCellBits;
        const std::vector<std::uint8_t>& cells = occupied_[kLevelBits];
        for (int r = 0; r < kCells; ++r)
            for (int g = 0; g < kCells; ++g)
                for (int b = 0; b < kCells; ++b) {
                    if (!cells[std::size_t(r) << (2 * kLevelBits) | std::size_t(g) << kLevelBits | std::size_t(b)])
                        continue;
                    for (int dr = std::max(0, r - 1); dr <= std::min(kCells - 1, r + 1); ++dr)
                        for (int dg = std::max(0, g - 1); dg <= std::min(kCells - 1, g + 1); ++dg)
                            for (int db = std::max(0, b - 1); db <= std::min(kCells - 1, b + 1); ++db)
                                out.add(dr * kSide, dg * kSide, db * kSide);
                }
        out.complete();
        return out;
    }

private:
    static std::size_t node(int depth, int r, int g, int b)
    {
        const int shift = 8 - depth;
        return std::size_t(r >> shift) << (2 * depth) | std::size_t(g >> shift) << depth | std::size_t(b >> shift);
    }

    std::vector<std::uint8_t> occupied_[kDepths];
};

// The palette entry nearest to a colour by squared RGB distance, ties to the
// lowest index: exact, so a colour of the palette always finds itself. Each
// cell lists the few entries that can be nearest anywhere inside it: those
// no farther from the cell than the entry whose farthest corner is nearest,
// less those another entry is nearer than everywhere in the cell. The lists
// are made coarse to fine, each cell's from its parent's (an entry nearest
// somewhere in a cell is so in the cell around it too). For a photo's
// palette they hold three entries on average, for a palette crowded into
// few colours seven (fifteen without the second test).
class NearestColour {
public:
    // `only`: lists for the cells that hold its colours alone; colours
    // elsewhere are looked up among all entries. Throws bad_alloc.
    explicit NearestColour(const Palette& palette, unsigned threads, const OccupiedCubes* only = nullptr)
        : only_(only)
    {
        for (int i = 0; i < palette.count; ++i) {
            colours_[i][0] = palette.colours[i][0];
            colours_[i][1] = palette.colours[i][1];
            colours_[i][2] = palette.colours[i][2];
        }
        std::uint8_t* all = opaque_;
        int count = 0;
        for (int i = 0; i < palette.count; ++i)
            if (i != palette.transparentIndex)
                all[count++] = std::uint8_t(i);
        opaqueCount_ = count;
        cells_.resize(std::size_t(1) << (3 * kLevelBits));
        // The top of the tree here, its subtrees on the workers, each into
        // its own list store; then the stores are joined.
        std::vector<Subtree> subtrees;
        const int origin[3] = {0, 0, 0};
        collect(0, origin, candidatesOf(all, count), subtrees);
        std::vector<std::vector<std::uint8_t>> stores(subtrees.size());
        std::atomic<bool> outOfMemory{false};
        forEachJob(subtrees.size(), threads, [&](unsigned, std::size_t i) {
            const Subtree& s = subtrees[i];
            try {
                refine(kSplitDepth, s.low, candidatesOf(s.candidates.data(), int(s.candidates.size())), stores[i]);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;  // thrown again on the calling thread
            }
        });
        if (outOfMemory)
            throw std::bad_alloc();
        std::size_t total = 0;
        for (const auto& store : stores)
            total += store.size();
        candidates_.reserve(total);
        for (std::size_t i = 0; i < subtrees.size(); ++i) {
            forEachCell(subtrees[i].low, kSplitDepth, [&](std::uint32_t cell) {
                cells_[cell] += std::uint32_t(candidates_.size()) << kCountBits;
            });
            candidates_.insert(candidates_.end(), stores[i].begin(), stores[i].end());
        }
    }

    // The palette index nearest to (r, g, b).
    int find(int r, int g, int b) const
    {
        const std::uint32_t list = cells_[cellOf(r, g, b)];
        const std::uint8_t* candidate = candidates_.data() + (list >> kCountBits);
        std::uint32_t count = list & kCountMask;
        // A cell without a list (outside the cubes it was made for): every
        // entry is a candidate.
        if (count == 0) {
            candidate = opaque_;
            count = std::uint32_t(opaqueCount_);
        }
        // Distance and index in one key: the smallest key is the nearest
        // entry, and of equally near ones the lowest index.
        std::uint32_t best = key(candidate[0], r, g, b);
        for (std::uint32_t k = 1; k < count; ++k)
            best = std::min(best, key(candidate[k], r, g, b));
        return int(best & 0xff);
    }

    const std::uint8_t* colour(int index) const { return colours_[index]; }

private:
    static constexpr int kCountBits = 9;  // up to 256 candidates
    static constexpr std::uint32_t kCountMask = (1u << kCountBits) - 1;

    struct Subtree {
        int low[3];
        std::vector<std::uint8_t> candidates;
    };

    static std::uint32_t cellOf(int r, int g, int b)
    {
        return std::uint32_t(r >> kCellBits) << (2 * kLevelBits) | std::uint32_t(g >> kCellBits) << kLevelBits |
               std::uint32_t(b >> kCellBits);
    }

    std::uint32_t key(int index, int r, int g, int b) const
    {
        const int dr = r - colours_[index][0], dg = g - colours_[index][1], db = b - colours_[index][2];
        return std::uint32_t(dr * dr + dg * dg + db * db) << 8 | std::uint32_t(index);
    }

    // Entries of a list with their colours beside them, a channel to an
    // array, so that the tests over all of them vectorise.
    struct Candidates {
        int count = 0;
        std::uint8_t index[256];
        std::uint8_t channel[3][256];
    };

    Candidates candidatesOf(const std::uint8_t* list, int count) const
    {
        Candidates out;
        out.count = count;
        for (int k = 0; k < count; ++k) {
            out.index[k] = list[k];
            for (int ch = 0; ch < 3; ++ch)
                out.channel[ch][k] = colours_[list[k]][ch];
        }
        return out;
    }

    // Of `parent`, the entries that can be nearest somewhere in the cube of
    // side 256 >> depth at `low`, into `kept`; in a cell, less those
    // another entry shadows everywhere in it.
    void narrow(int depth, const int low[3], const Candidates& parent, Candidates& kept) const
    {
        const int side = 256 >> depth;
        const int n = parent.count;
        int nearest[256], farthest[256];
        for (int ch = 0; ch < 3; ++ch) {
            const int lo = low[ch], hi = low[ch] + side - 1;
            const std::uint8_t* c = parent.channel[ch];
            for (int k = 0; k < n; ++k) {
                const int v = c[k];
                const int near = std::max(std::max(lo - v, v - hi), 0);
                const int far = std::max(v - lo, hi - v);
                nearest[k] = (ch ? nearest[k] : 0) + near * near;
                farthest[k] = (ch ? farthest[k] : 0) + far * far;
            }
        }
        int threshold = std::numeric_limits<int>::max();
        for (int k = 0; k < n; ++k)
            threshold = std::min(threshold, farthest[k]);
        // Written whether kept or not, the next entry overwriting one that
        // is not: which is kept is too random a branch to predict.
        int count = 0;
        int keptFarthest[256];
        for (int k = 0; k < n; ++k) {
            keptFarthest[count] = farthest[k];
            kept.index[count] = parent.index[k];
            for (int ch = 0; ch < 3; ++ch)
                kept.channel[ch][count] = parent.channel[ch][k];
            count += nearest[k] <= threshold;
        }
        kept.count = count;
        if (depth == kLevelBits)
            kept.count = dropDominated(low, kept, keptFarthest);
    }

    // Drops from a cell's list every entry that another entry is nearer
    // than everywhere in the cell: it can never be the nearest, nor tie
    // with it. Returns how many are left.
    int dropDominated(const int low[3], Candidates& list, const int* farthest) const
    {
        const int count = list.count;
        if (count <= 1)
            return count;
        const int high[3] = {low[0] + (1 << kCellBits) - 1, low[1] + (1 << kCellBits) - 1,
                             low[2] + (1 << kCellBits) - 1};
        // Entries near all of the cell are the ones that shadow others:
        // those with the nearest farthest corners are tried.
        int order[256];
        for (int a = 0; a < count; ++a)
            order[a] = a;
        const int tried = std::min(count, kDominators);
        std::partial_sort(order, order + tried, order + count,
                          [&](int a, int b) { return farthest[a] < farthest[b]; });
        std::uint8_t dominated[256];
        std::fill(dominated, dominated + count, std::uint8_t(0));
        for (int t = 0; t < tried; ++t) {
            const int shadow = order[t];
            int f[3], base = 0;
            for (int ch = 0; ch < 3; ++ch) {
                f[ch] = list.channel[ch][shadow];
                base += f[ch] * f[ch];
            }
            // |x - f|^2 - |x - e|^2 is linear in x: its largest value over
            // the cell is at one corner.
            for (int a = 0; a < count; ++a) {
                int most = base;
                for (int ch = 0; ch < 3; ++ch) {
                    const int e = list.channel[ch][a];
                    const int slope = 2 * (e - f[ch]);
                    most += slope * (slope > 0 ? high[ch] : low[ch]) - e * e;
                }
                dominated[a] |= std::uint8_t(most < 0 && a != shadow);
            }
        }
        int kept = 0;
        for (int a = 0; a < count; ++a) {
            list.index[kept] = list.index[a];
            kept += !dominated[a];
        }
        return kept;
    }

    template <typename Visit>
    static void forEachChild(int depth, const int low[3], Visit visit)
    {
        const int half = (256 >> depth) / 2;
        for (int child = 0; child < 8; ++child) {
            const int childLow[3] = {low[0] + (child >> 2 & 1) * half, low[1] + (child >> 1 & 1) * half,
                                     low[2] + (child & 1) * half};
            visit(childLow);
        }
    }

    template <typename Visit>
    static void forEachCell(const int low[3], int depth, Visit visit)
    {
        const int side = (256 >> depth) >> kCellBits;  // in cells
        const int r0 = low[0] >> kCellBits, g0 = low[1] >> kCellBits, b0 = low[2] >> kCellBits;
        for (int r = r0; r < r0 + side; ++r)
            for (int g = g0; g < g0 + side; ++g)
                for (int b = b0; b < b0 + side; ++b)
                    visit(std::uint32_t(r) << (2 * kLevelBits) | std::uint32_t(g) << kLevelBits | std::uint32_t(b));
    }

    void collect(int depth, const int low[3], const Candidates& parent, std::vector<Subtree>& subtrees) const
    {
        if (only_ && !only_->has(depth, low))
            return;
        Candidates kept;
        narrow(depth, low, parent, kept);
        if (depth == kSplitDepth) {
            subtrees.push_back(
                Subtree{{low[0], low[1], low[2]}, std::vector<std::uint8_t>(kept.index, kept.index + kept.count)});
            return;
        }
        forEachChild(depth, low, [&](const int childLow[3]) { collect(depth + 1, childLow, kept, subtrees); });
    }

    // Fills the cells under the cube at `low`; offsets are into `store`
    // until the constructor joins the stores.
    void refine(int depth, const int low[3], const Candidates& parent, std::vector<std::uint8_t>& store)
    {
        if (only_ && !only_->has(depth, low))
            return;
        Candidates kept;
        narrow(depth, low, parent, kept);
        if (depth == kLevelBits) {
            const std::uint32_t list = std::uint32_t(store.size()) << kCountBits | std::uint32_t(kept.count);
            forEachCell(low, depth, [&](std::uint32_t cell) { cells_[cell] = list; });
            store.insert(store.end(), kept.index, kept.index + kept.count);
            return;
        }
        forEachChild(depth, low, [&](const int childLow[3]) { refine(depth + 1, childLow, kept, store); });
    }

    const OccupiedCubes* only_;
    std::uint8_t colours_[256][3] = {};
    std::uint8_t opaque_[256] = {};  // every entry but the transparent one
    int opaqueCount_ = 0;
    std::vector<std::uint32_t> cells_;  // offset << kCountBits | count
    std::vector<std::uint8_t> candidates_;
};

// ------------------------------------------------------ palette learning

// libimagequant's fastest setting makes the starting palette; our own
// k-means rounds then move every entry to the mean of the sample pixels
// nearest to it. On a 5120x2880 photo, speed 10 and eight rounds give
// 33.1 dB undithered against 32.2 dB for speed 10 alone and 33.0 dB for
// speed 4 alone on 2 M pixels, in a twelfth of speed 4's time; once the
// rounds have run, the sample's size hardly matters (128 K to 2 M pixels:
// within 0.05 dB). Past eight rounds the gain is below 0.03 dB; four,
// dithered, keep all but 0.1 dB of eight's (a 5120x2880 photo, its
// 640x480 reduction, a screenshot) for 20 % less of the GIF's time on
// small pictures, where the palette is most of it.
constexpr int kQuantizerSpeed = 10;
constexpr int kMaxQuality = 100;
constexpr std::uint64_t kSamplePixels = std::uint64_t{1} << 18;
// The starting palette needs far fewer pixels than the rounds that move it:
// libimagequant gets a sparser grid of at most this many. A 640x480 photo's
// GIF took 30 ms of CPU time instead of 38, a 5120x2880 photo's 0.55 s
// instead of 0.575, for a PSNR within 0.03 dB (those two, a screenshot and
// a drawing; 8 K pixels lost up to 0.23 dB).
constexpr std::uint64_t kStartingPixels = std::uint64_t{1} << 15;
constexpr int kRefineRounds = 4;
constexpr std::size_t kSampleRowsPerJob = 64;  // of the sample, a k-means job
// Steps of a few milliseconds (a k-means round, the cell lists) start
// threads for each step and wait for the last of them: on a busy machine
// more than this many only lost (eight rounds on a 5120x2880 photo: 130 ms
// on one thread, 130 on four, 140 to 220 on fifteen).
constexpr unsigned kSmallJobThreads = 4;

// Each sampled row starts this many pixels further along (modulo the step)
// than the one before, so that a pattern repeating every few pixels, such
// as a halftone or a checkerboard, is sampled in all its phases.
constexpr int kSampleStagger = 7;

// The picture on a staggered grid, as RGBA; transparent pixels all (0,0,0,0).
struct Sample {
    int width = 0, height = 0;
    std::vector<liq_color> pixels;
};

Status takeSample(const PixelView& pixels, const RowsReadyFn& ready, Sample& sample)
{
    const std::uint64_t total = std::uint64_t(pixels.width()) * std::uint64_t(pixels.height());
    int step = 1;
    while (total / (std::uint64_t(step) * std::uint64_t(step)) > kSamplePixels)
        ++step;
    sample.width = ceilDiv(pixels.width(), step);
    sample.height = ceilDiv(pixels.height(), step);
    sample.pixels.resize(std::size_t(sample.width) * std::size_t(sample.height));
    const std::size_t bpp = std::size_t(pixels.bytesPerPixel());
    liq_color* out = sample.pixels.data();
    for (int row = 0; row < sample.height; ++row) {
        if (ready)
            if (Status s = ready(row * step + 1); s != Status::Ok)
                return s;
        const std::uint8_t* line = pixels.row(row * step);
        const int first = row * kSampleStagger % step;
        for (int column = 0; column < sample.width; ++column) {
            const int x = std::min(first + column * step, pixels.width() - 1);
            const std::uint8_t* p = line + std::size_t(x) * bpp;
            if (bpp == 1)
                *out++ = liq_color{p[0], p[0], p[0], 255};
            else if (bpp == 4 && p[3] < kOpaqueFrom)
                *out++ = liq_color{0, 0, 0, 0};
            else
                *out++ = liq_color{p[0], p[1], p[2], 255};
        }
    }
    return Status::Ok;
}

// libimagequant parallelises some steps with OpenMP. The encoder runs its
// own threads, and the other encoders theirs, and OpenMP teams on top of
// those only compete for the same cores; on a busy machine their spinning
// made palette learning five times slower (500 ms against 110 ms on a
// 5120x2880 photo), on an idle one they gained nothing. So the calling
// thread asks for teams of one while it learns, and gets its setting back
// afterwards.
class SingleThreadedQuantizer {
public:
    SingleThreadedQuantizer() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~SingleThreadedQuantizer() { omp_set_num_threads(previous_); }
    SingleThreadedQuantizer(const SingleThreadedQuantizer&) = delete;
    SingleThreadedQuantizer& operator=(const SingleThreadedQuantizer&) = delete;

private:
    int previous_;
};

struct LiqAttr {
    liq_attr* p = liq_attr_create();
    ~LiqAttr()
    {
        if (p)
            liq_attr_destroy(p);
    }
};
struct LiqImage {
    liq_image* p = nullptr;
    ~LiqImage()
    {
        if (p)
            liq_image_destroy(p);
    }
};
struct LiqResult {
    liq_result* p = nullptr;
    ~LiqResult()
    {
        if (p)
            liq_result_destroy(p);
    }
};

Status statusFromLiq(liq_error error)
{
    return error == LIQ_OUT_OF_MEMORY ? Status::OutOfMemory : Status::GenericError;
}

// At most `most` pixels of the sample, on a grid staggered as the sample's
// own. Throws bad_alloc.
Sample sparser(const Sample& sample, std::uint64_t most)
{
    int step = 1;
    while (std::uint64_t(sample.pixels.size()) / (std::uint64_t(step) * std::uint64_t(step)) > most)
        ++step;
    Sample out;
    out.width = ceilDiv(sample.width, step);
    out.height = ceilDiv(sample.height, step);
    out.pixels.reserve(std::size_t(out.width) * std::size_t(out.height));
    for (int row = 0; row < out.height; ++row) {
        const liq_color* line = sample.pixels.data() + std::size_t(row) * std::size_t(step) * std::size_t(sample.width);
        const int first = row * kSampleStagger % step;
        for (int column = 0; column < out.width; ++column)
            out.pixels.push_back(line[std::min(first + column * step, sample.width - 1)]);
    }
    return out;
}

// The starting palette: opaque entries first, then, with transparency, the
// transparent index.
Status startingPalette(Sample& sample, bool transparent, Palette& palette)
{
    const SingleThreadedQuantizer oneThread;
    LiqAttr attr;
    if (!attr.p)
        return Status::OutOfMemory;
    liq_set_speed(attr.p, kQuantizerSpeed);
    liq_set_quality(attr.p, 0, kMaxQuality);
    liq_set_max_colors(attr.p, kMaxColours);
    const Sample start = sparser(sample, kStartingPixels);
    LiqImage image;
    image.p = liq_image_create_rgba(attr.p, start.pixels.data(), start.width, start.height, 0);
    if (!image.p)
        return Status::OutOfMemory;
    if (transparent)
        liq_image_add_fixed_color(image.p, liq_color{0, 0, 0, 0});
    LiqResult result;
    if (liq_error e = liq_image_quantize(image.p, attr.p, &result.p); e != LIQ_OK)
        return statusFromLiq(e);
    const liq_palette* learnt = liq_get_palette(result.p);
    palette = Palette{};
    const int opaqueLimit = kMaxColours - (transparent ? 1 : 0);
    for (unsigned i = 0; i < learnt->count && palette.count < opaqueLimit; ++i) {
        const liq_color& c = learnt->entries[i];
        if (transparent && c.a < kOpaqueFrom)
            continue;
        palette.colours[palette.count][0] = c.r;
        palette.colours[palette.count][1] = c.g;
        palette.colours[palette.count][2] = c.b;
        ++palette.count;
    }
    // A sample that saw only transparent pixels still leaves the opaque
    // ones a colour to take.
    if (palette.count == 0)
        palette.count = 1;
    if (transparent)
        palette.transparentIndex = palette.count++;
    return Status::Ok;
}

// Sums of the sample pixels nearest to each entry: whole numbers, so the
// means do not depend on how the sample was split among threads.
struct ClusterSums {
    std::uint64_t sum[256][3] = {};
    std::uint64_t count[256] = {};
};

// One k-means round; returns whether any entry moved.
bool refineOnce(const Sample& sample, const OccupiedCubes& colours, Palette& palette,
                unsigned threads)
{
    const NearestColour nearest(palette, threads, &colours);
    const std::size_t jobs = ceilDiv(std::size_t(sample.height), kSampleRowsPerJob);
    std::vector<ClusterSums> sums(std::min<std::size_t>(std::max(threads, 1u), jobs));
    forEachJob(jobs, unsigned(sums.size()), [&](unsigned worker, std::size_t job) {
        ClusterSums& s = sums[worker];
        const std::size_t begin = job * kSampleRowsPerJob * std::size_t(sample.width);
        const std::size_t end = std::min(sample.pixels.size(), begin + kSampleRowsPerJob * std::size_t(sample.width));
        for (std::size_t i = begin; i < end; ++i) {
            const liq_color& c = sample.pixels[i];
            if (c.a < kOpaqueFrom)
                continue;
            const int index = nearest.find(c.r, c.g, c.b);
            s.sum[index][0] += c.r;
            s.sum[index][1] += c.g;
            s.sum[index][2] += c.b;
            ++s.count[index];
        }
    });
    bool moved = false;
    for (int i = 0; i < palette.count; ++i) {
        std::uint64_t count = 0, sum[3] = {};
        for (const ClusterSums& s : sums) {
            count += s.count[i];
            for (int c = 0; c < 3; ++c)
                sum[c] += s.sum[i][c];
        }
        if (count == 0)
            continue;  // nothing near it: it stays
        for (int c = 0; c < 3; ++c) {
            const std::uint8_t mean = std::uint8_t((sum[c] + count / 2) / count);
            moved = moved || mean != palette.colours[i][c];
            palette.colours[i][c] = mean;
        }
    }
    return moved;
}

}  // namespace

Status learnPalette(const PixelView& pixels, bool transparent, unsigned threads, Palette& palette,
                    const RowsReadyFn& ready)
{
    try {
        Sample sample;
        if (Status s = takeSample(pixels, ready, sample); s != Status::Ok)
            return s;
        if (Status s = startingPalette(sample, transparent, palette); s != Status::Ok)
            return s;
        OccupiedCubes colours;
        for (const liq_color& c : sample.pixels)
            if (c.a >= kOpaqueFrom)
                colours.add(c.r, c.g, c.b);
        colours.complete();
        const unsigned roundThreads = std::min(threads, kSmallJobThreads);
        for (int round = 0; round < kRefineRounds && refineOnce(sample, colours, palette, roundThreads); ++round) {
        }
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

namespace {

// ------------------------------------------------------------- remapping

// Floyd-Steinberg error diffusion in bands of rows. Each band starts from
// the error a few rows above it leave (dithered again, not written), so its
// first rows look like any others and no seam shows. The bands depend on
// the picture's size alone: any number of threads gives the same indices.
constexpr std::uint64_t kBandPixels = std::uint64_t{1} << 18;
constexpr int kMinBandRows = 16;  // narrow pictures: bands still far taller than the warm-up
constexpr int kWarmRows = 2;
// Errors are kept in 1/256 of a level: the four Floyd-Steinberg weights in
// sixteenths times the strength in sixteenths.
constexpr int kWeightAhead = 7, kWeightBelowBehind = 3, kWeightBelow = 5, kWeightBelowAhead = 1;
constexpr int kErrorShift = 8;
// Three quarters of each pixel's error, and of at most three levels a
// channel, is passed on. Measured on a 5120x2880 photo, a 2560x1440
// screenshot and a smooth 5120x2880 render, full diffusion of whole errors
// costs 2.6, 2.7 and 4.9 dB against no dithering, and strews far-off
// colours over smooth areas; with a limit of four levels this cost 0.2, 0.4
// and 0.7 dB and still blended the steps of a gradient, whose errors are
// small, as full diffusion does. (Full strength with that limit: 0.4, 0.7
// and 1.2 dB.) Three levels gained 0.04 to 0.13 dB more on the photo, its
// 640x480 reduction, the screenshot, a drawing and a smooth render, whose
// gradients stayed as smooth; six lost 0.15 to 0.2 dB.
constexpr int kStrength = 12;  // sixteenths
constexpr int kMaxDiffused = 3;
// Pictures up to this many pixels get cell lists only where their colours
// are; larger ones touch most cells anyway.
constexpr std::uint64_t kOwnCellsPixels = std::uint64_t{1} << 21;

// Dithered colours repeat: a photo's smooth areas give the same few values
// over and over. The last answer for each of this many colour slots is
// kept (per thread, so no locking).
constexpr int kRecentBits = 14;
// Each kept answer is colour << 8 | index, so every 32-bit value reads as
// some colour's answer, the empty slot's too (pure red, index 0): a slot
// holding that value counts as empty, or red would take entry 0 wherever a
// worker had not yet kept another answer in red's slot, and the indices
// would depend on which bands that worker had dithered before. A real
// answer of that value is only looked up again.
constexpr std::uint32_t kNoRecentAnswer = 0xFF000000u;

// One worker's scratch: error rows for the two bands it may dither side by
// side, and its kept answers.
struct DitherScratch {
    std::vector<int> errors[2];  // two rows of three channels, one pixel of margin each side
    std::vector<std::uint32_t> recent = std::vector<std::uint32_t>(std::size_t{1} << kRecentBits, kNoRecentAnswer);
};

// The rows a band dithers: from warmFrom, written from y0, to y1.
struct BandRows {
    int warmFrom = 0, y0 = 0, y1 = 0;
};

// One band's error diffusion, a pixel at a time: each pixel waits for the
// one before it (its error, then its colour's answer), so a worker steps
// two bands in turn and the one's pixel is worked out while the other's
// waits (a 5120x2880 photo's GIF on one core: 3 % less CPU time).
template <int Bpp>
class BandDither {
public:
    BandDither(const PixelView& pixels, const Palette& palette, const NearestColour& nearest, BandRows rows,
               std::vector<int>& errors, std::uint32_t* recent, PixelBuffer& indices)
        : pixels_(pixels), nearest_(nearest), indices_(indices), recent_(recent), width_(pixels.width()),
          rowInts_(std::size_t(width_ + 2) * 3), y_(rows.warmFrom), y0_(rows.y0), y1_(rows.y1),
          transparent_(std::uint8_t(palette.transparentIndex))
    {
        errors.assign(2 * rowInts_, 0);
        errors_ = errors.data();
    }

    bool rowsLeft() const { return y_ < y1_; }

    void startRow()
    {
        here_ = errors_ + std::size_t(y_ & 1) * rowInts_;
        below_ = errors_ + std::size_t((y_ + 1) & 1) * rowInts_;
        src_ = pixels_.row(y_);
        out_ = y_ >= y0_ ? indices_.row(y_) : nullptr;
        // Serpentine: odd rows right to left, so errors do not all drift one way.
        dir_ = (y_ & 1) ? -1 : 1;
        x_ = dir_ > 0 ? 0 : width_ - 1;
        for (int c = 0; c < 3; ++c)
            carry_[c] = behind_[c] = level_[c] = 0;
    }

    void step()
    {
        constexpr int kRound = 1 << (kErrorShift - 1);
        const std::uint8_t* p = src_ + std::size_t(x_) * Bpp;
        const int* e = here_ + std::size_t(x_ + 1) * 3;
        int q[3] = {0, 0, 0};
        if (Bpp == 4 && p[3] < kOpaqueFrom) {
            if (out_)
                out_[x_] = transparent_;
        } else {
            int v[3];
            for (int c = 0; c < 3; ++c)
                v[c] = std::clamp(int(p[Bpp == 1 ? 0 : c]) + ((e[c] + carry_[c] + kRound) >> kErrorShift), 0, 255);
            const std::uint32_t colour = std::uint32_t(v[0]) << 16 | std::uint32_t(v[1]) << 8 | std::uint32_t(v[2]);
            std::uint32_t& known = recent_[(colour * 2654435761u) >> (32 - kRecentBits)];
            int index;
            if (known != kNoRecentAnswer && known >> 8 == colour) {
                index = int(known & 0xFF);
            } else {
                index = nearest_.find(v[0], v[1], v[2]);
                known = colour << 8 | std::uint32_t(index);
            }
            if (out_)
                out_[x_] = std::uint8_t(index);
            const std::uint8_t* chosen = nearest_.colour(index);
            for (int c = 0; c < 3; ++c)
                q[c] = std::clamp(v[c] - chosen[c], -kMaxDiffused, kMaxDiffused) * kStrength;
        }
        // The error carried to the next pixel on this row, and the row
        // below's sums not yet stored: `behind` for the pixel just done,
        // `level` for this one.
        int* done = below_ + std::size_t(x_ + 1 - dir_) * 3;
        for (int c = 0; c < 3; ++c) {
            carry_[c] = q[c] * kWeightAhead;
            done[c] = behind_[c] + q[c] * kWeightBelowBehind;
            behind_[c] = level_[c] + q[c] * kWeightBelow;
            level_[c] = q[c] * kWeightBelowAhead;
        }
        x_ += dir_;
    }

    void endRow()
    {
        // x is one past the last pixel: the sums for the last pixel and
        // for the margin beyond it, whose share is dropped.
        int* last = below_ + std::size_t(x_ + 1 - dir_) * 3;
        int* margin = below_ + std::size_t(x_ + 1) * 3;
        for (int c = 0; c < 3; ++c) {
            last[c] = behind_[c];
            margin[c] = level_[c];
        }
        ++y_;
    }

    void row()
    {
        startRow();
        for (int n = 0; n < width_; ++n)
            step();
        endRow();
    }

private:
    const PixelView& pixels_;
    const NearestColour& nearest_;
    PixelBuffer& indices_;
    std::uint32_t* recent_;
    int* errors_ = nullptr;
    int width_;
    std::size_t rowInts_;
    int y_, y0_, y1_;
    std::uint8_t transparent_;
    const int* here_ = nullptr;
    int* below_ = nullptr;
    const std::uint8_t* src_ = nullptr;
    std::uint8_t* out_ = nullptr;
    int dir_ = 1, x_ = 0;
    int carry_[3] = {}, behind_[3] = {}, level_[3] = {};
};

// One band, or two stepped in turn; each band's indices are the same
// either way.
template <int Bpp>
void ditherBands(const PixelView& pixels, const Palette& palette, const NearestColour& nearest, BandRows first,
                 const BandRows* second, DitherScratch& scratch, PixelBuffer& indices)
{
    BandDither<Bpp> a(pixels, palette, nearest, first, scratch.errors[0], scratch.recent.data(), indices);
    if (second) {
        BandDither<Bpp> b(pixels, palette, nearest, *second, scratch.errors[1], scratch.recent.data(), indices);
        const int width = pixels.width();
        while (a.rowsLeft() && b.rowsLeft()) {
            a.startRow();
            b.startRow();
            for (int n = 0; n < width; ++n) {
                a.step();
                b.step();
            }
            a.endRow();
            b.endRow();
        }
        while (b.rowsLeft())
            b.row();
    }
    while (a.rowsLeft())
        a.row();
}

}  // namespace

Status remap(const PixelView& pixels, const Palette& palette, unsigned threads, PixelBuffer& indices)
{
    const int width = pixels.width(), height = pixels.height();
    const bool opaqueEntry = palette.count > (palette.transparentIndex >= 0 ? 1 : 0);
    if (pixels.empty() || indices.width() != width || indices.height() != height ||
        indices.format() != PixelFormat::Gray8 || palette.count > kMaxColours || !opaqueEntry ||
        palette.transparentIndex >= palette.count)
        return Status::InvalidParameter;
    const int bandRows =
        std::max(kMinBandRows, int(ceilDiv<std::uint64_t>(kBandPixels, std::uint64_t(width))));
    const int bands = ceilDiv(height, bandRows);
    std::vector<DitherScratch> scratch(std::min<std::size_t>(std::max(threads, 1u), std::size_t(bands)));
    FailureSlot failure;
    try {
        // A small picture's colours, dithered, touch few of the cells: lists
        // for those (a cell on either side of each for the dither's reach)
        // cost less than the lists for all.
        std::unique_ptr<OccupiedCubes> touched;
        if (std::uint64_t(width) * std::uint64_t(height) <= kOwnCellsPixels) {
            OccupiedCubes colours;
            const int bpp = pixels.bytesPerPixel();
            for (int y = 0; y < height; ++y) {
                const std::uint8_t* p = pixels.row(y);
                for (int x = 0; x < width; ++x, p += bpp)
                    if (bpp == 1)
                        colours.add(p[0], p[0], p[0]);
                    else
                        colours.add(p[0], p[1], p[2]);
            }
            touched = std::make_unique<OccupiedCubes>(colours.widened());
        }
        const NearestColour nearest(palette, std::min(threads, kSmallJobThreads), touched.get());
        // Bands in pairs, stepped side by side, when there are enough for
        // every worker to have pairs; which bands go together changes no
        // index.
        const std::size_t perJob = std::size_t(bands) >= 2 * std::size_t(scratch.size()) ? 2 : 1;
        auto rowsOf = [&](std::size_t band) {
            BandRows rows;
            rows.y0 = int(band) * bandRows;
            rows.y1 = std::min(height, rows.y0 + bandRows);
            rows.warmFrom = std::max(0, rows.y0 - kWarmRows);
            return rows;
        };
        forEachJob(ceilDiv(std::size_t(bands), perJob), unsigned(scratch.size()), [&](unsigned worker, std::size_t job) {
            if (failure.failed())
                return;
            try {
                const BandRows first = rowsOf(job * perJob);
                BandRows second;
                const bool pair = perJob == 2 && job * perJob + 1 < std::size_t(bands);
                if (pair)
                    second = rowsOf(job * perJob + 1);
                const BandRows* other = pair ? &second : nullptr;
                switch (pixels.bytesPerPixel()) {
                case 1:
                    ditherBands<1>(pixels, palette, nearest, first, other, scratch[worker], indices);
                    break;
                case 3:
                    ditherBands<3>(pixels, palette, nearest, first, other, scratch[worker], indices);
                    break;
                default:
                    ditherBands<4>(pixels, palette, nearest, first, other, scratch[worker], indices);
                    break;
                }
            } catch (const std::bad_alloc&) {
                failure.fail(Status::OutOfMemory);
            }
        });
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return failure.status();
}

}  // namespace imaging::codecs::gif::detail
