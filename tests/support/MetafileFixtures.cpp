#include "tests/support/MetafileFixtures.h"

#include <upmf.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

// libuemf's writers always open a file; the bytes are taken from its
// buffer before it is freed.
constexpr const char* kNowhere = "/dev/null";
constexpr int kPixelsPerMm = 4;
constexpr int kDeviceMm = 1000;

void put16(std::vector<std::uint8_t>& v, std::uint16_t x)
{
    v.push_back(std::uint8_t(x));
    v.push_back(std::uint8_t(x >> 8));
}

void put32(std::vector<std::uint8_t>& v, std::uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(std::uint8_t(x >> (8 * i)));
}

std::vector<std::uint8_t> infoHeader(int width, int height, int bitCount, std::uint32_t compression,
                                     std::uint32_t sizeImage, std::uint32_t colorsUsed)
{
    std::vector<std::uint8_t> h;
    put32(h, 40);
    put32(h, std::uint32_t(width));
    put32(h, std::uint32_t(height));
    put16(h, 1);
    put16(h, std::uint16_t(bitCount));
    put32(h, compression);
    put32(h, sizeImage);
    put32(h, 3780);
    put32(h, 3780);
    put32(h, colorsUsed);
    put32(h, 0);
    return h;
}

std::size_t strideOf(int width, int bitCount) { return std::size_t((width * bitCount + 31) / 32) * 4; }

std::vector<std::uint8_t> takeEmf(EMFTRACK*& track, EMFHANDLES*& handles)
{
    if (emf_finish(track, handles) != 0)
        throw std::runtime_error("emf_finish failed");
    std::vector<std::uint8_t> out(track->buf, track->buf + track->used);
    emf_free(&track);
    emf_htable_free(&handles);
    track = nullptr;
    handles = nullptr;
    return out;
}

}  // namespace

EmfBuilder::EmfBuilder(int width, int height)
{
    if (emf_start(kNowhere, 1 << 20, 1 << 18, &track_) != 0 || emf_htable_create(128, 128, &handles_) != 0)
        throw std::runtime_error("libuemf could not start an EMF");
    const U_SIZEL device = sizel_set(kDeviceMm * kPixelsPerMm, kDeviceMm * kPixelsPerMm);
    const U_SIZEL mm = sizel_set(kDeviceMm, kDeviceMm);
    // A device pixel is a quarter millimetre: 25 hundredths.
    const U_RECTL frame = rectl_set(pointl_set(0, 0), pointl_set(width * 25, height * 25));
    const U_RECTL bounds = rectl_set(pointl_set(0, 0), pointl_set(width - 1, height - 1));
    add(U_EMRHEADER_set(bounds, frame, nullptr, 0, nullptr, device, mm, 0));
}

EmfBuilder::~EmfBuilder()
{
    if (track_)
        emf_free(&track_);
    if (handles_)
        emf_htable_free(&handles_);
}

EmfBuilder& EmfBuilder::add(char* record)
{
    if (!record || emf_append(reinterpret_cast<PU_ENHMETARECORD>(record), track_, U_REC_FREE) != 0)
        throw std::runtime_error("libuemf could not append a record");
    return *this;
}

EmfBuilder& EmfBuilder::repeat(char* record, int times)
{
    for (int i = 0; i < times; ++i)
        if (!record || emf_append(reinterpret_cast<PU_ENHMETARECORD>(record), track_, U_REC_KEEP) != 0)
            throw std::runtime_error("libuemf could not append a record");
    std::free(record);
    return *this;
}

std::uint32_t EmfBuilder::solidBrush(U_COLORREF colour)
{
    std::uint32_t index = 0;
    add(createbrushindirect_set(&index, handles_, logbrush_set(U_BS_SOLID, colour, 0)));
    return index;
}

std::uint32_t EmfBuilder::pen(std::uint32_t style, int width, U_COLORREF colour)
{
    std::uint32_t index = 0;
    add(createpen_set(&index, handles_, logpen_set(style, point_set(width, 0), colour)));
    return index;
}

