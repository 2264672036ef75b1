#pragma once

// Small EMF and WMF files built in memory with libuemf's writer functions,
// for the metafile player's tests.

#include <cstdint>
#include <cstring>
#include <vector>

#include <uemf.h>
#include <uwmf.h>

namespace testing_support {

// An EMF whose frame covers device pixels (0,0)-(width,height) of a
// reference device with 4 pixels per millimetre; with no mapping set, one
// logical unit is one device pixel, so decoding at width x height puts
// each logical unit on one output pixel.
class EmfBuilder {
public:
    EmfBuilder(int width, int height);
    ~EmfBuilder();
    EmfBuilder(const EmfBuilder&) = delete;
    EmfBuilder& operator=(const EmfBuilder&) = delete;

    // Appends a record made by a libuemf *_set function (and frees it).
    EmfBuilder& add(char* record);
    // Appends it `times` times (and frees it).
    EmfBuilder& repeat(char* record, int times);
    EMFHANDLES* handles() { return handles_; }

    // Convenience records used by many tests.
    std::uint32_t solidBrush(U_COLORREF colour);
    std::uint32_t pen(std::uint32_t style, int width, U_COLORREF colour);
    void select(std::uint32_t object);
    void fillRect(int left, int top, int right, int bottom, U_COLORREF colour);  // null pen, solid brush

    // The finished file (header counts filled in, EOF appended).
    std::vector<std::uint8_t> finish();

private:
    EMFTRACK* track_ = nullptr;
    EMFHANDLES* handles_ = nullptr;
};

// An EMF record written field by field: its type, then 32-bit words.
char* emfRecord(std::uint32_t type, const std::vector<std::uint32_t>& words);

// An EMF with an arbitrary frame, in 0.01 mm, for the natural-size rule.
std::vector<std::uint8_t> emfWithFrame(int left, int top, int right, int bottom);

// A WMF, placeable (bounding box in logical units and units per inch) or
// plain.
class WmfBuilder {
public:
    // Plain: no placeable header.
    WmfBuilder();
    // Placeable, with this bounding box and units per inch (0 is allowed).
    WmfBuilder(int left, int top, int right, int bottom, int unitsPerInch);
    ~WmfBuilder();
    WmfBuilder(const WmfBuilder&) = delete;
    WmfBuilder& operator=(const WmfBuilder&) = delete;

    WmfBuilder& add(char* record);
    // Appends it `times` times (and frees it).
    WmfBuilder& repeat(char* record, int times);
    WMFHANDLES* handles() { return handles_; }
    std::uint32_t solidBrush(U_COLORREF colour);
    std::uint32_t pen(std::uint16_t style, int width, U_COLORREF colour);
    void select(std::uint32_t object);
    std::vector<std::uint8_t> finish();

private:
    void start();
    WMFTRACK* track_ = nullptr;
    WMFHANDLES* handles_ = nullptr;
    bool placeable_ = false;
    int box_[4] = {};
    int unitsPerInch_ = 0;
};

// A WMF record of 16-bit parameters, as stored (last parameter first).
char* wmfRecord(std::uint16_t function, const std::vector<std::uint16_t>& words);

// A DIB (BITMAPINFO followed by pixels) of `width` x `height` 24-bit
// pixels given top row first as 0xRRGGBB, stored bottom-up as usual.
struct Dib {
    std::vector<std::uint8_t> info;    // header and colour table
    std::vector<std::uint8_t> pixels;
    PU_BITMAPINFO bitmapInfo() { return reinterpret_cast<PU_BITMAPINFO>(info.data()); }
    char* bits() { return reinterpret_cast<char*>(pixels.data()); }
};
Dib dib24(int width, int height, const std::vector<std::uint32_t>& rgbTopDown);
// Indexed DIBs: `indicesTopDown` index the palette (0xRRGGBB).
Dib dibIndexed(int width, int height, int bitCount, const std::vector<std::uint32_t>& palette,
               const std::vector<std::uint8_t>& indicesTopDown);
// 32-bit BI_RGB with premultiplied alpha in the fourth byte (0xAARRGGBB).
Dib dib32(int width, int height, const std::vector<std::uint32_t>& argbTopDown);
// 16-bit BI_BITFIELDS with 5-6-5 masks.
Dib dib565(int width, int height, const std::vector<std::uint16_t>& pixelsTopDown);
// A BI_PNG DIB carrying `png` bytes.
Dib dibPng(int width, int height, const std::vector<std::uint8_t>& png);

// Little-endian fields of one record's data, for records written byte by
// byte (EMF+ records and their objects).
class RecordData {
public:
    RecordData& u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(std::uint8_t(v >> (8 * i)));
        return *this;
    }
    RecordData& u16(std::uint16_t v)
    {
        bytes_.push_back(std::uint8_t(v));
        bytes_.push_back(std::uint8_t(v >> 8));
        return *this;
    }
    RecordData& u8(std::uint8_t v)
    {
        bytes_.push_back(v);
        return *this;
    }
    RecordData& f32(float f)
    {
        std::uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    RecordData& rect(float x, float y, float w, float h) { return f32(x).f32(y).f32(w).f32(h); }
    RecordData& point(float x, float y) { return f32(x).f32(y); }
    RecordData& text(const char16_t* s)
    {
        for (; *s; ++s)
            u16(*s);
        return *this;
    }
    RecordData& append(const std::vector<std::uint8_t>& more)
    {
        bytes_.insert(bytes_.end(), more.begin(), more.end());
        return *this;
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The GDI+ version the generated EMF+ records and objects name.
inline constexpr std::uint32_t kPlusGraphicsVersion = 0xDBC01002;

// EMF+ records wrapped in one EMR_COMMENT, ready for EmfBuilder::add.
char* emfPlusComment(const std::vector<std::uint8_t>& records);
// An EMF+ record: 12-byte header and data.
std::vector<std::uint8_t> emfPlusRecord(std::uint16_t type, std::uint16_t flags, const std::vector<std::uint8_t>& data);
// The EMF+ header record; `dual` says the file carries EMF records too.
std::vector<std::uint8_t> emfPlusHeader(bool dual);
// An EMF that carries nothing but EMF+: the header, `records` and the end
// of file record in one comment, over a frame of `side` device pixels.
std::vector<std::uint8_t> emfPlusFile(int side, const std::vector<std::vector<std::uint8_t>>& records);
// An EMF+ image object in slot `id` holding a compressed picture (PNG,
// JPEG, ...) of `width` x `height` pixels.
std::vector<std::uint8_t> emfPlusImageObject(std::uint16_t id, const std::vector<std::uint8_t>& picture, int width,
                                             int height);
// DrawImage: object `id`'s picture, the rectangle (x, y, w, h) of its
// pixels, drawn into `dest` (world units).
std::vector<std::uint8_t> emfPlusDrawImage(std::uint16_t id, const float (&source)[4], const float (&dest)[4]);

}  // namespace testing_support
