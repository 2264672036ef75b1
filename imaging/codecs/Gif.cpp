#include "imaging/codecs/Gif.h"

#include "imaging/codecs/GifLzw.h"
#include "imaging/codecs/GifPalette.h"
#include "imaging/core/Workers.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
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

// How many of a frame's `height` rows a pass holds.
int spanOf(int height, const RowPass& pass) { return height > pass.start ? ceilDiv(height - pass.start, pass.step) : 0; }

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

// No LZW data expands by more than this. Each dictionary entry is one pixel
// longer than an entry before it and there are 4,096 codes, so a code of at
// most 12 bits stands for at most 4,096 pixels: 341 pixels a bit, under
// 2,731 a byte. A frame that claims more pixels than the bytes after its
// descriptor can produce (plus one longest code) is lying about its size,
// and filling its canvas would cost gigabytes for a few bytes of input.
constexpr std::uint64_t kMaxPixelsPerDataByte = 2731;
constexpr std::uint64_t kLongestCodePixels = 4096;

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
    Bytes local;             // the image's own colour table, if it has one
    int minCodeSize = 0;     // of the image's LZW data
    std::size_t dataAt = 0;  // where that data's sub-blocks start in the file
};

// An image descriptor after its separator: position and size (four 16-bit
// fields), then flags saying whether it is interlaced and whether a local
// colour table of 2^(size bits + 1) entries follows.
constexpr std::uint8_t kLocalTableFlag = 0x80;
constexpr std::uint8_t kInterlacedFlag = 0x40;
constexpr std::uint8_t kLocalTableSizeBits = 0x07;
constexpr std::size_t kColourEntryBytes = 3;
// giflib's decoder takes literal codes of at most 8 bits; larger minimum
// code sizes (which ImageMagick and libvips read) go through our own.
constexpr int kGiflibMaxMinCodeSize = 8;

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

// The colours of a global map (from giflib) or, when the file has none, a
// grey ramp; entries past the map's end stay black.
void setColours(Frame& frame, const ColorMapObject* map)
{
    for (int i = 0; i < 256; ++i) {
        std::uint8_t* c = frame.colours[i];
        if (map && i < map->ColorCount) {
            c[0] = map->Colors[i].Red;
            c[1] = map->Colors[i].Green;
            c[2] = map->Colors[i].Blue;
        } else if (!map) {
            c[0] = c[1] = c[2] = std::uint8_t(i);
        }
    }
}

// The image descriptor at `at` (right after its separator), its local colour
// table and the minimum code size of its data, read by us: giflib refuses
// code sizes above 8 before it gives the rest.
Status readDescriptor(Bytes data, std::size_t at, Frame& frame)
{
    ByteCursor in(data);
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    std::uint8_t flags = 0, codeSize = 0;
    in.seek(at);
    in.le16(left);
    in.le16(top);
    in.le16(width);
    in.le16(height);
    in.u8(flags);
    frame.local = flags & kLocalTableFlag ? in.take(kColourEntryBytes << ((flags & kLocalTableSizeBits) + 1)) : Bytes{};
    in.u8(codeSize);
    if (in.failed())
        return Status::TruncatedData;
    // Sizes up to 8 are giflib's to judge; above 11 no code leaves room.
    if (width == 0 || height == 0 || codeSize > detail::kMaxMinCodeSize)
        return Status::CorruptData;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.interlaced = flags & kInterlacedFlag;
    frame.minCodeSize = codeSize;
    frame.dataAt = in.position();
    for (std::size_t i = 0; i < frame.local.size() / kColourEntryBytes; ++i)
        std::copy_n(frame.local.data() + kColourEntryBytes * i, kColourEntryBytes, frame.colours[i]);
    return Status::Ok;
}

