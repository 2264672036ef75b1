#include "imaging/codecs/Gif.h"

#include "imaging/core/Workers.h"

#include <gif_lib.h>
#include <libimagequant.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace imaging::codecs::gif {

namespace {

// GIF interlacing: four passes of rows, each starting at `start` and
// `step` rows apart. After pass n, every kRowsKnownAfter[n]-th row is known.
struct RowPass {
    int start, step;
};
constexpr RowPass kInterlace[4] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
constexpr int kRowsKnownAfter[4] = {8, 4, 2, 1};

constexpr int kMaxDimension = 65535;  // the format's 16-bit sizes

// The logical screen is the canvas the frames are drawn on, and browsers
// and other viewers show all of it. But a few bytes can claim a screen of
// hundreds of megapixels around a frame of one pixel: a canvas that costs
// seconds and gigabytes to fill, convert and write, and shows nothing but
// transparency. A screen larger than kFreeScreenPixels and more than
// kScreenPerFramePixels times the first frame's area is therefore cropped to
// that frame (where it lies on the screen): the picture then costs about
// what its frame costs, and keeps everything it shows.
constexpr std::uint64_t kFreeScreenPixels = std::uint64_t{1} << 22;
constexpr std::uint64_t kScreenPerFramePixels = 16;

// ---------------------------------------------------------------- decoding

struct Input {
    Bytes data;
    std::size_t position = 0;
};

int readBytes(GifFileType* gif, GifByteType* out, int length)
{
    auto* input = static_cast<Input*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(std::size_t(std::max(length, 0)), input->data.size() - input->position);
    std::memcpy(out, input->data.data() + input->position, n);
    input->position += n;
    return int(n);
}

Status statusFromGifError(int error)
{
    switch (error) {
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON:
    case D_GIF_ERR_NO_SCRN_DSCR:
    case D_GIF_ERR_NO_IMAG_DSCR:
        return Status::TruncatedData;
    case D_GIF_ERR_NOT_ENOUGH_MEM:
    case E_GIF_ERR_NOT_ENOUGH_MEM:
        return Status::OutOfMemory;
    case D_GIF_ERR_NOT_GIF_FILE:
        return Status::UnknownImageFormat;
    case E_GIF_ERR_WRITE_FAILED:
    case E_GIF_ERR_DISK_IS_FULL:
        return Status::WriteFailed;
    default:
        return Status::CorruptData;
    }
}

struct DecoderHandle {
    GifFileType* gif = nullptr;
    DecoderHandle() = default;
    DecoderHandle(const DecoderHandle&) = delete;
    DecoderHandle& operator=(const DecoderHandle&) = delete;
    ~DecoderHandle()
    {
        if (gif)
            DGifCloseFile(gif, nullptr);
    }
};

// The first image and what the extensions before it said about it.
struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    int transparentIndex = NO_TRANSPARENT_COLOR;
    std::uint8_t colours[256][3] = {};
};

Status skipExtension(GifFileType* gif, Frame& frame)
{
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
        return statusFromGifError(gif->Error);
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] == 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
            frame.transparentIndex = gcb.TransparentColor;
    }
    while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
            return statusFromGifError(gif->Error);
    }
    return Status::Ok;
}

Status findFirstImage(GifFileType* gif, Frame& frame)
{
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return statusFromGifError(gif->Error);
        switch (type) {
        case EXTENSION_RECORD_TYPE:
            if (Status s = skipExtension(gif, frame); s != Status::Ok)
                return s;
            break;
        case IMAGE_DESC_RECORD_TYPE: {
            if (DGifGetImageDesc(gif) == GIF_ERROR)
                return statusFromGifError(gif->Error);
            const GifImageDesc& desc = gif->Image;
            if (desc.Width <= 0 || desc.Height <= 0)
                return Status::CorruptData;
            frame.left = desc.Left;
            frame.top = desc.Top;
            frame.width = desc.Width;
            frame.height = desc.Height;
            frame.interlaced = desc.Interlace;
            const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
            for (int i = 0; i < 256; ++i) {
                std::uint8_t* c = frame.colours[i];
                if (map && i < map->ColorCount) {
                    c[0] = map->Colors[i].Red;
                    c[1] = map->Colors[i].Green;
                    c[2] = map->Colors[i].Blue;
                } else if (!map) {
                    c[0] = c[1] = c[2] = std::uint8_t(i);  // no colour map at all: a grey ramp
                }
            }
            return Status::Ok;
        }
        case TERMINATE_RECORD_TYPE:
            return Status::CorruptData;  // a file without a single image
        default:
            return Status::CorruptData;
        }
    }
}

struct Layout {
    int canvasWidth = 0, canvasHeight = 0;
    int passes = 4;  // interlaced frames: passes to read
    int fx = 1, fy = 1;
    PixelFormat format = PixelFormat::Rgb24;
    bool grey = false;     // every colour of the map is a grey
    bool covered = true;  // the frame covers the whole canvas
};

