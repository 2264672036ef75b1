#include "tests/fuzz/Harness.h"

#include "imaging/Flat.h"
#include "imaging/CodecTable.h"
#include "imaging/metafile/Limits.h"
#include "tests/support/PeakMemory.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace fuzz_support {

using imaging::Bytes;
using imaging::CodecInfo;
using imaging::DecodeRequest;
using imaging::Picture;
using imaging::PixelFormat;
using imaging::Status;

namespace {

// A preview cell at device pixel ratios 1 and 2, and a wide thumbnail, so
// reductions by different factors in each direction are tried.
constexpr std::array<DecodeRequest, 3> kReducedRequests = {{{110, 110}, {220, 220}, {24, 7}}};
constexpr int kSurfaceSide = 48;

// What loading one input may cost in resident memory. Per input byte: the
// densest honest raster is a PNG, whose deflate expands at most 1032-fold,
// of 1-bit pixels that widen to 4 bytes, about 33 KB of picture per byte;
// the full picture stays alive while the reduced ones are decoded and a
// decoder may hold a converted copy, so three of those, rounded up. On top,
// a fixed allowance for what any load needs (codec and font set-up, and
// under AddressSanitizer its shadow and quarantine), for a metafile with
// room for several rasters of the largest size the player draws.
constexpr std::uint64_t kMemoryPerInputByte = std::uint64_t{128} << 10;
constexpr std::uint64_t kRasterMemoryBase = std::uint64_t{64} << 20;
constexpr std::uint64_t kRastersAliveAtOnce = 8;
constexpr std::uint64_t kMetafileMemoryBase =
    kRasterMemoryBase + kRastersAliveAtOnce * 4 * std::uint64_t(imaging::metafile::kMaxRasterSide) *
                            std::uint64_t(imaging::metafile::kMaxRasterSide);

std::string sizeText(const Picture& picture)
{
    return std::to_string(picture.width()) + "x" + std::to_string(picture.height());
}

// A raster decoder may hand back less than the full picture, never less
// than asked for; a vector format may render at any size of at least that.
std::string checkReduced(const Picture& full, const DecodeRequest& request, const Picture& reduced, bool vector)
{
    const int wantWidth = std::min(request.targetWidth, full.width());
    const int wantHeight = std::min(request.targetHeight, full.height());
    const bool larger = reduced.width() > full.width() || reduced.height() > full.height();
    if (reduced.width() < wantWidth || reduced.height() < wantHeight || (larger && !vector))
        return "reduced decode for " + std::to_string(request.targetWidth) + "x" +
               std::to_string(request.targetHeight) + " gave " + sizeText(reduced) + " of a " + sizeText(full) +
               " picture";
    return {};
}

void playMetafile(const CodecInfo& codec, Bytes data)
{
    QImage surface(kSurfaceSide, kSurfaceSide, QImage::Format_ARGB32_Premultiplied);
    surface.fill(Qt::transparent);
    QPainter painter(&surface);
    codec.draw(data, painter, QRectF(2, 3, kSurfaceSide - 4, kSurfaceSide - 6));
}

std::uint8_t byteAt(Bytes data, std::size_t i) { return i < data.size() ? data[i] : 0; }

bool lossless(const CodecInfo& codec)
{
    const std::string_view mime = codec.mimeType;
    return mime == "image/bmp" || mime == "image/png" || mime == "image/tiff";
}

// A BMP whose alpha is zero everywhere reads as opaque: readers take that
// as the common mistake of XRGB written with an alpha mask, so a wholly
// transparent picture keeps only its colours through BMP.
bool whollyTransparent(const Picture& picture)
{
    if (picture.pixels.format() != PixelFormat::Rgba32)
        return false;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixels.row(y)[4 * x + 3] != 0)
                return false;
    return true;
}

std::string firstDifference(const Picture& expected, const Picture& actual, bool colourOnly)
{
    const int width = expected.width();
    std::vector<std::uint8_t> a(std::size_t(width) * 4), b(a.size());
    for (int y = 0; y < expected.height(); ++y) {
        imaging::convertRow(expected.pixels.row(y), expected.pixels.format(), a.data(), PixelFormat::Rgba32, width);
        imaging::convertRow(actual.pixels.row(y), actual.pixels.format(), b.data(), PixelFormat::Rgba32, width);
        if (colourOnly)
            for (std::size_t i = 3; i < a.size(); i += 4)
                a[i] = b[i];
        const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
        if (diff.first != a.end()) {
            const std::size_t i = std::size_t(diff.first - a.begin());
            return "pixel " + std::to_string(i / 4) + "," + std::to_string(y) + " channel " +
                   std::to_string(i % 4) + " is " + std::to_string(*diff.second) + ", was " +
                   std::to_string(*diff.first);
        }
    }
    return {};
}

}  // namespace

