#include "imaging/Flat.h"

#include "imaging/CodecTable.h"
#include "imaging/core/AreaAverage.h"
#include "imaging/core/Files.h"
#include "imaging/core/Workers.h"

#include <QImage>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace imaging {

struct GpImage {
    // Either decoded pixels (a bitmap, or an image after its first full
    // decode) or the encoded file with the codec that recognised it.
    Picture picture;
    FileBytes encoded;
    const CodecInfo* codec = nullptr;
    // Several saves of one image may ask for its full decode at once.
    std::mutex fullDecode;
};

struct GpGraphics {
    QPainter painter;
    // Device pixels per logical pixel of what the painter paints on: the
    // paint device's ratio, unless its painting goes elsewhere (a widget
    // rendered into an image of another ratio).
    qreal ratio = 1;
};

namespace {

std::atomic<int> g_startups{0};

bool started() { return g_startups.load(std::memory_order_relaxed) > 0; }

// What was made of a file's bytes is not the picture when the file did not
// stay one version while they were read: it may mix two versions, or zeros
// where the file was cut short. Every use of the bytes ends here.
Status unlessChanged(const FileBytes& file, Status s) { return file.changed() ? Status::FileChanged : s; }

Status loadEncoded(const std::filesystem::path& file, GpImage& image)
{
    if (Status s = FileBytes::load(file, image.encoded); s != Status::Ok)
        return s;
    image.codec = findDecoder(image.encoded.bytes());
    return unlessChanged(image.encoded, image.codec ? Status::Ok : Status::UnknownImageFormat);
}

// The picture at full resolution, decoding a lazily loaded image on demand.
Status fullPicture(GpImage& image, const Picture** out)
{
    const std::lock_guard<std::mutex> lock(image.fullDecode);
    if (image.picture.empty()) {
        if (!image.codec)
            return Status::EmptyObject;
        const Status s = unlessChanged(image.encoded, image.codec->decode(image.encoded.bytes(), {}, image.picture));
        if (s != Status::Ok) {
            image.picture = {};
            return s;
        }
    }
    *out = &image.picture;
    return Status::Ok;
}

bool isOpaqueCell(const QImage& cell)
{
    for (int y = 0; y < cell.height(); ++y) {
        const auto* words = reinterpret_cast<const std::uint32_t*>(cell.constScanLine(y));
        for (int x = 0; x < cell.width(); ++x)
            if (qAlpha(words[x]) != 255)
                return false;
    }
    return true;
}

// The device pixels a rectangle of `size` logical pixels covers.
QSize devicePixels(QSize size, qreal ratio)
{
    return {qMax(1, qRound(size.width() * ratio)), qMax(1, qRound(size.height() * ratio))};
}

// Every raster cell, drawn or drawn ahead, is the one reduction of the
// picture's full pixels to the device pixels the cell covers, so that a
// painter copies them 1:1 and the cell is sharp, and pictures of equal
// pixels give equal cells whatever their format and file. `reduce` writes
// the reduction into the cell's words, from whatever holds the pixels.
template <typename Reduce>
Status reducedToDevice(QSize size, qreal ratio, QImage& out, Reduce&& reduce)
{
    const QSize device = devicePixels(size, ratio);
    QImage scaled(device, QImage::Format_ARGB32_Premultiplied);
    if (scaled.isNull())
        return Status::OutOfMemory;
    auto* words = reinterpret_cast<std::uint32_t*>(scaled.bits());
    const std::size_t stride = std::size_t(scaled.bytesPerLine()) / sizeof(std::uint32_t);
    if (Status s = reduce(device, words, stride); s != Status::Ok)
        return s;
    // A cell without a see-through pixel is drawn as the opaque picture it
    // is, the same way whatever format its pixels came in.
    if (isOpaqueCell(scaled))
        scaled.reinterpretAsFormat(QImage::Format_RGB32);
    scaled.setDevicePixelRatio(ratio);
    out = std::move(scaled);
    return Status::Ok;
}

Status scaledToDevice(const PixelBuffer& pixels, QSize size, qreal ratio, QImage& out)
{
    return reducedToDevice(size, ratio, out, [&](QSize device, std::uint32_t* words, std::size_t stride) {
        return areaAverage(pixels, device.width(), device.height(), words, stride, workerThreads());
    });
}

// The same cell of a picture that `feed` hands to the reduction band by
// band and never whole.
template <typename Feed>
Status rowsScaledToDevice(QSize size, qreal ratio, QImage& out, Feed&& feed)
{
    return reducedToDevice(size, ratio, out, [&](QSize device, std::uint32_t* words, std::size_t stride) {
        AreaAverageOfRows rows(device.width(), device.height(), words, stride);
        if (Status s = feed(rows); s != Status::Ok)
            return s;
        return rows.finish();
    });
}

// A palette picture's rows: its entries at its indices, each row made when
// the reduction asks for it. An index past the palette's entries sets
// `stray` and counts as the first entry.
PictureRows indexedRows(const PixelBuffer& indices, const std::vector<PaletteColour>& palette,
                        std::atomic<bool>& stray)
{
    const bool alpha = std::any_of(palette.begin(), palette.end(), [](const PaletteColour& c) { return c.a != 255; });
    const PixelFormat format = alpha ? PixelFormat::Rgba32 : PixelFormat::Rgb24;
    const std::size_t bpp = std::size_t(bytesPerPixel(format));
    return {indices.width(), indices.height(), format,
            [&indices, &palette, &stray, alpha, bpp](std::uint32_t k, std::vector<std::uint8_t>& scratch) {
                const int width = indices.width();
                scratch.resize(std::size_t(width) * bpp);
                const std::uint8_t* index = indices.row(int(k));
                std::uint8_t* out = scratch.data();
                for (int x = 0; x < width; ++x, out += bpp) {
                    const bool inPalette = index[x] < palette.size();
                    if (!inPalette)
                        stray.store(true, std::memory_order_relaxed);
                    const PaletteColour& c = palette[inPalette ? index[x] : 0];
                    out[0] = c.r;
                    out[1] = c.g;
                    out[2] = c.b;
                    if (alpha)
                        out[3] = c.a;
                }
                return static_cast<const std::uint8_t*>(scratch.data());
            }};
}

// A lazily loaded raster image's cell, its file decoded band by band into
// the reduction: NotImplemented when its decoder cannot hand rows over so.
Status rowsCell(const GpImage& image, const QRect& target, qreal ratio, QImage& cell, QRectF& placement)
{
    if (!image.codec->decodeRows)
        return Status::NotImplemented;
    placement = QRectF(target);
    return rowsScaledToDevice(target.size(), ratio, cell, [&](RowSink& sink) {
        return unlessChanged(image.encoded, image.codec->decodeRows(image.encoded.bytes(), sink));
    });
}

Status drawPixels(GpGraphics& graphics, const PixelBuffer& pixels, const QRect& target)
{
    QImage scaled;
    if (Status s = scaledToDevice(pixels, target.size(), graphics.ratio, scaled); s != Status::Ok)
        return s;
    graphics.painter.drawImage(QRectF(target), scaled);
    return Status::Ok;
}

// A metafile drawn as GdipDrawImageRectI draws it on a surface of `ratio`
// whose pixels under the target are `background`, then cut out: every
// device pixel the target touches. The drawing is made on a canvas that
// reaches from the surface's origin to the target, with the painter as it
// would be on the surface, so that everything lands on the same device
// pixels: smoothed edges, and hatches, which Qt lays out from the origin of
// the painter's own coordinates.
Status drawnCell(const GpImage& image, const QRect& target, qreal ratio, QRgb background, QImage& out,
                 QRectF& placement)
{
    const int left = int(std::floor(target.left() * ratio));
    const int top = int(std::floor(target.top() * ratio));
    const int right = int(std::ceil((target.left() + target.width()) * ratio));
    const int bottom = int(std::ceil((target.top() + target.height()) * ratio));
    QImage canvas(right, bottom, QImage::Format_RGB32);
    if (canvas.isNull())
        return Status::OutOfMemory;
    canvas.setDevicePixelRatio(ratio);
    canvas.fill(background);
    Status s;
    {
        QPainter painter(&canvas);
        // As on a surface made by GdipCreateFromHDC.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        s = unlessChanged(image.encoded, image.codec->draw(image.encoded.bytes(), painter, QRectF(target)));
    }
    if (s != Status::Ok)
        return s;
    QImage cell = canvas.copy(left, top, right - left, bottom - top);
    if (cell.isNull())
        return Status::OutOfMemory;
    cell.setDevicePixelRatio(ratio);
    placement = QRectF(left / ratio, top / ratio, (right - left) / ratio, (bottom - top) / ratio);
    out = std::move(cell);
    return Status::Ok;
}

// An image or surface that `fill` makes, handed out only when it succeeds.
template <typename Object, typename Fill>
Status newObject(Object** out, Fill&& fill)
{
    if (!out)
        return Status::InvalidParameter;
    *out = nullptr;
    if (!started())
        return Status::NotInitialized;
    auto* object = new (std::nothrow) Object;
    if (!object)
        return Status::OutOfMemory;
    if (Status s = fill(*object); s != Status::Ok) {
        delete object;
        return s;
    }
    *out = object;
    return Status::Ok;
}

}  // namespace