void EmfBuilder::select(std::uint32_t object) { add(selectobject_set(object, handles_)); }

void EmfBuilder::fillRect(int left, int top, int right, int bottom, U_COLORREF colour)
{
    add(selectobject_set(U_NULL_PEN, handles_));
    std::uint32_t brush = solidBrush(colour);
    select(brush);
    add(U_EMRRECTANGLE_set(rectl_set(pointl_set(left, top), pointl_set(right, bottom))));
    add(selectobject_set(U_WHITE_BRUSH, handles_));
    add(deleteobject_set(&brush, handles_));
}

std::vector<std::uint8_t> EmfBuilder::finish()
{
    add(U_EMREOF_set(0, nullptr, track_));
    return takeEmf(track_, handles_);
}

char* emfRecord(std::uint32_t type, const std::vector<std::uint32_t>& words)
{
    const std::uint32_t size = std::uint32_t(8 + 4 * words.size());
    auto* record = static_cast<std::uint32_t*>(std::malloc(size));
    record[0] = type;
    record[1] = size;
    if (!words.empty())
        std::memcpy(record + 2, words.data(), 4 * words.size());
    return reinterpret_cast<char*>(record);
}

char* wmfRecord(std::uint16_t function, const std::vector<std::uint16_t>& words)
{
    const std::uint32_t recordWords = std::uint32_t(3 + words.size());
    auto* record = static_cast<std::uint16_t*>(std::malloc(2 * recordWords));
    record[0] = std::uint16_t(recordWords);
    record[1] = std::uint16_t(recordWords >> 16);
    record[2] = function;
    if (!words.empty())
        std::memcpy(record + 3, words.data(), 2 * words.size());
    return reinterpret_cast<char*>(record);
}

std::vector<std::uint8_t> emfWithFrame(int left, int top, int right, int bottom)
{
    EMFTRACK* track = nullptr;
    EMFHANDLES* handles = nullptr;
    if (emf_start(kNowhere, 1 << 16, 1 << 16, &track) != 0 || emf_htable_create(16, 16, &handles) != 0)
        throw std::runtime_error("libuemf could not start an EMF");
    const U_SIZEL device = sizel_set(1920, 1080);
    const U_SIZEL mm = sizel_set(508, 286);
    const U_RECTL frame = rectl_set(pointl_set(left, top), pointl_set(right, bottom));
    const U_RECTL bounds = rectl_set(pointl_set(0, 0), pointl_set(10, 10));
    auto add = [&](char* record) {
        if (!record || emf_append(reinterpret_cast<PU_ENHMETARECORD>(record), track, U_REC_FREE) != 0)
            throw std::runtime_error("libuemf could not append a record");
    };
    add(U_EMRHEADER_set(bounds, frame, nullptr, 0, nullptr, device, mm, 0));
    add(U_EMREOF_set(0, nullptr, track));
    return takeEmf(track, handles);
}

WmfBuilder::WmfBuilder() { start(); }

WmfBuilder::WmfBuilder(int left, int top, int right, int bottom, int unitsPerInch)
    : placeable_(true), box_{left, top, right, bottom}, unitsPerInch_(unitsPerInch)
{
    start();
}

void WmfBuilder::start()
{
    if (wmf_start(kNowhere, 1 << 18, 1 << 16, &track_) != 0 || wmf_htable_create(128, 128, &handles_) != 0)
        throw std::runtime_error("libuemf could not start a WMF");
    char* header = U_WMRHEADER_set(nullptr, 0);
    if (!header || wmf_header_append(reinterpret_cast<U_METARECORD*>(header), track_, U_REC_FREE) != 0)
        throw std::runtime_error("libuemf could not write a WMF header");
}

WmfBuilder::~WmfBuilder()
{
    if (track_)
        wmf_free(&track_);
    if (handles_)
        wmf_htable_free(&handles_);
}

WmfBuilder& WmfBuilder::add(char* record)
{
    if (!record || wmf_append(reinterpret_cast<U_METARECORD*>(record), track_, U_REC_FREE) != 0)
        throw std::runtime_error("libuemf could not append a record");
    return *this;
}