namespace {

// How many times the honest memory per input byte a load may take: a
// picture that arrived in part is the picture its header claims, up to
// kLeastShownShare times what its data can make.
double shortfallAllowance(const Picture& full)
{
    if (full.empty() || full.completeness.complete())
        return 1;
    return std::min(double(imaging::kLeastShownShare), 1 / std::max(full.completeness.arrived, 1e-9));
}

std::string loadEveryWay(Bytes data, double& allowance)
{
    const CodecInfo* chosen = imaging::findDecoder(data);
    // Every sniffer sees every input, not only up to the first that accepts.
    const Bytes head = data.first(std::min(data.size(), imaging::kSniffBytes));
    for (const CodecInfo& codec : imaging::codecTable())
        if (codec.sniff)
            codec.sniff(head);

    Picture full;
    const Status fullStatus = imaging::decodeBytes(data, {}, full);
    if (fullStatus == Status::Ok && full.empty())
        return "full decode succeeded with an empty picture";
    allowance = shortfallAllowance(full);
    for (const DecodeRequest& request : kReducedRequests) {
        Picture reduced;
        const Status status = imaging::decodeBytes(data, request, reduced);
        if (status == Status::Ok && reduced.empty())
            return "reduced decode succeeded with an empty picture";
        if (fullStatus == Status::Ok && status == Status::Ok)
            if (std::string problem = checkReduced(full, request, reduced, chosen->draw != nullptr);
                !problem.empty())
                return problem;
    }
    if (chosen && chosen->draw)
        playMetafile(*chosen, data);
    return {};
}

std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 19)) >> 20) + " MB"; }

}  // namespace

std::string exerciseLoad(Bytes data)
{
    const CodecInfo* chosen = imaging::findDecoder(data);
    const testing_support::PeakGrowth growth;
    double allowance = 1;
    if (std::string problem = loadEveryWay(data, allowance); !problem.empty())
        return problem;
    const std::uint64_t budget =
        (chosen && chosen->draw ? kMetafileMemoryBase : kRasterMemoryBase) +
        std::uint64_t(allowance * double(kMemoryPerInputByte) * double(data.size()));
    if (const std::uint64_t used = growth.bytes(); used > budget)
        return "loading " + std::to_string(data.size()) + " bytes took " + megabytes(used) +
               " of resident memory, over its budget of " + megabytes(budget);
    return {};
}

Picture pictureFromBytes(Bytes data)
{
    const int width = 1 + byteAt(data, 0) % kMaxEncodeSide;
    const int height = 1 + byteAt(data, 1) % kMaxEncodeSide;
    const auto format = static_cast<PixelFormat>(byteAt(data, 2) % 3);
    const int alphaMode = byteAt(data, 3) % 3;
    const std::size_t iccLength = byteAt(data, 4);

    Picture picture;
    if (imaging::PixelBuffer::allocate(width, height, format, picture.pixels) != Status::Ok)
        return picture;
    const std::size_t iccStart = std::min(data.size(), kEncodeHeaderBytes);
    const std::size_t iccEnd = std::min(data.size(), iccStart + iccLength);
    picture.iccProfile.assign(data.data() + iccStart, data.data() + iccEnd);
    const Bytes pixels = data.subspan(iccEnd);

    const int bpp = picture.pixels.bytesPerPixel();
    std::size_t next = 0;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.pixels.row(y);
        for (int i = 0; i < width * bpp; ++i) {
            std::uint8_t value = pixels.empty() ? 0 : pixels[next++ % pixels.size()];
            if (format == PixelFormat::Rgba32 && i % 4 == 3) {
                if (alphaMode == 1)
                    value = 255;
                else if (alphaMode == 2)
                    value = value < 128 ? 0 : 255;
            }
            row[i] = value;
        }
    }
    return picture;
}

std::string exerciseEncode(Bytes data)
{
    const Picture picture = pictureFromBytes(data);
    if (picture.empty())
        return "could not allocate the picture";
    for (const CodecInfo& codec : imaging::codecTable()) {
        if (!codec.encode)
            continue;
        const std::string name = std::string(codec.formatDescription) + " of " + sizeText(picture);
        imaging::MemorySink sink;
        if (Status s = codec.encode(picture, sink); s != Status::Ok)
            return name + ": encode failed: " + imaging::statusText(s);
        Picture back;
        if (Status s = imaging::decodeBytes(sink.bytes(), {}, back); s != Status::Ok)
            return name + ": its output does not decode: " + imaging::statusText(s);
        if (back.width() != picture.width() || back.height() != picture.height())
            return name + ": decoded back as " + sizeText(back);
        const bool colourOnly = std::string_view(codec.mimeType) == "image/bmp" && whollyTransparent(picture);
        if (lossless(codec))
            if (std::string diff = firstDifference(picture, back, colourOnly); !diff.empty())
                return name + ": " + diff;
    }
    return {};
}

}  // namespace fuzz_support