// The canvas: the logical screen, or the part of it the first frame covers
// when the screen is mostly empty and large (then the frame is moved to the
// canvas's corner). A frame wholly off such a screen shows nothing at all.
Status fitCanvas(const GifFileType* gif, Frame& frame, Layout& layout)
{
    // Some writers leave the logical screen at zero; the frame then defines it.
    layout.canvasWidth = gif->SWidth > 0 ? gif->SWidth : frame.left + frame.width;
    layout.canvasHeight = gif->SHeight > 0 ? gif->SHeight : frame.top + frame.height;
    const std::uint64_t screen = std::uint64_t(layout.canvasWidth) * std::uint64_t(layout.canvasHeight);
    const std::uint64_t shown = std::uint64_t(frame.width) * std::uint64_t(frame.height);
    if (screen <= kFreeScreenPixels || screen <= kScreenPerFramePixels * shown)
        return Status::Ok;
    const int x0 = std::min(frame.left, layout.canvasWidth);
    const int y0 = std::min(frame.top, layout.canvasHeight);
    const int x1 = std::min(frame.left + frame.width, layout.canvasWidth);
    const int y1 = std::min(frame.top + frame.height, layout.canvasHeight);
    if (x1 <= x0 || y1 <= y0)
        return Status::CorruptData;
    layout.canvasWidth = x1 - x0;
    layout.canvasHeight = y1 - y0;
    frame.left -= x0;
    frame.top -= y0;
    return Status::Ok;
}

Status planLayout(const GifFileType* gif, Frame& frame, const DecodeRequest& request, Layout& out)
{
    Layout layout;
    if (Status s = fitCanvas(gif, frame, layout); s != Status::Ok)
        return s;
    layout.covered = frame.left <= 0 && frame.top <= 0 && frame.left + frame.width >= layout.canvasWidth &&
                     frame.top + frame.height >= layout.canvasHeight;
    const bool transparent = !layout.covered || frame.transparentIndex != NO_TRANSPARENT_COLOR;
    bool grey = true;
    for (const auto& c : frame.colours)
        grey = grey && c[0] == c[1] && c[1] == c[2];
    layout.grey = grey;
    layout.format = transparent ? PixelFormat::Rgba32 : grey ? PixelFormat::Gray8 : PixelFormat::Rgb24;
    if (frame.interlaced && request.reduced()) {
        for (int pass = 0; pass < 3; ++pass) {
            const int f = kRowsKnownAfter[pass];
            if (ceilDiv(layout.canvasHeight, f) >= request.targetHeight) {
                layout.passes = pass + 1;
                layout.fy = f;
                layout.fx = std::clamp(layout.canvasWidth / std::max(1, request.targetWidth), 1, f);
                break;
            }
        }
    }
    out = layout;
    return Status::Ok;
}

// Turns frame rows of palette indices into output rows.
struct Painter {
    const Frame* frame = nullptr;
    const Layout* layout = nullptr;
    PixelBuffer* out = nullptr;
    std::uint8_t* canvasRow = nullptr;  // one canvas row in the output format (reduced widths only)
    bool usedTransparent = false;

    void colour(std::uint8_t index, std::uint8_t* dst, int bpp)
    {
        if (index == frame->transparentIndex) {
            std::memset(dst, 0, std::size_t(bpp));
            usedTransparent = true;
            return;
        }
        const std::uint8_t* c = frame->colours[index];
        if (bpp == 1) {
            dst[0] = c[0];
            return;
        }
        dst[0] = c[0];
        dst[1] = c[1];
        dst[2] = c[2];
        if (bpp == 4)
            dst[3] = 255;
    }

    // Frame row `r` (palette indices, frame width) has been decoded.
    void put(int r, const std::uint8_t* indices)
    {
        const int canvasY = frame->top + r;
        if (canvasY < 0 || canvasY >= layout->canvasHeight)
            return;
        const int bpp = out->bytesPerPixel();
        const int x0 = std::max(0, -frame->left);
        const int x1 = std::min(frame->width, layout->canvasWidth - frame->left);
        std::uint8_t* dst = layout->fx == 1 ? out->row(canvasY / layout->fy) : canvasRow;
        for (int x = x0; x < x1; ++x)
            colour(indices[x], dst + std::size_t(frame->left + x) * bpp, bpp);
        if (layout->fx > 1)
            shrinkRow(out->row(canvasY / layout->fy), bpp);
    }

    void shrinkRow(std::uint8_t* dst, int bpp) const
    {
        const int fx = layout->fx;
        const int w = layout->canvasWidth;
        for (int ox = 0; ox < out->width(); ++ox) {
            const int begin = ox * fx, end = std::min(w, begin + fx);
            for (int c = 0; c < bpp; ++c) {
                unsigned sum = 0;
                for (int x = begin; x < end; ++x)
                    sum += canvasRow[std::size_t(x) * bpp + c];
                const unsigned n = unsigned(end - begin);
                dst[std::size_t(ox) * bpp + c] = std::uint8_t((sum + n / 2) / n);
            }
        }
    }
};