WmfBuilder& WmfBuilder::repeat(char* record, int times)
{
    for (int i = 0; i < times; ++i)
        if (!record || wmf_append(reinterpret_cast<U_METARECORD*>(record), track_, U_REC_KEEP) != 0)
            throw std::runtime_error("libuemf could not append a record");
    std::free(record);
    return *this;
}

std::uint32_t WmfBuilder::solidBrush(U_COLORREF colour)
{
    std::uint32_t index = 0;
    add(wcreatebrushindirect_set(&index, handles_, U_WLOGBRUSH_set(U_BS_SOLID, colour, 0)));
    return index;
}

std::uint32_t WmfBuilder::pen(std::uint16_t style, int width, U_COLORREF colour)
{
    std::uint32_t index = 0;
    add(wcreatepenindirect_set(&index, handles_, U_PEN_set(style, std::uint16_t(width), colour)));
    return index;
}

void WmfBuilder::select(std::uint32_t object) { add(wselectobject_set(object, handles_)); }

std::vector<std::uint8_t> WmfBuilder::finish()
{
    add(U_WMREOF_set());
    if (wmf_finish(track_) != 0)
        throw std::runtime_error("wmf_finish failed");
    std::vector<std::uint8_t> body(track_->buf, track_->buf + track_->used);
    wmf_free(&track_);
    wmf_htable_free(&handles_);
    track_ = nullptr;
    handles_ = nullptr;
    if (!placeable_)
        return body;
    // The placeable header by hand: libuemf's sizes it from inches, and the
    // tests want exact logical units (and a zero units-per-inch).
    std::vector<std::uint8_t> out;
    put32(out, 0x9AC6CDD7);
    put16(out, 0);
    for (int i = 0; i < 4; ++i)
        put16(out, std::uint16_t(box_[i]));
    put16(out, std::uint16_t(unitsPerInch_));
    put32(out, 0);
    std::uint16_t checksum = 0;  // XOR of the ten words before it
    for (std::size_t i = 0; i < 10; ++i)
        checksum ^= std::uint16_t(out[2 * i] | (out[2 * i + 1] << 8));
    put16(out, checksum);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Dib dib24(int width, int height, const std::vector<std::uint32_t>& rgbTopDown)
{
    Dib d;
    d.info = infoHeader(width, height, 24, U_BI_RGB, 0, 0);
    const std::size_t stride = strideOf(width, 24);
    d.pixels.assign(stride * std::size_t(height), 0);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = d.pixels.data() + stride * std::size_t(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t c = rgbTopDown[std::size_t(y * width + x)];
            row[3 * x] = std::uint8_t(c);
            row[3 * x + 1] = std::uint8_t(c >> 8);
            row[3 * x + 2] = std::uint8_t(c >> 16);
        }
    }
    return d;
}

Dib dibIndexed(int width, int height, int bitCount, const std::vector<std::uint32_t>& palette,
               const std::vector<std::uint8_t>& indicesTopDown)
{
    Dib d;
    d.info = infoHeader(width, height, bitCount, U_BI_RGB, 0, std::uint32_t(palette.size()));
    for (std::uint32_t c : palette)
        put32(d.info, c & 0xFFFFFF);
    const std::size_t stride = strideOf(width, bitCount);
    d.pixels.assign(stride * std::size_t(height), 0);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = d.pixels.data() + stride * std::size_t(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t index = indicesTopDown[std::size_t(y * width + x)];
            const int bit = x * bitCount;
            row[bit / 8] |= std::uint8_t(index << (8 - bitCount - bit % 8));
        }
    }
    return d;
}

Dib dib32(int width, int height, const std::vector<std::uint32_t>& argbTopDown)
{
    Dib d;
    d.info = infoHeader(width, height, 32, U_BI_RGB, 0, 0);
    d.pixels.assign(std::size_t(width * height) * 4, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t c = argbTopDown[std::size_t(y * width + x)];
            std::uint8_t* p = d.pixels.data() + (std::size_t(height - 1 - y) * std::size_t(width) + std::size_t(x)) * 4;
            p[0] = std::uint8_t(c);
            p[1] = std::uint8_t(c >> 8);
            p[2] = std::uint8_t(c >> 16);
            p[3] = std::uint8_t(c >> 24);
        }
    return d;
}

