#include "imaging/metafile/Metafile.h"

#include "imaging/core/ByteOrder.h"
#include "imaging/metafile/DeviceContext.h"
#include "imaging/metafile/EmfPlayer.h"
#include "imaging/metafile/Limits.h"
#include "imaging/metafile/WmfPlayer.h"

#include <uwmf.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstring>

namespace imaging::metafile {

namespace {

// Bytes a sniffer needs: the EMF header up to its signature, the WMF
// placeable key or the first three header words.
constexpr std::size_t kEmfSniffBytes = offsetof(U_EMRHEADER, dSignature) + 4;
constexpr std::size_t kWmfSniffBytes = offsetof(U_WMRHEADER, version) + 2;
constexpr double kScreenDpi = 96.0;

// Pixel size of a rasterised picture: the natural size, rounded, with the
// longest side brought down to the cap (aspect kept), or the size the
// caller will draw at.
bool rasterSize(QSizeF natural, const DecodeRequest& request, int& width, int& height)
{
    if (request.reduced()) {
        width = std::min(request.targetWidth, kMaxRasterSide);
        height = std::min(request.targetHeight, kMaxRasterSide);
        return true;
    }
    double w = std::abs(natural.width());
    double h = std::abs(natural.height());
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0)
        return false;
    const double longest = std::max(w, h);
    if (longest > kMaxRasterSide) {
        w = w * kMaxRasterSide / longest;
        h = h * kMaxRasterSide / longest;
    }
    width = std::max(1, int(std::lround(w)));
    height = std::max(1, int(std::lround(h)));
    return true;
}

// Both formats' players, which draw the whole file onto a target.
using Player = Status (*)(Bytes data, QPainter& painter, const QRectF& target, Budget& budget,
                          const RasterDecoders& decoders);

Status rasterise(Player play, Bytes data, const RasterDecoders& decoders, QSizeF natural,
                 const DecodeRequest& request, Picture& out)
{
    int width = 0, height = 0;
    if (!rasterSize(natural, request, width, height))
        return Status::CorruptData;
    QImage canvas(width, height, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull())
        return Status::OutOfMemory;
    canvas.fill(Qt::transparent);
    Status s = Status::Ok;
    Budget budget;
    {
        QPainter painter(&canvas);
        s = play(data, painter, QRectF(0, 0, width, height), budget, decoders);
    }
    if (s != Status::Ok)
        return s;
    // Premultiplied ARGB to the straight RGBA every codec here expects.
    const QImage straight = canvas.convertToFormat(QImage::Format_RGBA8888);
    if (straight.isNull())
        return Status::OutOfMemory;
    bool opaque = true;
    for (int y = 0; y < height && opaque; ++y) {
        const std::uint8_t* row = straight.constScanLine(y);
        for (int x = 0; x < width; ++x)
            if (row[4 * x + 3] != 255) {
                opaque = false;
                break;
            }
    }
    const PixelFormat format = opaque ? PixelFormat::Rgb24 : PixelFormat::Rgba32;
    Picture picture;
    picture.completeness = budget.completeness();
    picture.leftOut = budget.passedOver().kinds();
    if (Status a = PixelBuffer::allocate(width, height, format, picture.pixels); a != Status::Ok)
        return a;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = straight.constScanLine(y);
        std::uint8_t* dst = picture.pixels.row(y);
        if (opaque) {
            for (int x = 0; x < width; ++x) {
                dst[3 * x] = src[4 * x];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x + 2];
            }
        } else {
            std::memcpy(dst, src, std::size_t(width) * 4);
        }
    }
    out = std::move(picture);
    return Status::Ok;
}

QSizeF wmfNaturalSize(const WmfInfo& info)
{
    const QSizeF frame = info.frame.size();
    if (!info.placeable)
        return frame;
    return QSizeF(frame.width() * kScreenDpi / info.unitsPerInch, frame.height() * kScreenDpi / info.unitsPerInch);
}

// A header record cut off after the sniffed bytes is a truncated file, not
// a foreign one.
Status headerFailure(Bytes data, std::size_t needed)
{
    return data.size() < needed ? Status::TruncatedData : Status::CorruptData;
}

// A WMF shorter than its header says is cut off; one that is whole but
// says nothing about its size is damaged.
Status wmfFailure(Bytes data)
{
    const std::size_t at = data.size() >= 4 && le32(data.data()) == kPlaceableKey ? U_SIZE_WMRPLACEABLE : 0;
    if (data.size() < at + U_SIZE_WMRHEADER)
        return Status::TruncatedData;
    // The file's size in words.
    const std::uint64_t declared = at + 2 * std::uint64_t(le32(data.data() + at + offsetof(U_WMRHEADER, Sizew)));
    return declared > data.size() ? Status::TruncatedData : Status::CorruptData;
}

}  // namespace

bool sniffEmf(Bytes head)
{
    return head.size() >= kEmfSniffBytes && le32(head.data() + offsetof(U_EMR, iType)) == U_EMR_HEADER &&
           le32(head.data() + offsetof(U_EMRHEADER, dSignature)) == kEmfSignature;
}

Status decodeEmf(Bytes data, const DecodeRequest& request, Picture& out, const RasterDecoders& decoders)
{
    EmfHeader header;
    if (!readEmfHeader(data, header))
        return headerFailure(data, offsetof(U_EMRHEADER, cbPixelFormat));  // the fields every EMF has
    // The frame is in 0.01 mm; at 96 DPI a millimetre is 96 / 25.4 pixels.
    const QSizeF frame = emfFrameSizeHundredthsMm(header);
    const QSizeF natural(frame.width() * kScreenDpi / 2540.0, frame.height() * kScreenDpi / 2540.0);
    return rasterise(playEmf, data, decoders, natural, request, out);
}

Status drawEmf(Bytes data, QPainter& painter, const QRectF& target, const RasterDecoders& decoders)
{
    Budget budget;
    return playEmf(data, painter, target, budget, decoders);
}

bool sniffWmf(Bytes head)
{
    if (head.size() >= 4 && le32(head.data()) == kPlaceableKey)
        return true;
    return head.size() >= kWmfSniffBytes && isWmfHeader(head.data());
}

Status decodeWmf(Bytes data, const DecodeRequest& request, Picture& out, const RasterDecoders& decoders)
{
    WmfInfo info;
    if (!readWmf(data, info))
        return wmfFailure(data);
    return rasterise(playWmf, data, decoders, wmfNaturalSize(info), request, out);
}

Status drawWmf(Bytes data, QPainter& painter, const QRectF& target, const RasterDecoders& decoders)
{
    Budget budget;
    return playWmf(data, painter, target, budget, decoders);
}

QRectF metafileBounds(Bytes data)
{
    EmfHeader header;
    QRectF frame;
    QSizeF ppmm;
    if (sniffEmf(data))
        return readEmfHeader(data, header) && emfFrameInDevice(header, frame, ppmm) ? frame.normalized() : QRectF();
    WmfInfo info;
    if (sniffWmf(data) && readWmf(data, info))
        return QRectF(QPointF(0, 0), wmfNaturalSize(info));
    return {};
}

Status playMetafile(Bytes data, QPainter& painter, const QRectF& target, Budget& budget,
                    const RasterDecoders& decoders)
{
    if (sniffEmf(data))
        return playEmf(data, painter, target, budget, decoders);
    if (sniffWmf(data))
        return playWmf(data, painter, target, budget, decoders);
    return Status::UnknownImageFormat;
}

}  // namespace imaging::metafile