Status readFrame(GifFileType* gif, const Frame& frame, const Layout& layout, Picture& picture)
{
    std::vector<std::uint8_t> line(std::size_t(frame.width)), canvasRow;
    if (layout.fx > 1)
        canvasRow.assign(std::size_t(layout.canvasWidth) * 4, 0);
    PixelBuffer& pixels = picture.pixels;
    if (!layout.covered)
        std::memset(pixels.data(), 0, pixels.byteSize());
    Painter painter;
    painter.frame = &frame;
    painter.layout = &layout;
    painter.out = &pixels;
    painter.canvasRow = canvasRow.data();

    auto readRow = [&](int r) {
        if (DGifGetLine(gif, line.data(), frame.width) == GIF_ERROR)
            return statusFromGifError(gif->Error);
        painter.put(r, line.data());
        return Status::Ok;
    };
    if (frame.interlaced) {
        for (int pass = 0; pass < layout.passes; ++pass)
            for (int r = kInterlace[pass].start; r < frame.height; r += kInterlace[pass].step)
                if (Status s = readRow(r); s != Status::Ok)
                    return s;
    } else {
        // Rows below the canvas need not be decoded.
        const int rows = std::min(frame.height, layout.canvasHeight - frame.top);
        for (int r = 0; r < rows; ++r)
            if (Status s = readRow(r); s != Status::Ok)
                return s;
    }
    if (pixels.format() == PixelFormat::Rgba32 && layout.covered && !painter.usedTransparent) {
        PixelBuffer opaque;
        if (Status s = convertPixels(pixels, layout.grey ? PixelFormat::Gray8 : PixelFormat::Rgb24, opaque);
            s != Status::Ok)
            return s;
        pixels = std::move(opaque);
    }
    return Status::Ok;
}

Status decodeInto(Bytes data, const DecodeRequest& request, Picture& out)
{
    Input input{data, 0};
    DecoderHandle handle;
    int error = 0;
    handle.gif = DGifOpen(&input, readBytes, &error);
    if (!handle.gif)
        return statusFromGifError(error);
    Frame frame;
    if (Status s = findFirstImage(handle.gif, frame); s != Status::Ok)
        return s;
    Layout layout;
    if (Status s = planLayout(handle.gif, frame, request, layout); s != Status::Ok)
        return s;
    Picture picture;
    if (Status s = PixelBuffer::allocate(ceilDiv(layout.canvasWidth, layout.fx),
                                         ceilDiv(layout.canvasHeight, layout.fy), layout.format, picture.pixels);
        s != Status::Ok)
        return s;
    if (Status s = readFrame(handle.gif, frame, layout, picture); s != Status::Ok)
        return s;
    out = std::move(picture);
    return Status::Ok;
}

// ---------------------------------------------------------------- encoding

using detail::Palette;

constexpr std::uint8_t kOpaqueFrom = 128;  // alpha below this is the transparent index
constexpr int kMaxColours = 256;

bool hasTransparency(const PixelBuffer& pixels)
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

std::uint32_t colourKey(const std::uint8_t* p, int bpp) { return bpp == 1 ? p[0] * 0x010101u : p[0] << 16 | p[1] << 8 | p[2]; }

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