Status GdiplusStartup(StartupToken* token, const StartupInput& input)
{
    if (!token || input.version != 1)
        return Status::InvalidParameter;
    *token = StartupToken(g_startups.fetch_add(1) + 1);
    return Status::Ok;
}

void GdiplusShutdown(StartupToken token)
{
    if (token != 0 && g_startups.load() > 0)
        g_startups.fetch_sub(1);
}

Status GdipCreateBitmapFromFile(const std::filesystem::path& file, GpImage** bitmap, RowStream* stream)
{
    bool finished = false;
    const Status status = newObject(bitmap, [&](GpImage& image) {
        Status s = loadEncoded(file, image);
        if (s == Status::Ok) {
            DecodeRequest request;
            request.stream = stream;
            s = unlessChanged(image.encoded, image.codec->decode(image.encoded.bytes(), request, image.picture));
        }
        // The decoded pixels are all a bitmap needs; the file bytes go.
        image.encoded = {};
        if (stream) {
            stream->finish(s == Status::Ok ? &image.picture : nullptr);
            finished = true;
        }
        return s;
    });
    // Not started, or no memory for the image: the readers still end.
    if (stream && !finished)
        stream->finish(nullptr);
    return status;
}

Status GdipLoadImageFromFile(const std::filesystem::path& file, GpImage** out)
{
    return newObject(out, [&file](GpImage& image) { return loadEncoded(file, image); });
}

