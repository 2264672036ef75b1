#include "imaging/codecs/Gif.h"

#include "imaging/core/Workers.h"

#include <gif_lib.h>
#include <libimagequant.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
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

// Measured on a 5120x2880 photo against ImageMagick's GIF of it (PSNR
// 29.6 dB): speed 10 gives 30.6 dB at a fraction of the time of slower
// settings (speed 4: 31.2 dB, ten times the quantisation time), so the
// fastest speed already beats the peer; quality is not capped.
constexpr int kQuantizerSpeed = 10;
constexpr int kMaxQuality = 100;
constexpr float kDithering = 1.0f;
// The palette is learnt from at most about this many pixels, sampled on a
// regular grid: beyond it the palette (and the PSNR) no longer improves,
// only the time grows.
constexpr std::uint64_t kPaletteSamplePixels = std::uint64_t{2} << 20;
// Floyd-Steinberg remapping is sequential, so the picture is remapped in
// horizontal bands on several threads with the same palette. Bands this
// small keep libimagequant's per-band working copy (16 bytes a pixel) small.
constexpr std::uint64_t kBandPixels = std::uint64_t{1} << 18;
constexpr std::uint8_t kOpaqueFrom = 128;  // alpha below this is the transparent index

struct Palette {
    int count = 0;  // opaque entries plus the transparent one, if any
    std::uint8_t colours[256][3] = {};
    int transparentIndex = -1;
};

struct Source {
    const PixelBuffer* pixels;
    int step = 1;       // sampling grid for palette learning
    int firstRow = 0;   // band offset for remapping
};

// libimagequant pulls rows through this (possibly from several threads).
void sourceRow(liq_color out[], int row, int width, void* user)
{
    const auto* source = static_cast<const Source*>(user);
    const PixelBuffer& pixels = *source->pixels;
    const std::uint8_t* p = pixels.row(source->firstRow + row * source->step);
    const int bpp = pixels.bytesPerPixel();
    const std::size_t stride = std::size_t(source->step) * bpp;
    for (int x = 0; x < width; ++x, p += stride) {
        if (bpp == 1) {
            out[x] = liq_color{p[0], p[0], p[0], 255};
        } else if (bpp == 4 && p[3] < kOpaqueFrom) {
            out[x] = liq_color{0, 0, 0, 0};
        } else {
            out[x] = liq_color{p[0], p[1], p[2], 255};
        }
    }
}

// libimagequant parallelises some steps with OpenMP. We run our own threads
// around it (one per remapping band), and OpenMP teams on top of those only
// compete for the same cores; on a busy machine their spinning made palette
// learning five times slower (500 ms against 110 ms on a 5120x2880 photo),
// on an idle one they gained nothing. So each calling thread asks for teams
// of one while it works, and gets its setting back afterwards.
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
struct LiqHistogram {
    liq_histogram* p = nullptr;
    ~LiqHistogram()
    {
        if (p)
            liq_histogram_destroy(p);
    }
};