// The first image is the picture: an animation converts to its first
// frame, our choice kept on purpose (the other formats hold one picture).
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
            const Input& input = *static_cast<const Input*>(gif->UserData);
            if (Status s = readDescriptor(input.data, input.position, frame); s != Status::Ok)
                return s;
            // giflib reads the descriptor again and sets up its decoder,
            // when it is the one to decode.
            if (frame.minCodeSize <= kGiflibMaxMinCodeSize && DGifGetImageDesc(gif) == GIF_ERROR)
                return statusFromGifError(gif->Error);
            if (frame.local.empty())
                setColours(frame, gif->SColorMap);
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

    void colour(unsigned index, std::uint8_t* dst, std::size_t bpp)
    {
        if (int(index) == frame->transparentIndex) {
            std::memset(dst, 0, bpp);
            usedTransparent = true;
            return;
        }
        // Past the colour table, as past a short one, is black.
        static constexpr std::uint8_t kBlack[3] = {};
        const std::uint8_t* c = index < std::size(frame->colours) ? frame->colours[index] : kBlack;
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
    template <typename Index>
    void put(int r, const Index* indices)
    {
        const int canvasY = frame->top + r;
        if (canvasY < 0 || canvasY >= layout->canvasHeight)
            return;
        const std::size_t bpp = std::size_t(out->bytesPerPixel());
        const int x0 = std::max(0, -frame->left);
        const int x1 = std::min(frame->width, layout->canvasWidth - frame->left);
        std::uint8_t* dst = layout->fx == 1 ? out->row(canvasY / layout->fy) : canvasRow;
        for (int x = x0; x < x1; ++x)
            colour(indices[x], dst + std::size_t(frame->left + x) * bpp, bpp);
        if (layout->fx > 1)
            shrinkRow(out->row(canvasY / layout->fy), bpp);
    }

    void shrinkRow(std::uint8_t* dst, std::size_t bpp) const
    {
        const int fx = layout->fx;
        const int w = layout->canvasWidth;
        for (int ox = 0; ox < out->width(); ++ox) {
            const int begin = ox * fx, end = std::min(w, begin + fx);
            for (std::size_t c = 0; c < bpp; ++c) {
                unsigned sum = 0;
                for (int x = begin; x < end; ++x)
                    sum += canvasRow[std::size_t(x) * bpp + c];
                const unsigned n = unsigned(end - begin);
                dst[std::size_t(ox) * bpp + c] = std::uint8_t((sum + n / 2) / n);
            }
        }
    }
};

// Whether the rows readFrame() writes are the picture's final rows, from
// the top down, as it writes them: not for interlaced frames (in passes),
// reduced ones (averaged) or a colour canvas that may be narrowed to no
// alpha at the end.
bool rowsFinalAsRead(const Frame& frame, const Layout& layout)
{
    const bool mayNarrow = layout.format == PixelFormat::Rgba32 && layout.covered;
    return !frame.interlaced && layout.fx == 1 && layout.fy == 1 && !mayNarrow;
}

// How far the frame's rows got: whole passes (a frame that is not
// interlaced has one), then rows of the next.
struct FrameProgress {
    int passesDone = 0;
    int rowsDone = 0;
};

Status readRows(GifFileType* gif, Bytes data, const Frame& frame, const Layout& layout, Painter& painter,
                FrameProgress& progress, const RowsFinalFn& rowsFinal)
{
    std::vector<std::uint8_t> line(std::size_t(frame.width));
    // Literal codes wider than 8 bits: our own reader, and wider indices.
    std::unique_ptr<detail::LzwDecoder> own;
    std::vector<std::uint16_t> wideLine;
    if (frame.minCodeSize > kGiflibMaxMinCodeSize) {
        own = std::make_unique<detail::LzwDecoder>(data.subspan(frame.dataAt), frame.minCodeSize);
        wideLine.resize(std::size_t(frame.width));
    }
    auto readRow = [&](int r) {
        if (own) {
            if (Status s = own->read(wideLine.data(), wideLine.size()); s != Status::Ok)
                return s;
            painter.put(r, wideLine.data());
        } else {
            if (DGifGetLine(gif, line.data(), frame.width) == GIF_ERROR)
                return statusFromGifError(gif->Error);
            painter.put(r, line.data());
        }
        ++progress.rowsDone;
        return Status::Ok;
    };
    if (frame.interlaced) {
        for (int pass = 0; pass < layout.passes; ++pass, ++progress.passesDone, progress.rowsDone = 0)
            for (int r = kInterlace[pass].start; r < frame.height; r += kInterlace[pass].step)
                if (Status s = readRow(r); s != Status::Ok)
                    return s;
        return Status::Ok;
    }
    // Rows below the canvas need not be decoded.
    const int rows = std::min(frame.height, layout.canvasHeight - frame.top);
    const int height = painter.out->height();
    for (int r = 0; r < rows; ++r) {
        if (Status s = readRow(r); s != Status::Ok)
            return s;
        if (rowsFinal && frame.top + r >= 0)
            rowsFinal(std::min(frame.top + r + 1, height));
    }
    if (rowsFinal)
        rowsFinal(height);  // the canvas below the frame, cleared
    return Status::Ok;
}