namespace {

Status pictureSize(GpImage* image, std::uint32_t* width, std::uint32_t* height)
{
    if (!image || (!width && !height))
        return Status::InvalidParameter;
    const Picture* picture = nullptr;
    if (Status s = fullPicture(*image, &picture); s != Status::Ok)
        return s;
    if (width)
        *width = std::uint32_t(picture->width());
    if (height)
        *height = std::uint32_t(picture->height());
    return Status::Ok;
}

}  // namespace

Status GdipGetImageWidth(GpImage* image, std::uint32_t* width) { return pictureSize(image, width, nullptr); }

Status GdipGetImageHeight(GpImage* image, std::uint32_t* height) { return pictureSize(image, nullptr, height); }

Status GdipGetImageRawFormat(GpImage* image, Guid* format)
{
    if (!image || !format)
        return Status::InvalidParameter;
    if (!image->codec)
        return Status::EmptyObject;
    *format = image->codec->formatId;
    return Status::Ok;
}

Status imageCompleteness(GpImage* image, Completeness* completeness)
{
    if (!image || !completeness)
        return Status::InvalidParameter;
    *completeness = image->picture.completeness;
    return Status::Ok;
}

Status imageIsMetafile(GpImage* image, bool* metafile)
{
    if (!image || !metafile)
        return Status::InvalidParameter;
    if (!image->codec)
        return Status::EmptyObject;
    *metafile = bool(image->codec->draw);
    return Status::Ok;
}

namespace {

bool isEncoder(const CodecInfo& codec) { return codec.encode != nullptr; }

std::size_t stringBytes(const CodecInfo& codec)
{
    return std::strlen(codec.codecName) + std::strlen(codec.formatDescription) +
           std::strlen(codec.filenameExtension) + std::strlen(codec.mimeType) + 4;
}

}  // namespace

Status GdipGetImageEncodersSize(std::uint32_t* count, std::uint32_t* size)
{
    if (!count || !size)
        return Status::InvalidParameter;
    if (!started())
        return Status::NotInitialized;
    std::uint32_t n = 0;
    std::size_t bytes = 0;
    for (const CodecInfo& codec : codecTable()) {
        if (!isEncoder(codec))
            continue;
        ++n;
        bytes += sizeof(ImageCodecInfo) + stringBytes(codec);
    }
    *count = n;
    *size = std::uint32_t(bytes);
    return Status::Ok;
}