Status statusFromLiq(liq_error error)
{
    return error == LIQ_OUT_OF_MEMORY ? Status::OutOfMemory : Status::GenericError;
}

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
    const int limit = transparent ? 255 : 256;
    const int bpp = pixels.bytesPerPixel();
    const int transparentIndex = transparent ? 255 : -1;  // renumbered below
    std::uint32_t lastKey = 0xffffffffu;
    int lastIndex = 0;
    for (int y = 0; y < pixels.height(); ++y) {
        const std::uint8_t* p = pixels.row(y);
        std::uint8_t* out = indices.empty() ? nullptr : indices.row(y);
        for (int x = 0; x < pixels.width(); ++x, p += bpp) {
            if (bpp == 4 && p[3] < kOpaqueFrom) {
                if (out)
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
            if (out)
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

// Learns the palette from a grid sample of the picture.
Status learnPalette(const PixelBuffer& pixels, bool transparent, liq_palette& learnt)
{
    const SingleThreadedQuantizer oneThread;
    LiqAttr attr;
    if (!attr.p)
        return Status::OutOfMemory;
    liq_set_speed(attr.p, kQuantizerSpeed);
    liq_set_quality(attr.p, 0, kMaxQuality);
    liq_set_max_colors(attr.p, 256);
    const std::uint64_t total = std::uint64_t(pixels.width()) * std::uint64_t(pixels.height());
    int step = 1;
    while (total / (std::uint64_t(step) * step) > kPaletteSamplePixels)
        ++step;
    Source source{&pixels, step, 0};
    LiqImage image;
    image.p = liq_image_create_custom(attr.p, sourceRow, &source, ceilDiv(pixels.width(), step),
                                      ceilDiv(pixels.height(), step), 0);
    if (!image.p)
        return Status::OutOfMemory;
    if (transparent)
        liq_image_add_fixed_color(image.p, liq_color{0, 0, 0, 0});
    LiqResult result;
    if (liq_error e = liq_image_quantize(image.p, attr.p, &result.p); e != LIQ_OK)
        return statusFromLiq(e);
    learnt = *liq_get_palette(result.p);
    return Status::Ok;
}

// Remaps bands of the picture onto a fixed palette; each worker owns one
// libimagequant result made from that palette alone, so no state is shared.
class BandRemapper {
public:
    BandRemapper(const PixelBuffer& pixels, const liq_palette& palette, PixelBuffer& indices)
        : pixels_(pixels), palette_(palette), indices_(indices)
    {
        bandRows_ = int(std::max<std::uint64_t>(1, kBandPixels / std::uint64_t(pixels.width())));
        bands_ = ceilDiv(pixels.height(), bandRows_);
    }

    Status run()
    {
        const unsigned helpers = std::min<unsigned>(workerThreads() - 1, unsigned(bands_ - 1));
        WorkerGroup group;
        group.start(helpers, [this] { work(); });
        work();
        group.join();
        return failure_.status();
    }

private:
    void work() { failure_.fail(remapBands()); }

    Status remapBands()
    {
        const SingleThreadedQuantizer oneThread;
        LiqAttr attr;
        LiqHistogram histogram;
        LiqResult result;
        if (!attr.p)
            return Status::OutOfMemory;
        liq_set_speed(attr.p, kQuantizerSpeed);
        liq_set_max_colors(attr.p, 256);
        histogram.p = liq_histogram_create(attr.p);
        if (!histogram.p)
            return Status::OutOfMemory;
        liq_histogram_entry entries[256];
        for (unsigned i = 0; i < palette_.count; ++i) {
            liq_histogram_add_fixed_color(histogram.p, palette_.entries[i], 0);
            entries[i] = liq_histogram_entry{palette_.entries[i], 1};
        }
        liq_histogram_add_colors(histogram.p, attr.p, entries, int(palette_.count), 0);
        if (liq_error e = liq_histogram_quantize(histogram.p, attr.p, &result.p); e != LIQ_OK)
            return statusFromLiq(e);
        liq_set_dithering_level(result.p, kDithering);
        while (!failure_.failed()) {
            const int band = next_.fetch_add(1);
            if (band >= bands_)
                return Status::Ok;
            if (Status s = remapBand(attr.p, result.p, band); s != Status::Ok)
                return s;
        }
        return Status::Ok;
    }

    Status remapBand(liq_attr* attr, liq_result* result, int band)
    {
        const int y0 = band * bandRows_;
        const int rows = std::min(bandRows_, pixels_.height() - y0);
        Source source{&pixels_, 1, y0};
        LiqImage image;
        image.p = liq_image_create_custom(attr, sourceRow, &source, pixels_.width(), rows, 0);
        if (!image.p)
            return Status::OutOfMemory;
        std::uint8_t* out = indices_.row(y0);
        if (liq_error e = liq_write_remapped_image(result, image.p, out, std::size_t(rows) * indices_.stride());
            e != LIQ_OK)
            return statusFromLiq(e);
        // The worker's palette holds the same colours, maybe in another order.
        const liq_palette* own = liq_get_palette(result);
        std::uint8_t map[256] = {};
        for (unsigned i = 0; i < own->count; ++i)
            map[i] = std::uint8_t(closest(own->entries[i]));
        for (std::size_t i = 0, n = std::size_t(rows) * indices_.stride(); i < n; ++i)
            out[i] = map[out[i]];
        return Status::Ok;
    }

    int closest(const liq_color& c) const
    {
        int best = 0;
        long bestDistance = -1;
        for (unsigned i = 0; i < palette_.count; ++i) {
            const liq_color& p = palette_.entries[i];
            const long d = long(p.r - c.r) * (p.r - c.r) + long(p.g - c.g) * (p.g - c.g) +
                           long(p.b - c.b) * (p.b - c.b) + 4L * (p.a - c.a) * (p.a - c.a);
            if (bestDistance < 0 || d < bestDistance) {
                best = int(i);
                bestDistance = d;
            }
        }
        return best;
    }

    const PixelBuffer& pixels_;
    const liq_palette& palette_;
    PixelBuffer& indices_;
    int bandRows_ = 1;
    int bands_ = 1;
    std::atomic<int> next_{0};
    FailureSlot failure_;
};

// The quantiser's palette as the GIF's: opaque entries keep their colour,
// every entry it made see-through becomes the single transparent index, and
// each pixel's index is made to agree with its own alpha.
int nearestOpaque(const Palette& palette, const std::uint8_t* rgb)
{
    int best = -1;
    int bestDistance = 0;
    for (int i = 0; i < palette.count; ++i) {
        if (i == palette.transparentIndex)
            continue;
        const std::uint8_t* c = palette.colours[i];
        const int d = (c[0] - rgb[0]) * (c[0] - rgb[0]) + (c[1] - rgb[1]) * (c[1] - rgb[1]) +
                      (c[2] - rgb[2]) * (c[2] - rgb[2]);
        if (best < 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

void settleTransparency(const PixelBuffer& pixels, const liq_palette& learnt, bool transparent, Palette& palette,
                        PixelBuffer& indices)
{
    std::uint8_t map[256] = {};
    palette.count = 0;
    for (unsigned i = 0; i < learnt.count; ++i) {
        const liq_color& c = learnt.entries[i];
        if (transparent && c.a < kOpaqueFrom) {
            if (palette.transparentIndex < 0)
                palette.transparentIndex = palette.count++;
            map[i] = std::uint8_t(palette.transparentIndex);
            continue;
        }
        map[i] = std::uint8_t(palette.count);
        palette.colours[palette.count][0] = c.r;
        palette.colours[palette.count][1] = c.g;
        palette.colours[palette.count][2] = c.b;
        ++palette.count;
    }
    if (transparent && palette.transparentIndex < 0 && palette.count < 256)
        palette.transparentIndex = palette.count++;
    const bool check = transparent && palette.transparentIndex >= 0;
    for (int y = 0; y < indices.height(); ++y) {
        std::uint8_t* row = indices.row(y);
        const std::uint8_t* p = pixels.row(y);
        for (int x = 0; x < indices.width(); ++x) {
            std::uint8_t index = map[row[x]];
            if (check) {
                const bool clear = p[4 * x + 3] < kOpaqueFrom;
                if (clear) {
                    index = std::uint8_t(palette.transparentIndex);
                } else if (index == palette.transparentIndex) {
                    const int opaque = nearestOpaque(palette, p + 4 * x);
                    if (opaque >= 0)
                        index = std::uint8_t(opaque);
                }
            }
            row[x] = index;
        }
    }
}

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

Status writeGif(const Palette& palette, PixelBuffer& indices, ByteSink& sink)
{
    // A failing sink knows best why (a full disk, say).
    auto fail = [&sink](Status s) { return firstFailure(sink.status(), s); };
    int bits = 1;
    while ((1 << bits) < palette.count)
        ++bits;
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
    for (const RowPass& pass : kInterlace)
        for (int y = pass.start; y < h; y += pass.step)
            if (EGifPutLine(gif, indices.row(y), w) == GIF_ERROR)
                return fail(statusFromGifError(gif->Error));
    handle.gif = nullptr;
    if (EGifCloseFile(gif, &error) == GIF_ERROR)
        return fail(statusFromGifError(error));
    return sink.status();
}

}  // namespace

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
        liq_palette learnt{};
        if (Status s = learnPalette(pixels, transparent, learnt); s != Status::Ok)
            return s;
        BandRemapper remapper(pixels, learnt, indices);
        if (Status s = remapper.run(); s != Status::Ok)
            return s;
        palette = Palette{};
        settleTransparency(pixels, learnt, transparent, palette, indices);
    }
    return writeGif(palette, indices, sink);
}

}  // namespace imaging::codecs::gif