// The frame's rows that arrived before its data ended or turned bad; the
// passes of an interlaced frame each stand for the rows below them until
// the next pass, as viewers show such a frame while it loads, and what no
// row arrived for is transparent. Fails with `stopped` when nothing did.
Status keepWhatArrived(const Frame& frame, const Layout& layout, const FrameProgress& progress, Status stopped,
                       Picture& picture)
{
    if (progress.passesDone == 0 && progress.rowsDone == 0)
        return stopped;
    const Shortfall why = stopped == Status::TruncatedData ? Shortfall::CutShort : Shortfall::Damaged;
    PixelBuffer& pixels = picture.pixels;
    int known = progress.rowsDone;  // frame rows from the top that are known, or stood for
    int decoded = progress.rowsDone;
    if (frame.interlaced) {
        const int passes = progress.passesDone;
        decoded = 0;
        for (int pass = 0; pass < passes; ++pass)
            decoded += spanOf(frame.height, kInterlace[pass]);
        decoded += progress.rowsDone;
        // Pass rows are every `step` rows; the first pass's reach the
        // picture's rows below them too.
        const int step = passes > 0 ? kRowsKnownAfter[passes - 1] : kInterlace[0].step;
        known = passes > 0 ? frame.height : std::min(frame.height, kInterlace[0].step * progress.rowsDone);
        for (int y = 0; y < pixels.height(); ++y) {
            const int r = y * layout.fy - frame.top;
            if (r < 0 || r >= known || r % step == 0)
                continue;
            const int source = (frame.top + r - r % step) / layout.fy;
            if (source != y)
                std::memcpy(pixels.row(y), pixels.row(source), pixels.stride());
        }
    }
    const double arrived = double(decoded) / double(frame.height);
    const int firstMissing = ceilDiv(frame.top + known, layout.fy);
    const int lastMissing = ceilDiv(frame.top + frame.height, layout.fy);
    if (firstMissing >= std::min(lastMissing, pixels.height())) {
        picture.completeness = {why, arrived};
        return Status::Ok;
    }
    return markRowsMissing(picture, firstMissing, lastMissing - firstMissing, why, arrived);
}