Status GdipGetImageEncoders(std::uint32_t count, std::uint32_t size, ImageCodecInfo* encoders)
{
    if (!encoders)
        return Status::InvalidParameter;
    std::uint32_t wantCount = 0, wantSize = 0;
    if (Status s = GdipGetImageEncodersSize(&wantCount, &wantSize); s != Status::Ok)
        return s;
    if (count != wantCount || size < wantSize)
        return Status::InvalidParameter;
    char* strings = reinterpret_cast<char*>(encoders + count);
    auto place = [&strings](const char* text) {
        const std::size_t n = std::strlen(text) + 1;
        std::memcpy(strings, text, n);
        const char* placed = strings;
        strings += n;
        return placed;
    };
    ImageCodecInfo* record = encoders;
    for (const CodecInfo& codec : codecTable()) {
        if (!isEncoder(codec))
            continue;
        record->clsid = codec.clsid;
        record->formatId = codec.formatId;
        record->codecName = place(codec.codecName);
        record->dllName = nullptr;
        record->formatDescription = place(codec.formatDescription);
        record->filenameExtension = place(codec.filenameExtension);
        record->mimeType = place(codec.mimeType);
        record->flags = kCodecEncoder | kCodecBuiltin | (codec.decode ? kCodecDecoder : 0);
        record->version = 1;
        ++record;
    }
    return Status::Ok;
}

Status GdipSaveImageToFile(GpImage* image, const std::filesystem::path& file, const Guid& encoder)
{
    StagedSave save;
    if (Status s = stageImageSave(image, file, encoder, save); s != Status::Ok)
        return s;
    if (Status s = save.commit(); s != Status::Ok)
        return s;
    return flushFolderOf(file);
}

namespace {

// What every staged save checks first: a target, a started session, an
// encoder of that identifier.
Status saveEncoder(const std::filesystem::path& file, const Guid& encoder, const CodecInfo*& codec)
{
    if (file.empty())
        return Status::InvalidParameter;
    if (!started())
        return Status::NotInitialized;
    codec = findEncoder(encoder);
    return codec ? Status::Ok : Status::EncoderNotFound;
}

}  // namespace

Status stageImageSave(GpImage* image, const std::filesystem::path& file, const Guid& encoder, StagedSave& out,
                      EncodeRecord* record)
{
    if (!image)
        return Status::InvalidParameter;
    const CodecInfo* codec = nullptr;
    if (Status s = saveEncoder(file, encoder, codec); s != Status::Ok)
        return s;
    const Picture* picture = nullptr;
    if (Status s = fullPicture(*image, &picture); s != Status::Ok)
        return s;
    const EncodeSource source(*picture, record);
    return StagedSave::stage(file, [&](ByteSink& sink) { return codec->encode(source, sink); }, out);
}

Status stageStreamSave(const RowStream& stream, const std::filesystem::path& file, const Guid& encoder,
                       StagedSave& out, EncodeRecord* record)
{
    const CodecInfo* codec = nullptr;
    if (Status s = saveEncoder(file, encoder, codec); s != Status::Ok)
        return s;
    StreamedPicture picture;
    try {
        if (!stream.open(picture))
            return Status::Abandoned;
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    const EncodeSource source(picture, stream, record);
    return StagedSave::stage(file, [&](ByteSink& sink) { return codec->encode(source, sink); }, out);
}

Status GdipCreateFromHDC(QPaintDevice* device, GpGraphics** graphics)
{
    if (!device)
        return Status::InvalidParameter;
    return newObject(graphics, [device](GpGraphics& surface) {
        if (!surface.painter.begin(device))
            return Status::InvalidParameter;
        surface.painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Before any transform of ours, the device transform is the scale to
        // the pixels painted.
        const qreal scale = surface.painter.deviceTransform().m11();
        surface.ratio = scale > 0 ? scale : device->devicePixelRatioF();
        return Status::Ok;
    });
}

Status GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, int x, int y, int width, int height)
{
    if (!graphics || !image)
        return Status::InvalidParameter;
    if (width <= 0 || height <= 0)
        return Status::InvalidParameter;
    QPainter& painter = graphics->painter;
    const QRect target(x, y, width, height);
    if (!image->picture.empty())
        return drawPixels(*graphics, image->picture.pixels, target);
    if (!image->codec)
        return Status::EmptyObject;
    if (image->codec->draw)
        return unlessChanged(image->encoded, image->codec->draw(image->encoded.bytes(), painter, QRectF(target)));
    const Picture* picture = nullptr;
    if (Status s = fullPicture(*image, &picture); s != Status::Ok)
        return s;
    return drawPixels(*graphics, picture->pixels, target);
}