Dib dib565(int width, int height, const std::vector<std::uint16_t>& pixelsTopDown)
{
    Dib d;
    // libuemf's writers size the colour table from biClrUsed; declaring the
    // three masks as three entries makes them travel with the header.
    d.info = infoHeader(width, height, 16, U_BI_BITFIELDS, 0, 3);
    put32(d.info, 0xF800);
    put32(d.info, 0x07E0);
    put32(d.info, 0x001F);
    const std::size_t stride = strideOf(width, 16);
    d.pixels.assign(stride * std::size_t(height), 0);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = d.pixels.data() + stride * std::size_t(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const std::uint16_t v = pixelsTopDown[std::size_t(y * width + x)];
            row[2 * x] = std::uint8_t(v);
            row[2 * x + 1] = std::uint8_t(v >> 8);
        }
    }
    return d;
}

Dib dibPng(int width, int height, const std::vector<std::uint8_t>& png)
{
    Dib d;
    d.info = infoHeader(width, height, 0, U_BI_PNG, std::uint32_t(png.size()), 0);
    d.pixels = png;
    return d;
}

char* emfPlusComment(const std::vector<std::uint8_t>& records)
{
    std::vector<std::uint8_t> data = {'E', 'M', 'F', '+'};
    data.insert(data.end(), records.begin(), records.end());
    return U_EMRCOMMENT_set(U_CBDATA(data.size()), reinterpret_cast<const char*>(data.data()));
}

std::vector<std::uint8_t> emfPlusRecord(std::uint16_t type, std::uint16_t flags, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> out;
    put16(out, type);
    put16(out, flags);
    put32(out, std::uint32_t(12 + data.size()));
    put32(out, std::uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint8_t> emfPlusHeader(bool dual)
{
    std::vector<std::uint8_t> data;
    put32(data, kPlusGraphicsVersion);
    put32(data, 1);           // reference device is a display
    put32(data, 96);
    put32(data, 96);
    return emfPlusRecord(0x4001, dual ? 1 : 0, data);
}

std::vector<std::uint8_t> emfPlusFile(int side, const std::vector<std::vector<std::uint8_t>>& records)
{
    std::vector<std::uint8_t> all = emfPlusHeader(false);
    for (const auto& r : records)
        all.insert(all.end(), r.begin(), r.end());
    const std::vector<std::uint8_t> end = emfPlusRecord(U_PMR_ENDOFFILE | U_PMR_RECFLAG, 0, {});
    all.insert(all.end(), end.begin(), end.end());
    EmfBuilder b(side, side);
    b.add(emfPlusComment(all));
    return b.finish();
}

std::vector<std::uint8_t> emfPlusImageObject(std::uint16_t id, const std::vector<std::uint8_t>& picture, int width,
                                             int height)
{
    RecordData image;
    image.u32(kPlusGraphicsVersion).u32(U_IDT_Bitmap);
    image.u32(std::uint32_t(width)).u32(std::uint32_t(height)).u32(0).u32(U_PF_32bppARGB).u32(U_BDT_Compressed);
    image.append(picture);
    return emfPlusRecord(U_PMR_OBJECT | U_PMR_RECFLAG, std::uint16_t(U_OT_Image << 8 | id), image.bytes());
}

std::vector<std::uint8_t> emfPlusDrawImage(std::uint16_t id, const float (&source)[4], const float (&dest)[4])
{
    RecordData draw;
    draw.u32(0).u32(U_UT_Pixel).rect(source[0], source[1], source[2], source[3]).rect(dest[0], dest[1], dest[2], dest[3]);
    return emfPlusRecord(U_PMR_DRAWIMAGE | U_PMR_RECFLAG, id, draw.bytes());
}

}  // namespace testing_support
