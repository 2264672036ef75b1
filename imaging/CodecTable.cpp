#include "imaging/CodecTable.h"

#include "imaging/codecs/Bmp.h"
#include "imaging/codecs/Gif.h"
#include "imaging/codecs/Ico.h"
#include "imaging/codecs/Jpeg.h"
#include "imaging/codecs/Png.h"
#include "imaging/codecs/Tiff.h"
#include "imaging/metafile/Metafile.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

namespace imaging {

Status detail::statusOfCaughtException() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    } catch (const std::length_error&) {
        return Status::OutOfMemory;  // a container asked for more than it can hold
    } catch (...) {
        return Status::GenericError;
    }
}

namespace {

// The pictures inside a metafile are decoded through this table and behind
// its guard, so the player needs no codec of its own.
Status decodeEmbeddedPicture(Bytes data, const DecodeRequest& request, Picture& out)
{
    // No metafile inside a metafile.
    const CodecInfo* codec = findDecoder(data);
    if (!codec || codec->draw)
        return Status::UnknownImageFormat;
    return codec->decode(data, request, out);
}

Status decodeBmpDib(Bytes dib, std::uint64_t pixelOffset, Picture& out)
{
    codecs::bmp::DibOptions options;
    options.pixelOffset = pixelOffset;
    return codecs::bmp::decodeDib(dib, options, {}, out);
}

constexpr CodecCall<metafile::DibDecodeFn> kBmpDib{decodeBmpDib};

Status decodeEmbeddedDib(Bytes dib, std::uint64_t pixelOffset, Picture& out)
{
    return kBmpDib(dib, pixelOffset, out);
}

const metafile::RasterDecoders kEmbedded{decodeEmbeddedPicture, decodeEmbeddedDib};

Status decodeEmf(Bytes data, const DecodeRequest& request, Picture& out)
{
    return metafile::decodeEmf(data, request, out, kEmbedded);
}
Status drawEmf(Bytes data, QPainter& painter, const QRectF& target)
{
    return metafile::drawEmf(data, painter, target, kEmbedded);
}
Status decodeWmf(Bytes data, const DecodeRequest& request, Picture& out)
{
    return metafile::decodeWmf(data, request, out, kEmbedded);
}
Status drawWmf(Bytes data, QPainter& painter, const QRectF& target)
{
    return metafile::drawWmf(data, painter, target, kEmbedded);
}

// Class identifiers are our own; the first word spells the codec and the
// last group marks them as this program's.
constexpr Guid guid(std::uint32_t tag, std::uint16_t kind)
{
    return Guid{tag, kind, 0x7043, {0x8f, 0x1a, 0x50, 0x69, 0x63, 0x46, 0x6d, 0x74}};
}
constexpr std::uint16_t kCodec = 0x0001;
constexpr std::uint16_t kFormat = 0x0002;

const std::array<CodecInfo, 8> kCodecs = {{
    {guid(0x424d5020, kCodec), guid(0x424d5020, kFormat), "Built-in BMP Codec", "BMP",
     "*.BMP;*.DIB;*.RLE", "image/bmp", codecs::bmp::sniff, codecs::bmp::decode, codecs::bmp::encode, nullptr, nullptr},
    {guid(0x4a504547, kCodec), guid(0x4a504547, kFormat), "Built-in JPEG Codec", "JPEG",
     "*.JPG;*.JPEG;*.JPE;*.JFIF", "image/jpeg", codecs::jpeg::sniff, codecs::jpeg::decode, codecs::jpeg::encode, nullptr,
     codecs::jpeg::decodeRows},
    {guid(0x47494620, kCodec), guid(0x47494620, kFormat), "Built-in GIF Codec", "GIF",
     "*.GIF", "image/gif", codecs::gif::sniff, codecs::gif::decode, codecs::gif::encode, nullptr, nullptr},
    {guid(0x54494646, kCodec), guid(0x54494646, kFormat), "Built-in TIFF Codec", "TIFF",
     "*.TIF;*.TIFF", "image/tiff", codecs::tiff::sniff, codecs::tiff::decode, codecs::tiff::encode, nullptr, nullptr},
    {guid(0x504e4720, kCodec), guid(0x504e4720, kFormat), "Built-in PNG Codec", "PNG",
     "*.PNG", "image/png", codecs::png::sniff, codecs::png::decode, codecs::png::encode, nullptr, nullptr},
    {guid(0x49434f20, kCodec), guid(0x49434f20, kFormat), "Built-in ICO Codec", "ICO",
     "*.ICO", "image/x-icon", codecs::ico::sniff, codecs::ico::decode, nullptr, nullptr, nullptr},
    {guid(0x454d4620, kCodec), guid(0x454d4620, kFormat), "Built-in EMF Codec", "EMF",
     "*.EMF", "image/x-emf", metafile::sniffEmf, decodeEmf, nullptr, drawEmf, nullptr},
    {guid(0x574d4620, kCodec), guid(0x574d4620, kFormat), "Built-in WMF Codec", "WMF",
     "*.WMF", "image/x-wmf", metafile::sniffWmf, decodeWmf, nullptr, drawWmf, nullptr},
}};

}  // namespace

std::span<const CodecInfo> codecTable() { return kCodecs; }

const CodecInfo* findDecoder(Bytes data)
{
    const Bytes head = data.first(std::min(data.size(), kSniffBytes));
    for (const CodecInfo& codec : kCodecs)
        if (codec.decode && codec.sniff(head))
            return &codec;
    return nullptr;
}

const CodecInfo* findEncoder(const Guid& clsid)
{
    for (const CodecInfo& codec : kCodecs)
        if (codec.encode && codec.clsid == clsid)
            return &codec;
    return nullptr;
}

const metafile::RasterDecoders& metafileDecoders() { return kEmbedded; }

}  // namespace imaging