Status renderImageCell(GpImage* image, const QRect& target, qreal ratio, QRgb background, QImage* cell,
                       QRectF* placement)
{
    if (!image || !cell || !placement || target.isEmpty() || !(ratio > 0))
        return Status::InvalidParameter;
    if (!image->picture.empty()) {
        *placement = QRectF(target);
        return scaledToDevice(image->picture.pixels, target.size(), ratio, *cell);
    }
    if (!image->codec)
        return Status::EmptyObject;
    if (image->codec->draw)
        return drawnCell(*image, target, ratio, background, *cell, *placement);
    // Without the picture in memory where the decoder can; one it cannot
    // decode so (a picture that arrived in part, one reoriented once
    // whole) is decoded whole.
    if (rowsCell(*image, target, ratio, *cell, *placement) == Status::Ok)
        return Status::Ok;
    const Picture* picture = nullptr;
    if (Status s = fullPicture(*image, &picture); s != Status::Ok)
        return s;
    *placement = QRectF(target);
    return scaledToDevice(picture->pixels, target.size(), ratio, *cell);
}

Status renderImageCellInRows(GpImage* image, const QRect& target, qreal ratio, QImage* cell, QRectF* placement)
{
    if (!image || !cell || !placement || target.isEmpty() || !(ratio > 0))
        return Status::InvalidParameter;
    if (!image->codec || !image->picture.empty() || image->codec->draw)
        return Status::NotImplemented;
    return rowsCell(*image, target, ratio, *cell, *placement);
}

Status renderIndexedCell(const PixelBuffer& indices, const std::vector<PaletteColour>& palette, const QRect& target,
                         qreal ratio, QImage* cell, QRectF* placement)
{
    if (indices.empty() || indices.format() != PixelFormat::Gray8 || palette.empty() || !cell || !placement ||
        target.isEmpty() || !(ratio > 0))
        return Status::InvalidParameter;
    *placement = QRectF(target);
    std::atomic<bool> stray{false};
    try {
        const PictureRows rows = indexedRows(indices, palette, stray);
        QImage reduced;
        const Status s = reducedToDevice(target.size(), ratio, reduced, [&](QSize device, std::uint32_t* words,
                                                                            std::size_t stride) {
            return areaAverage(rows, device.width(), device.height(), words, stride, workerThreads());
        });
        if (s != Status::Ok || stray.load())
            return firstFailure(s, Status::InvalidParameter);
        *cell = std::move(reduced);
        return Status::Ok;
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
}

Status drawImageCell(GpGraphics* graphics, const QImage& cell, const QRectF& placement)
{
    if (!graphics || placement.isEmpty())
        return Status::InvalidParameter;
    if (cell.isNull())
        return Status::EmptyObject;
    graphics->painter.drawImage(placement, cell);
    return Status::Ok;
}

Status surfacePixelRatio(GpGraphics* graphics, qreal* ratio)
{
    if (!graphics || !ratio)
        return Status::InvalidParameter;
    *ratio = graphics->ratio;
    return Status::Ok;
}

Status GdipDisposeImage(GpImage* image)
{
    if (!image)
        return Status::InvalidParameter;
    delete image;
    return Status::Ok;
}

Status GdipDeleteGraphics(GpGraphics* graphics)
{
    if (!graphics)
        return Status::InvalidParameter;
    if (graphics->painter.isActive())
        graphics->painter.end();
    delete graphics;
    return Status::Ok;
}

Status decodeBytes(Bytes data, const DecodeRequest& request, Picture& out)
{
    const CodecInfo* codec = findDecoder(data);
    if (!codec)
        return Status::UnknownImageFormat;
    Picture picture;
    if (Status s = codec->decode(data, request, picture); s != Status::Ok)
        return s;
    out = std::move(picture);
    return Status::Ok;
}

Status decodeFile(const std::filesystem::path& file, const DecodeRequest& request, Picture& out)
{
    FileBytes bytes;
    if (Status s = FileBytes::load(file, bytes); s != Status::Ok)
        return s;
    Picture picture;
    if (Status s = unlessChanged(bytes, decodeBytes(bytes.bytes(), request, picture)); s != Status::Ok)
        return s;
    out = std::move(picture);
    return Status::Ok;
}

}  // namespace imaging