// Pictures of few colours need no quantiser at all: their own colours are
// the palette and every pixel keeps its exact value. Returns false as soon
// as there are too many.
bool exactPalette(const PixelBuffer& pixels, bool transparent, Palette& palette, PixelBuffer& indices)
{
    ColourTable table;
    const int limit = transparent ? kMaxColours - 1 : kMaxColours;
    const int bpp = pixels.bytesPerPixel();
    const int transparentIndex = transparent ? 255 : -1;  // renumbered below
    std::uint32_t lastKey = 0xffffffffu;
    int lastIndex = 0;
    for (int y = 0; y < pixels.height(); ++y) {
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
                    return false;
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
    return true;
}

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

    void add(int r, int g, int b)
    {
        for (int depth = 0; depth < kDepths; ++depth)
            occupied_[depth][node(depth, r, g, b)] = 1;
    }

    // Whether the cube of side 256 >> depth at `low` holds a colour.
    bool has(int depth, const int low[3]) const { return occupied_[depth][node(depth, low[0], low[1], low[2])]; }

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
    // `only`: lists for the cells that hold its colours alone, and only
    // those may be looked up. Throws bad_alloc.
    explicit NearestColour(const Palette& palette, unsigned threads, const OccupiedCubes* only = nullptr)
        : only_(only)
    {
        for (int i = 0; i < palette.count; ++i) {
            colours_[i][0] = palette.colours[i][0];
            colours_[i][1] = palette.colours[i][1];
            colours_[i][2] = palette.colours[i][2];
        }
        std::uint8_t all[256];
        int count = 0;
        for (int i = 0; i < palette.count; ++i)
            if (i != palette.transparentIndex)
                all[count++] = std::uint8_t(i);
        cells_.resize(std::size_t(1) << (3 * kLevelBits));
        // The top of the tree here, its subtrees on the workers, each into
        // its own list store; then the stores are joined.
        std::vector<Subtree> subtrees;
        const int origin[3] = {0, 0, 0};
        collect(0, origin, all, count, subtrees);
        std::vector<std::vector<std::uint8_t>> stores(subtrees.size());
        std::atomic<bool> outOfMemory{false};
        forEachJob(subtrees.size(), threads, [&](unsigned, std::size_t i) {
            const Subtree& s = subtrees[i];
            try {
                refine(kSplitDepth, s.low, s.candidates.data(), int(s.candidates.size()), stores[i]);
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
        const std::uint32_t count = list & kCountMask;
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

    // Of `parent`, the entries that can be nearest somewhere in the cube of
    // side 256 >> depth at `low`, into `kept`; returns how many.
    int narrow(int depth, const int low[3], const std::uint8_t* parent, int parentCount, std::uint8_t* kept) const
    {
        const int side = 256 >> depth;
        int nearest[256], farthest[256];
        int threshold = std::numeric_limits<int>::max();
        for (int k = 0; k < parentCount; ++k) {
            const std::uint8_t* c = colours_[parent[k]];
            int nearSum = 0, farSum = 0;
            for (int ch = 0; ch < 3; ++ch) {
                const int high = low[ch] + side - 1;
                const int near = c[ch] < low[ch] ? low[ch] - c[ch] : c[ch] > high ? c[ch] - high : 0;
                const int far = std::max(std::abs(c[ch] - low[ch]), std::abs(c[ch] - high));
                nearSum += near * near;
                farSum += far * far;
            }
            nearest[k] = nearSum;
            farthest[k] = farSum;
            threshold = std::min(threshold, farSum);
        }
        int count = 0;
        int keptFarthest[256];
        for (int k = 0; k < parentCount; ++k)
            if (nearest[k] <= threshold) {
                keptFarthest[count] = farthest[k];
                kept[count++] = parent[k];
            }
        return depth == kLevelBits ? dropDominated(low, kept, keptFarthest, count) : count;
    }

    // Drops from a cell's list every entry that another entry is nearer
    // than everywhere in the cell: it can never be the nearest, nor tie
    // with it.
    int dropDominated(const int low[3], std::uint8_t* list, const int* farthest, int count) const
    {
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
        int kept = 0;
        for (int a = 0; a < count; ++a) {
            const std::uint8_t* e = colours_[list[a]];
            bool dominated = false;
            for (int t = 0; t < tried && !dominated; ++t) {
                if (order[t] == a)
                    continue;
                // |x - f|^2 - |x - e|^2 is linear in x: its largest value
                // over the cell is at one corner.
                const std::uint8_t* f = colours_[list[order[t]]];
                int most = 0;
                for (int ch = 0; ch < 3; ++ch) {
                    const int slope = 2 * (e[ch] - f[ch]);
                    most += f[ch] * f[ch] - e[ch] * e[ch] + slope * (slope > 0 ? high[ch] : low[ch]);
                }
                dominated = most < 0;
            }
            if (!dominated)
                list[kept++] = list[a];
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

    void collect(int depth, const int low[3], const std::uint8_t* parent, int parentCount,
                 std::vector<Subtree>& subtrees) const
    {
        if (only_ && !only_->has(depth, low))
            return;
        std::uint8_t kept[256];
        const int count = narrow(depth, low, parent, parentCount, kept);
        if (depth == kSplitDepth) {
            subtrees.push_back(Subtree{{low[0], low[1], low[2]}, std::vector<std::uint8_t>(kept, kept + count)});
            return;
        }
        forEachChild(depth, low, [&](const int childLow[3]) { collect(depth + 1, childLow, kept, count, subtrees); });
    }

    // Fills the cells under the cube at `low`; offsets are into `store`
    // until the constructor joins the stores.
    void refine(int depth, const int low[3], const std::uint8_t* parent, int parentCount,
                std::vector<std::uint8_t>& store)
    {
        if (only_ && !only_->has(depth, low))
            return;
        std::uint8_t kept[256];
        const int count = narrow(depth, low, parent, parentCount, kept);
        if (depth == kLevelBits) {
            const std::uint32_t list = std::uint32_t(store.size()) << kCountBits | std::uint32_t(count);
            forEachCell(low, depth, [&](std::uint32_t cell) { cells_[cell] = list; });
            store.insert(store.end(), kept, kept + count);
            return;
        }
        forEachChild(depth, low, [&](const int childLow[3]) { refine(depth + 1, childLow, kept, count, store); });
    }

    const OccupiedCubes* only_;
    std::uint8_t colours_[256][3] = {};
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
// within 0.05 dB). Past eight rounds the gain is below 0.03 dB.
constexpr int kQuantizerSpeed = 10;
constexpr int kMaxQuality = 100;
constexpr std::uint64_t kSamplePixels = std::uint64_t{1} << 18;
constexpr int kRefineRounds = 8;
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

Sample takeSample(const PixelBuffer& pixels)
{
    const std::uint64_t total = std::uint64_t(pixels.width()) * std::uint64_t(pixels.height());
    int step = 1;
    while (total / (std::uint64_t(step) * step) > kSamplePixels)
        ++step;
    Sample sample;
    sample.width = ceilDiv(pixels.width(), step);
    sample.height = ceilDiv(pixels.height(), step);
    sample.pixels.resize(std::size_t(sample.width) * std::size_t(sample.height));
    const int bpp = pixels.bytesPerPixel();
    liq_color* out = sample.pixels.data();
    for (int row = 0; row < sample.height; ++row) {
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
    return sample;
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
    LiqImage image;
    image.p = liq_image_create_rgba(attr.p, sample.pixels.data(), sample.width, sample.height, 0);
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

Status learnPalette(const PixelBuffer& pixels, bool transparent, unsigned threads, Palette& palette)
{
    try {
        Sample sample = takeSample(pixels);
        if (Status s = startingPalette(sample, transparent, palette); s != Status::Ok)
            return s;
        OccupiedCubes colours;
        for (const liq_color& c : sample.pixels)
            if (c.a >= kOpaqueFrom)
                colours.add(c.r, c.g, c.b);
        const unsigned roundThreads = std::min(threads, kSmallJobThreads);
        for (int round = 0; round < kRefineRounds && refineOnce(sample, colours, palette, roundThreads); ++round) {
        }
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    return Status::Ok;
}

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
// Three quarters of each pixel's error, and of at most four levels a
// channel, is passed on. Measured on a 5120x2880 photo, a 2560x1440
// screenshot and a smooth 5120x2880 render, full diffusion of whole errors
// costs 2.6, 2.7 and 4.9 dB against no dithering, and strews far-off
// colours over smooth areas; this costs 0.2, 0.4 and 0.7 dB and still
// blends the steps of a gradient, whose errors are small, as full diffusion
// does. (Full strength with the same limit: 0.4, 0.7 and 1.2 dB.)
constexpr int kStrength = 12;  // sixteenths
constexpr int kMaxDiffused = 4;

struct DitherScratch {
    std::vector<int> errors;  // two rows of three channels, one pixel of margin each side
};

template <int Bpp>
void ditherBand(const PixelBuffer& pixels, const Palette& palette, const NearestColour& nearest,
                int warmFrom, int y0, int y1, DitherScratch& scratch, PixelBuffer& indices)
{
    const int width = pixels.width();
    const std::size_t rowInts = std::size_t(width + 2) * 3;
    scratch.errors.assign(2 * rowInts, 0);
    const std::uint8_t transparent = std::uint8_t(palette.transparentIndex);
    constexpr int kRound = 1 << (kErrorShift - 1);
    for (int y = warmFrom; y < y1; ++y) {
        const int* here = scratch.errors.data() + std::size_t(y & 1) * rowInts;
        int* below = scratch.errors.data() + std::size_t((y + 1) & 1) * rowInts;
        const std::uint8_t* src = pixels.row(y);
        std::uint8_t* out = y >= y0 ? indices.row(y) : nullptr;
        // Serpentine: odd rows right to left, so errors do not all drift one way.
        const int dir = (y & 1) ? -1 : 1;
        int x = dir > 0 ? 0 : width - 1;
        // The error carried to the next pixel on this row, and the row
        // below's sums not yet stored: `behind` for the pixel just done,
        // `level` for this one.
        int carry[3] = {0, 0, 0}, behind[3] = {0, 0, 0}, level[3] = {0, 0, 0};
        for (int n = 0; n < width; ++n, x += dir) {
            const std::uint8_t* p = src + std::size_t(x) * Bpp;
            const int* e = here + std::size_t(x + 1) * 3;
            int q[3] = {0, 0, 0};
            if (Bpp == 4 && p[3] < kOpaqueFrom) {
                if (out)
                    out[x] = transparent;
            } else {
                int v[3];
                for (int c = 0; c < 3; ++c)
                    v[c] = std::clamp(int(p[Bpp == 1 ? 0 : c]) + ((e[c] + carry[c] + kRound) >> kErrorShift), 0, 255);
                const int index = nearest.find(v[0], v[1], v[2]);
                if (out)
                    out[x] = std::uint8_t(index);
                const std::uint8_t* chosen = nearest.colour(index);
                for (int c = 0; c < 3; ++c)
                    q[c] = std::clamp(v[c] - chosen[c], -kMaxDiffused, kMaxDiffused) * kStrength;
            }
            int* done = below + std::size_t(x + 1 - dir) * 3;
            for (int c = 0; c < 3; ++c) {
                carry[c] = q[c] * kWeightAhead;
                done[c] = behind[c] + q[c] * kWeightBelowBehind;
                behind[c] = level[c] + q[c] * kWeightBelow;
                level[c] = q[c] * kWeightBelowAhead;
            }
        }
        // x is one past the last pixel: the sums for the last pixel and
        // for the margin beyond it, whose share is dropped.
        int* last = below + std::size_t(x + 1 - dir) * 3;
        int* margin = below + std::size_t(x + 1) * 3;
        for (int c = 0; c < 3; ++c) {
            last[c] = behind[c];
            margin[c] = level[c];
        }
    }
}

}  // namespace

namespace detail {

Status remap(const PixelBuffer& pixels, const Palette& palette, unsigned threads, PixelBuffer& indices)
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
        const NearestColour nearest(palette, std::min(threads, kSmallJobThreads));
        forEachJob(std::size_t(bands), unsigned(scratch.size()), [&](unsigned worker, std::size_t band) {
            if (failure.failed())
                return;
            try {
                const int y0 = int(band) * bandRows;
                const int y1 = std::min(height, y0 + bandRows);
                const int warmFrom = std::max(0, y0 - kWarmRows);
                switch (pixels.bytesPerPixel()) {
                case 1:
                    ditherBand<1>(pixels, palette, nearest, warmFrom, y0, y1, scratch[worker], indices);
                    break;
                case 3:
                    ditherBand<3>(pixels, palette, nearest, warmFrom, y0, y1, scratch[worker], indices);
                    break;
                default:
                    ditherBand<4>(pixels, palette, nearest, warmFrom, y0, y1, scratch[worker], indices);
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

}  // namespace detail

namespace {

// ------------------------------------------------------------------- LZW

// GIF's LZW: codes of 3 to 12 bits, least significant bit first; the
// dictionary starts over after a clear code. The rows (in interlaced order)
// are compressed in segments that each end with a clear code, so segments
// are independent and compress on several threads; their code streams are
// joined bit to bit. Segments depend on the picture's size alone, so the
// file is the same for any number of threads, and each is large against
// the ~4000 codes a dictionary lasts, so the extra clear codes cost nothing
// measurable.
constexpr std::uint64_t kSegmentPixels = std::uint64_t{1} << 19;
constexpr int kMaxCodeBits = 12;
// The last code is never given out: the clear code follows at 4095, as
// giflib does, which every decoder reads.
constexpr unsigned kCodeLimit = (1u << kMaxCodeBits) - 1;
// The dictionary as an open-addressing hash of (prefix code << 8 | byte)
// << 12 | code; zero is an empty slot, as no entry has code zero. Twice the
// codes there can be, so probes stay short.
constexpr int kHashBits = 13;
constexpr std::uint32_t kHashSlots = 1u << kHashBits;
constexpr int kSubBlockBytes = 255;  // the image data's sub-block limit

struct CodeStream {
    std::unique_ptr<std::uint32_t[]> words;  // bits, least significant first
    std::uint64_t bits = 0;
};

class LzwCompressor {
public:
    explicit LzwCompressor(int minCodeSize) : clear_(1u << minCodeSize), firstWidth_(minCodeSize + 1) {}

    // Rows rows[0..count) of `indices`; the first segment opens with a clear
    // code, the last ends with the end code, every other ends with a clear.
    // Throws bad_alloc.
    void compress(const PixelBuffer& indices, const int* rows, std::size_t count, bool first, bool last,
                  CodeStream& out)
    {
        const std::size_t width = std::size_t(indices.width());
        // At most a code a pixel, a clear code for every dictionary, and the
        // codes that open and end the segment, none above 12 bits: room
        // enough, never written beyond, so no growing while it runs.
        const std::size_t pixels = width * count;
        const std::size_t codes = pixels + pixels / (kCodeLimit - clear_ - 2) + 4;
        out.words.reset(new std::uint32_t[ceilDiv<std::size_t>(codes * kMaxCodeBits, 32) + 1]);
        std::uint32_t* words = out.words.get();
        std::uint64_t pending = 0;
        int pendingBits = 0;
        std::uint64_t bits = 0;
        std::uint32_t next = 0;
        int codeWidth = 0;
        auto put = [&](std::uint32_t code) {
            pending |= std::uint64_t(code) << pendingBits;
            pendingBits += codeWidth;
            bits += std::uint64_t(codeWidth);
            if (pendingBits >= 32) {
                *words++ = std::uint32_t(pending);
                pending >>= 32;
                pendingBits -= 32;
            }
        };
        // A code, then a wider width once the decoder, one entry behind,
        // will have given out the code the present width ends at.
        auto emit = [&](std::uint32_t code) {
            put(code);
            if (next >= (1u << codeWidth) && codeWidth < kMaxCodeBits)
                ++codeWidth;
        };
        auto reset = [&] {
            std::fill(std::begin(table_), std::end(table_), 0u);
            next = clear_ + 2;
            codeWidth = firstWidth_;
        };
        reset();
        if (first)
            put(clear_);
        std::uint32_t prefix = indices.row(rows[0])[0];
        std::size_t x = 1;
        for (std::size_t r = 0; r < count; ++r, x = 0) {
            const std::uint8_t* row = indices.row(rows[r]);
            for (; x < width; ++x) {
                const std::uint32_t key = prefix << 8 | row[x];
                std::uint32_t slot = (key * 2654435761u) >> (32 - kHashBits);
                std::uint32_t entry = table_[slot];
                while (entry != 0 && entry >> kMaxCodeBits != key) {
                    slot = (slot + 1) & (kHashSlots - 1);
                    entry = table_[slot];
                }
                if (entry != 0) {
                    prefix = entry & kCodeLimit;
                    continue;
                }
                emit(prefix);
                if (next < kCodeLimit) {
                    table_[slot] = key << kMaxCodeBits | next++;
                } else {
                    put(clear_);
                    reset();
                }
                prefix = row[x];
            }
        }
        emit(prefix);
        put(last ? clear_ + 1 : clear_);
        if (pendingBits > 0)
            *words = std::uint32_t(pending);
        out.bits = bits;
    }

private:
    const std::uint32_t clear_;
    const int firstWidth_;
    std::uint32_t table_[kHashSlots];
};

// The rows in the order an interlaced image stores them.
std::vector<int> interlacedRows(int height)
{
    std::vector<int> rows;
    rows.reserve(std::size_t(height));
    for (const RowPass& pass : kInterlace)
        for (int y = pass.start; y < height; y += pass.step)
            rows.push_back(y);
    return rows;
}

Status compressRows(const PixelBuffer& indices, int minCodeSize, unsigned threads, std::vector<CodeStream>& streams)
{
    const std::vector<int> rows = interlacedRows(indices.height());
    const std::size_t rowsPerSegment =
        std::size_t(std::max<std::uint64_t>(1, kSegmentPixels / std::uint64_t(indices.width())));
    const std::size_t segments = ceilDiv(rows.size(), rowsPerSegment);
    streams.clear();
    streams.resize(segments);
    std::vector<std::unique_ptr<LzwCompressor>> compressors(std::min<std::size_t>(std::max(threads, 1u), segments));
    FailureSlot failure;
    forEachJob(segments, unsigned(compressors.size()), [&](unsigned worker, std::size_t segment) {
        if (failure.failed())
            return;
        try {
            if (!compressors[worker])
                compressors[worker] = std::make_unique<LzwCompressor>(minCodeSize);
            const std::size_t begin = segment * rowsPerSegment;
            const std::size_t count = std::min(rows.size() - begin, rowsPerSegment);
            compressors[worker]->compress(indices, rows.data() + begin, count, segment == 0,
                                          segment + 1 == segments, streams[segment]);
        } catch (const std::bad_alloc&) {
            failure.fail(Status::OutOfMemory);
        }
    });
    return failure.status();
}

// The joined code streams as image data sub-blocks, through giflib.
class SubBlockWriter {
public:
    SubBlockWriter(GifFileType* gif, int minCodeSize) : gif_(gif), minCodeSize_(minCodeSize) {}

    bool append(const CodeStream& stream)
    {
        const std::uint32_t* word = stream.words.get();
        // Whole words shift in below the few bits pending (fewer than 8)
        // and leave as four bytes.
        for (std::uint64_t whole = stream.bits / 32; whole > 0; --whole, ++word) {
            pending_ |= std::uint64_t(*word) << count_;
            if (!putWord(std::uint32_t(pending_)))
                return false;
            pending_ >>= 32;
        }
        // The last word's bits above the stream's end are zero.
        if (const int rest = int(stream.bits % 32); rest > 0) {
            pending_ |= std::uint64_t(*word) << count_;
            count_ += rest;
        }
        for (; count_ >= 8; count_ -= 8, pending_ >>= 8)
            if (!put(std::uint8_t(pending_)))
                return false;
        return true;
    }

    bool finish()
    {
        if (count_ > 0 && !put(std::uint8_t(pending_)))
            return false;
        count_ = 0;
        if (used_ > 0 && !flush())
            return false;
        return EGifPutCodeNext(gif_, nullptr) != GIF_ERROR;
    }

private:
    bool put(std::uint8_t byte)
    {
        block_[1 + used_++] = byte;
        return used_ < kSubBlockBytes || flush();
    }

    bool putWord(std::uint32_t word)
    {
        if (used_ + 4 > kSubBlockBytes)
            return put(std::uint8_t(word)) && put(std::uint8_t(word >> 8)) && put(std::uint8_t(word >> 16)) &&
                   put(std::uint8_t(word >> 24));
        std::uint8_t* out = block_ + 1 + used_;
        out[0] = std::uint8_t(word);
        out[1] = std::uint8_t(word >> 8);
        out[2] = std::uint8_t(word >> 16);
        out[3] = std::uint8_t(word >> 24);
        used_ += 4;
        return used_ < kSubBlockBytes || flush();
    }

    bool flush()
    {
        block_[0] = std::uint8_t(used_);
        used_ = 0;
        const int result = first_ ? EGifPutCode(gif_, minCodeSize_, block_) : EGifPutCodeNext(gif_, block_);
        first_ = false;
        return result != GIF_ERROR;
    }

    GifFileType* gif_;
    int minCodeSize_;
    std::uint8_t block_[kSubBlockBytes + 1] = {};
    int used_ = 0;
    bool first_ = true;
    std::uint64_t pending_ = 0;
    int count_ = 0;
};

// ------------------------------------------------------------------ file

int outputBytes(GifFileType* gif, const GifByteType* data, int length)
{
    auto* sink = static_cast<ByteSink*>(gif->UserData);
    return length > 0 && sink->write(data, std::size_t(length)) ? length : 0;
}

struct EncoderHandle {
    GifFileType* gif = nullptr;
    EncoderHandle() = default;
    EncoderHandle(const EncoderHandle&) = delete;
    EncoderHandle& operator=(const EncoderHandle&) = delete;
    ~EncoderHandle()
    {
        if (gif)
            EGifCloseFile(gif, nullptr);
    }
};

struct ColourMap {
    ColorMapObject* p = nullptr;
    ~ColourMap()
    {
        if (p)
            GifFreeMapObject(p);
    }
};

// The format's smallest LZW code size: two bits even for one or two colours.
constexpr int kMinLzwCodeSize = 2;

Status writeGif(const Palette& palette, const PixelBuffer& indices, unsigned threads, ByteSink& sink)
{
    // A failing sink knows best why (a full disk, say).
    auto fail = [&sink](Status s) { return firstFailure(sink.status(), s); };
    int bits = 1;
    while ((1 << bits) < palette.count)
        ++bits;
    // giflib writes this code size with the image descriptor.
    const int minCodeSize = std::max(kMinLzwCodeSize, bits);
    std::vector<CodeStream> streams;
    if (Status s = compressRows(indices, minCodeSize, threads, streams); s != Status::Ok)
        return s;
    ColourMap map;
    map.p = GifMakeMapObject(1 << bits, nullptr);
    if (!map.p)
        return Status::OutOfMemory;
    for (int i = 0; i < (1 << bits); ++i) {
        GifColorType& c = map.p->Colors[i];
        c.Red = i < palette.count ? palette.colours[i][0] : 0;
        c.Green = i < palette.count ? palette.colours[i][1] : 0;
        c.Blue = i < palette.count ? palette.colours[i][2] : 0;
    }
    EncoderHandle handle;
    int error = 0;
    handle.gif = EGifOpen(&sink, outputBytes, &error);
    if (!handle.gif)
        return fail(statusFromGifError(error));
    GifFileType* gif = handle.gif;
    EGifSetGifVersion(gif, true);
    const int w = indices.width(), h = indices.height();
    if (EGifPutScreenDesc(gif, w, h, 8, 0, map.p) == GIF_ERROR)
        return fail(statusFromGifError(gif->Error));
    if (palette.transparentIndex >= 0) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.UserInputFlag = false;
        gcb.DelayTime = 0;
        gcb.TransparentColor = palette.transparentIndex;
        GifByteType extension[4];
        const std::size_t length = EGifGCBToExtension(&gcb, extension);
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension) == GIF_ERROR)
            return fail(statusFromGifError(gif->Error));
    }
    // Interlaced, so that a small drawing can stop after the first pass.
    if (EGifPutImageDesc(gif, 0, 0, w, h, true, nullptr) == GIF_ERROR)
        return fail(statusFromGifError(gif->Error));
    SubBlockWriter blocks(gif, minCodeSize);
    for (CodeStream& stream : streams) {
        if (!blocks.append(stream))
            return fail(statusFromGifError(gif->Error));
        stream = CodeStream{};  // joined: its memory can go
    }
    if (!blocks.finish())
        return fail(statusFromGifError(gif->Error));
    handle.gif = nullptr;
    if (EGifCloseFile(gif, &error) == GIF_ERROR)
        return fail(statusFromGifError(error));
    return sink.status();
}

}  // namespace

namespace detail {

Status encode(const Picture& picture, ByteSink& sink, unsigned threads)
{
    if (picture.empty())
        return Status::EmptyObject;
    const PixelBuffer& pixels = picture.pixels;
    if (pixels.width() > kMaxDimension || pixels.height() > kMaxDimension)
        return Status::TooLarge;
    PixelBuffer indices;
    if (Status s = PixelBuffer::allocate(pixels.width(), pixels.height(), PixelFormat::Gray8, indices);
        s != Status::Ok)
        return s;
    const bool transparent = hasTransparency(pixels);
    Palette palette;
    if (!exactPalette(pixels, transparent, palette, indices)) {
        if (Status s = learnPalette(pixels, transparent, threads, palette); s != Status::Ok)
            return s;
        if (Status s = remap(pixels, palette, threads, indices); s != Status::Ok)
            return s;
    }
    return writeGif(palette, indices, threads, sink);
}

}  // namespace detail

bool sniff(Bytes head)
{
    return head.size() >= 6 && std::memcmp(head.data(), "GIF8", 4) == 0 && (head[4] == '7' || head[4] == '9') &&
           head[5] == 'a';
}

Status decode(Bytes data, const DecodeRequest& request, Picture& out)
{
    if (!sniff(data))
        return data.size() < 6 ? Status::TruncatedData : Status::UnknownImageFormat;
    return decodeInto(data, request, out);
}

Status encode(const Picture& picture, ByteSink& sink)
{
    return detail::encode(picture, sink, workerThreads());
}

}  // namespace imaging::codecs::gif