Status readFrame(GifFileType* gif, Bytes data, const Frame& frame, const Layout& layout, Picture& picture,
                 const RowsFinalFn& rowsFinal)
{
    std::vector<std::uint8_t> canvasRow;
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

    FrameProgress progress;
    if (Status s = readRows(gif, data, frame, layout, painter, progress, rowsFinal); s != Status::Ok) {
        if (s == Status::OutOfMemory)
            return s;
        return keepWhatArrived(frame, layout, progress, s, picture);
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

// A full-size colour picture keeps the colour table it was painted from,
// its transparent index (and the canvas the frame leaves uncovered) as a
// transparent entry, so that the encoders that store indices may write it
// as it came. A reduced one averages colours; a grey one is stored as grey
// levels anyway; uncovered canvas with no transparent index would need a
// 257th entry.
Status keepColourTable(const Frame& frame, const Layout& layout, Picture& picture)
{
    constexpr int kEntries = 256;
    const bool transparentIndex = frame.transparentIndex >= 0 && frame.transparentIndex < kEntries;
    if (layout.fx != 1 || layout.fy != 1 || picture.pixels.format() == PixelFormat::Gray8 ||
        (picture.hasAlpha() && !transparentIndex))
        return Status::Ok;
    try {
        picture.palette.reserve(kEntries);
        for (int i = 0; i < kEntries; ++i) {
            const std::uint8_t* c = frame.colours[i];
            picture.palette.push_back(transparentIndex && i == frame.transparentIndex ? PaletteColour{0, 0, 0, 0}
                                                                                       : PaletteColour{c[0], c[1], c[2], 255});
        }
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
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
    const std::uint64_t dataLeft = input.data.size() - input.position;
    Layout layout;
    if (Status s = planLayout(handle.gif, frame, request, layout); s != Status::Ok)
        return s;
    const int width = ceilDiv(layout.canvasWidth, layout.fx), height = ceilDiv(layout.canvasHeight, layout.fy);
    // A frame its data cannot fill even a tenth of is cut short, as PNG
    // says of its IDAT. (A canvas past the pixel cap is refused as too
    // large by the allocation.)
    const std::uint64_t framePixels = std::uint64_t(frame.width) * std::uint64_t(frame.height);
    if (std::uint64_t(width) * std::uint64_t(height) <= kMaxPixels &&
        claimsBeyondData(framePixels, dataLeft, kMaxPixelsPerDataByte, kLongestCodePixels))
        return Status::TruncatedData;
    Picture picture;
    if (Status s = PixelBuffer::allocate(width, height, layout.format, picture.pixels); s != Status::Ok)
        return s;
    // Rows final as they are read go to the stream with the colour table
    // they travel with, which is then known already.
    const bool streamed = rowsFinalAsRead(frame, layout);
    if (streamed)
        if (Status s = keepColourTable(frame, layout, picture); s != Status::Ok)
            return s;
    RowsFinalFn rowsFinal;
    if (streamed && request.stream)
        rowsFinal = [&](int rows) { request.rowsFinal(picture, rows); };
    if (Status s = readFrame(handle.gif, data, frame, layout, picture, rowsFinal); s != Status::Ok)
        return s;
    // A frame that arrived in part is finished otherwise (rows made
    // transparent): its table is judged again on what it became.
    if (!streamed || !picture.completeness.complete()) {
        picture.palette.clear();
        if (Status s = keepColourTable(frame, layout, picture); s != Status::Ok)
            return s;
    }
    out = std::move(picture);
    return Status::Ok;
}

// ------------------------------------------------------------------ file

using detail::CodeStream;
using detail::Palette;

constexpr int kSubBlockBytes = 255;  // the image data's sub-block limit

std::vector<int> interlacedRows(int height)
{
    std::vector<int> rows;
    rows.reserve(std::size_t(height));
    for (const RowPass& pass : kInterlace)
        for (int y = pass.start; y < height; y += pass.step)
            rows.push_back(y);
    return rows;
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
    const auto append = [&](const CodeStream& stream) {
        return blocks.append(stream) ? Status::Ok : fail(statusFromGifError(gif->Error));
    };
    if (Status s = detail::compressRows(indices, interlacedRows(indices.height()), minCodeSize, threads, append);
        s != Status::Ok)
        return s;
    if (!blocks.finish())
        return fail(statusFromGifError(gif->Error));
    handle.gif = nullptr;
    if (EGifCloseFile(gif, &error) == GIF_ERROR)
        return fail(statusFromGifError(error));
    return sink.status();
}

// What the file was written with, and its pixels as every decoder makes
// them: the palette's colours at the indices, the transparent entry fully
// transparent. No memory for the record leaves it unsaid; the file stands.
void recordWritten(const Palette& palette, bool exact, PixelBuffer indices, EncodeRecord& record)
{
    record.writtenWith.colours = exact ? WrittenWith::Colours::Kept : WrittenWith::Colours::Dithered;
    try {
        record.palette.clear();
        for (int i = 0; i < palette.count; ++i) {
            const std::uint8_t* c = palette.colours[i];
            record.palette.push_back(i == palette.transparentIndex ? PaletteColour{0, 0, 0, 0}
                                                                   : PaletteColour{c[0], c[1], c[2], 255});
        }
        record.indices = std::move(indices);
    } catch (const std::bad_alloc&) {
        record.palette.clear();
        record.indices = {};
    }
}

}  // namespace

namespace detail {

Status encode(const EncodeSource& source, ByteSink& sink, unsigned threads)
{
    if (source.empty())
        return Status::EmptyObject;
    const PixelView& pixels = source.pixels();
    if (pixels.width() > kMaxDimension || pixels.height() > kMaxDimension)
        return Status::TooLarge;
    PixelBuffer indices;
    if (Status s = PixelBuffer::allocate(pixels.width(), pixels.height(), PixelFormat::Gray8, indices);
        s != Status::Ok)
        return s;
    // Transparency is a question about every pixel; a picture without
    // alpha is read as its rows arrive.
    if (pixels.format() == PixelFormat::Rgba32)
        if (Status s = source.allRowsReady(); s != Status::Ok)
            return s;
    const RowsReadyFn ready = [&source](int rows) { return source.rowsReady(rows); };
    const bool transparent = hasTransparency(pixels);
    Palette palette;
    bool exact = false;
    if (Status s = exactPalette(pixels, transparent, palette, indices, exact, ready); s != Status::Ok)
        return s;
    if (!exact) {
        if (Status s = learnPalette(pixels, transparent, threads, palette, ready); s != Status::Ok)
            return s;
        if (Status s = source.allRowsReady(); s != Status::Ok)
            return s;
        if (Status s = remap(pixels, palette, threads, indices); s != Status::Ok)
            return s;
    }
    if (Status s = writeGif(palette, indices, threads, sink); s != Status::Ok)
        return s;
    if (EncodeRecord* record = source.record())
        recordWritten(palette, exact, std::move(indices), *record);
    return Status::Ok;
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

Status encode(const EncodeSource& source, ByteSink& sink)
{
    return detail::encode(source, sink, workerThreads());
}

}  // namespace imaging::codecs::gif
