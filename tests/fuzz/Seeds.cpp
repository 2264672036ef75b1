#include "tests/fuzz/Seeds.h"

#include "tests/fuzz/Harness.h"

#include "imaging/CodecTable.h"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace fuzz_support {

using imaging::Picture;
using imaging::PixelFormat;

namespace {

using ByteVector = std::vector<std::uint8_t>;

// Small and odd-sized, so row padding and partial blocks are exercised.
constexpr int kWidth = 13;
constexpr int kHeight = 7;

// Little-endian byte building for the hand-made formats.
class Writer {
public:
    void u8(unsigned v) { bytes_.push_back(std::uint8_t(v)); }
    void u16(unsigned v) { u8(v & 0xff); u8((v >> 8) & 0xff); }
    void u32(std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); }
    void i16(int v) { u16(unsigned(std::uint16_t(std::int16_t(v)))); }
    void i32(std::int32_t v) { u32(std::uint32_t(v)); }
    void append(const ByteVector& more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
    void padTo(std::size_t multiple) { while (bytes_.size() % multiple) u8(0); }
    void patch32(std::size_t at, std::uint32_t v)
    {
        for (std::size_t i = 0; i < 4; ++i)
            bytes_[at + i] = std::uint8_t(v >> (8 * i));
    }
    std::size_t size() const { return bytes_.size(); }
    ByteVector& bytes() { return bytes_; }

private:
    ByteVector bytes_;
};

// A gradient with a transparent corner, in any of our formats.
Picture gradient(int width, int height, PixelFormat format)
{
    Picture picture;
    imaging::PixelBuffer::allocate(width, height, format, picture.pixels);
    const std::size_t bpp = std::size_t(picture.pixels.bytesPerPixel());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t px[4] = {std::uint8_t(x * 255 / std::max(1, width - 1)),
                                        std::uint8_t(y * 255 / std::max(1, height - 1)),
                                        std::uint8_t((x * 7 + y * 13) & 0xff),
                                        std::uint8_t(x + y < 4 ? 0 : 255 - x * 9)};
            std::memcpy(picture.pixels.row(y) + std::size_t(x) * bpp, px, bpp);
        }
    return picture;
}

std::uint8_t channel(int x, int y, int c) { return std::uint8_t((x * 19 + y * 31 + c * 70) & 0xff); }

// --- What our own encoders write --------------------------------------------

void addOwnEncoderSeeds(std::vector<Seed>& seeds)
{
    struct Variant {
        const char* name;
        PixelFormat format;
    };
    static const Variant variants[] = {
        {"opaque", PixelFormat::Rgb24}, {"alpha", PixelFormat::Rgba32}, {"grey", PixelFormat::Gray8}};
    for (const imaging::CodecInfo& codec : imaging::codecTable()) {
        if (!codec.encode)
            continue;
        for (const Variant& variant : variants) {
            const Picture picture = gradient(kWidth, kHeight, variant.format);
            imaging::MemorySink sink;
            if (codec.encode(picture, sink) != imaging::Status::Ok || sink.bytes().empty())
                continue;  // an encoder still being written adds nothing
            std::string format = codec.formatDescription;
            for (char& c : format)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            seeds.push_back({format + "-ours-" + variant.name, sink.bytes()});
        }
    }
}

// --- PNG through libpng -----------------------------------------------------

struct PngVariant {
    const char* name;
    int colorType;
    int bitDepth;
    bool interlaced;
    bool transparency;  // tRNS chunk
    bool exifRotated;   // eXIf with orientation 6
};

ByteVector writePng(const PngVariant& v, int width, int height)
{
    ByteVector out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            auto* target = static_cast<ByteVector*>(png_get_io_ptr(p));
            target->insert(target->end(), data, data + size);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), v.bitDepth, v.colorType,
                 v.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    const int levels = 1 << std::min(v.bitDepth, 8);
    if (v.colorType == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[256];
        for (int i = 0; i < levels; ++i)
            palette[i] = {png_byte(i * 40), png_byte(255 - i * 17), png_byte(i * 90)};
        png_set_PLTE(png, info, palette, levels);
        if (v.transparency) {
            png_byte alpha[3] = {0, 128, 255};
            png_set_tRNS(png, info, alpha, 3, nullptr);
        }
    } else if (v.transparency) {
        png_color_16 key{};
        key.gray = 1;
        key.red = key.green = key.blue = std::uint16_t(channel(0, 0, 0));
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    if (v.exifRotated) {
        static png_byte exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                  6, 0, 0, 0, 0, 0, 0, 0};
        png_set_eXIf_1(png, info, sizeof exif, exif);
    }
    png_write_info(png, info);
    const int channels = png_get_channels(png, info);
    const int bytesPerSample = v.bitDepth == 16 ? 2 : 1;
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<ByteVector> rows(static_cast<std::size_t>(height), ByteVector(rowBytes));
    for (int y = 0; y < height; ++y) {
        ByteVector& row = rows[std::size_t(y)];
        if (v.bitDepth < 8) {
            const int perByte = 8 / v.bitDepth;
            for (int x = 0; x < width; ++x) {
                const int value = (x + y) % levels;
                row[std::size_t(x / perByte)] |=
                    std::uint8_t(value << (8 - v.bitDepth * (x % perByte + 1)));
            }
            continue;
        }
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                std::uint8_t value = v.colorType == PNG_COLOR_TYPE_PALETTE ? std::uint8_t((x + y) % levels)
                                                                           : channel(x, y, c);
                for (int b = 0; b < bytesPerSample; ++b)
                    row[std::size_t((x * channels + c) * bytesPerSample + b)] = std::uint8_t(value + b * 3);
            }
    }
    std::vector<png_bytep> pointers;
    for (ByteVector& row : rows)
        pointers.push_back(row.data());
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

void addPngSeeds(std::vector<Seed>& seeds)
{
    static const PngVariant variants[] = {
        {"rgb-interlaced", PNG_COLOR_TYPE_RGB, 8, true, false, false},
        {"rgba-16bit", PNG_COLOR_TYPE_RGBA, 16, false, false, false},
        {"rgb-16bit-interlaced", PNG_COLOR_TYPE_RGB, 16, true, false, false},
        {"palette-4bit-trns", PNG_COLOR_TYPE_PALETTE, 4, false, true, false},
        {"palette-8bit", PNG_COLOR_TYPE_PALETTE, 8, true, false, false},
        {"grey-1bit", PNG_COLOR_TYPE_GRAY, 1, false, false, false},
        {"grey-2bit-interlaced", PNG_COLOR_TYPE_GRAY, 2, true, false, false},
        {"grey-16bit-trns", PNG_COLOR_TYPE_GRAY, 16, false, true, false},
        {"grey-alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, false},
        {"rgb-trns", PNG_COLOR_TYPE_RGB, 8, false, true, false},
        {"rgb-exif-rotated", PNG_COLOR_TYPE_RGB, 8, false, false, true},
    };
    for (const PngVariant& v : variants)
        if (ByteVector bytes = writePng(v, kWidth, kHeight); !bytes.empty())
            seeds.push_back({std::string("png-") + v.name, std::move(bytes)});
}

// --- JPEG through libjpeg ---------------------------------------------------

struct JpegVariant {
    const char* name;
    J_COLOR_SPACE space;
    int components;
    bool progressive;
    bool arithmetic;
    int restartRows;
    int sampling;  // horizontal and vertical factor of the first component
    bool exifRotated;
    bool icc;
};

struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

ByteVector writeJpeg(const JpegVariant& v, int width, int height)
{
    jpeg_compress_struct cinfo{};
    JpegErrors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); };
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = v.components;
    cinfo.in_color_space = v.space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 80, TRUE);
    if (v.progressive)
        jpeg_simple_progression(&cinfo);
    cinfo.arith_code = v.arithmetic ? TRUE : FALSE;
    cinfo.restart_in_rows = v.restartRows;
    if (v.components >= 3) {
        cinfo.comp_info[0].h_samp_factor = v.sampling;
        cinfo.comp_info[0].v_samp_factor = v.sampling;
    }
    jpeg_start_compress(&cinfo, TRUE);
    if (v.exifRotated) {
        static const JOCTET exif[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                      0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif, sizeof exif);
    }
    if (v.icc) {
        static const JOCTET profile[64] = {0, 0, 0, 64, 'l', 'c', 'm', 's'};
        jpeg_write_icc_profile(&cinfo, profile, sizeof profile);
    }
    ByteVector row(std::size_t(width * v.components));
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = int(cinfo.next_scanline);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < v.components; ++c)
                row[std::size_t(x * v.components + c)] = channel(x, y, c);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    ByteVector out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

void addJpegSeeds(std::vector<Seed>& seeds)
{
    static const JpegVariant variants[] = {
        {"baseline-420", JCS_RGB, 3, false, false, 0, 2, false, false},
        {"baseline-444-restarts", JCS_RGB, 3, false, false, 1, 1, false, false},
        {"progressive", JCS_RGB, 3, true, false, 0, 2, false, false},
        {"progressive-grey", JCS_GRAYSCALE, 1, true, false, 0, 1, false, false},
        {"grey", JCS_GRAYSCALE, 1, false, false, 0, 1, false, false},
        {"cmyk", JCS_CMYK, 4, false, false, 0, 1, false, false},
        {"arithmetic", JCS_RGB, 3, false, true, 0, 2, false, false},
        {"exif-rotated-icc", JCS_RGB, 3, false, false, 0, 2, true, true},
    };
    // Wide enough for DCT scaling to have something to reduce.
    for (const JpegVariant& v : variants)
        if (ByteVector bytes = writeJpeg(v, 37, 21); !bytes.empty())
            seeds.push_back({std::string("jpeg-") + v.name, std::move(bytes)});
}

// --- GIF through giflib -----------------------------------------------------

ByteVector writeGif(bool gif89, bool interlaced, bool transparent, bool twoFrames)
{
    ByteVector out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out,
                                [](GifFileType* file, const GifByteType* data, int size) {
                                    auto* target = static_cast<ByteVector*>(file->UserData);
                                    target->insert(target->end(), data, data + size);
                                    return size;
                                },
                                &error);
    if (!gif)
        return {};
    GifColorType colors[16];
    for (int i = 0; i < 16; ++i)
        colors[i] = {GifByteType(i * 16), GifByteType(255 - i * 16), GifByteType(i * 5)};
    ColorMapObject* global = GifMakeMapObject(16, colors);
    EGifSetGifVersion(gif, gif89);
    bool ok = EGifPutScreenDesc(gif, kWidth, kHeight, 4, 0, global) == GIF_OK;
    if (ok && transparent) {
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = 3;
        gcb.DisposalMode = DISPOSE_BACKGROUND;
        GifByteType extension[4];
        const std::size_t n = EGifGCBToExtension(&gcb, extension);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), extension) == GIF_OK;
    }
    // The first frame covers only part of the screen, at an offset.
    const int frameWidth = kWidth - 3, frameHeight = kHeight - 2;
    ok = ok && EGifPutImageDesc(gif, 2, 1, frameWidth, frameHeight, interlaced, nullptr) == GIF_OK;
    std::vector<GifPixelType> line(static_cast<std::size_t>(kWidth));
    for (int y = 0; ok && y < frameHeight; ++y) {
        for (int x = 0; x < frameWidth; ++x)
            line[std::size_t(x)] = GifPixelType((x + y) % 16);
        ok = EGifPutLine(gif, line.data(), frameWidth) == GIF_OK;
    }
    if (ok && twoFrames) {
        ColorMapObject* local = GifMakeMapObject(4, colors + 4);
        ok = EGifPutImageDesc(gif, 0, 0, kWidth, kHeight, false, local) == GIF_OK;
        for (int y = 0; ok && y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x)
                line[std::size_t(x)] = GifPixelType(x % 4);
            ok = EGifPutLine(gif, line.data(), kWidth) == GIF_OK;
        }
        GifFreeMapObject(local);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(global);
    return ok ? out : ByteVector();
}

void addGifSeeds(std::vector<Seed>& seeds)
{
    struct Variant {
        const char* name;
        bool gif89, interlaced, transparent, twoFrames;
    };
    static const Variant variants[] = {
        {"87a-offset-frame", false, false, false, false},
        {"interlaced-transparent", true, true, true, false},
        {"two-frames-local-palette", true, false, true, true},
    };
    for (const Variant& v : variants)
        if (ByteVector bytes = writeGif(v.gif89, v.interlaced, v.transparent, v.twoFrames); !bytes.empty())
            seeds.push_back({std::string("gif-") + v.name, std::move(bytes)});
}

// --- TIFF through libtiff ---------------------------------------------------

class TiffMemory {
public:
    ByteVector bytes;
    toff_t position = 0;

    static tsize_t read(thandle_t h, tdata_t data, tsize_t size)
    {
        auto* self = static_cast<TiffMemory*>(h);
        const toff_t n = std::min<toff_t>(toff_t(size), self->position < self->bytes.size()
                                                             ? self->bytes.size() - self->position
                                                             : 0);
        std::memcpy(data, self->bytes.data() + self->position, n);
        self->position += n;
        return tsize_t(n);
    }
    static tsize_t write(thandle_t h, tdata_t data, tsize_t size)
    {
        auto* self = static_cast<TiffMemory*>(h);
        const toff_t end = self->position + toff_t(size);
        if (end > self->bytes.size())
            self->bytes.resize(end);
        std::memcpy(self->bytes.data() + self->position, data, std::size_t(size));
        self->position = end;
        return size;
    }
    static toff_t seek(thandle_t h, toff_t offset, int whence)
    {
        auto* self = static_cast<TiffMemory*>(h);
        const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->position : self->bytes.size();
        self->position = base + offset;
        return self->position;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
    static int map(thandle_t, tdata_t*, toff_t*) { return 0; }
    static void unmap(thandle_t, tdata_t, toff_t) {}
};

struct TiffVariant {
    const char* name;
    int samples;
    int bits;
    int photometric;
    int compression;
    int extra;  // EXTRASAMPLE_* for the last sample, or -1
    bool tiled;
    bool separatePlanes;
    int orientation;
    bool floating;
    bool twoPages;
};

void writeTiffPage(TIFF* tiff, const TiffVariant& v, int width, int height)
{
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, v.samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, v.bits);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, v.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, v.compression);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, v.separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, v.orientation);
    if (v.floating)
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    if (v.extra >= 0) {
        const uint16_t extra[1] = {uint16_t(v.extra)};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (v.compression == COMPRESSION_LZW || v.compression == COMPRESSION_ADOBE_DEFLATE)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, v.bits == 8 ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
    if (v.compression == COMPRESSION_JPEG) {
        TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 80);
        TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (v.photometric == PHOTOMETRIC_PALETTE) {
        const int n = 1 << v.bits;
        std::vector<uint16_t> r(static_cast<std::size_t>(n)), g(r.size()), b(r.size());
        for (int i = 0; i < n; ++i) {
            r[std::size_t(i)] = uint16_t(i * 4000);
            g[std::size_t(i)] = uint16_t(65535 - i * 3000);
            b[std::size_t(i)] = uint16_t(i * 1234);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    const int planes = v.separatePlanes ? v.samples : 1;
    const int samplesInPlane = v.separatePlanes ? 1 : v.samples;
    auto fill = [&](std::uint8_t* out, std::size_t bytes, int y0, int plane) {
        for (std::size_t i = 0; i < bytes; ++i)
            out[i] = v.floating ? std::uint8_t(i % 4 == 3 ? 0x3f : 0) : channel(int(i), y0, plane);
    };
    if (v.tiled) {
        const int tile = 16;
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
        ByteVector buffer(std::size_t(TIFFTileSize(tiff)));
        for (int plane = 0; plane < planes; ++plane)
            for (int y = 0; y < height; y += tile)
                for (int x = 0; x < width; x += tile) {
                    fill(buffer.data(), buffer.size(), y + x, plane);
                    TIFFWriteTile(tiff, buffer.data(), uint32_t(x), uint32_t(y), 0, uint16_t(plane));
                }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, v.compression == COMPRESSION_JPEG ? 16 : 3);
        const std::size_t rowBytes = std::size_t((width * samplesInPlane * v.bits + 7) / 8);
        ByteVector row(rowBytes);
        for (int plane = 0; plane < planes; ++plane)
            for (int y = 0; y < height; ++y) {
                fill(row.data(), row.size(), y, plane);
                TIFFWriteScanline(tiff, row.data(), uint32_t(y), uint16_t(plane));
            }
    }
    TIFFWriteDirectory(tiff);
}

ByteVector writeTiff(const TiffVariant& v, int width, int height)
{
    TiffMemory memory;
    TIFF* tiff = TIFFClientOpen("seed", "w", &memory, TiffMemory::read, TiffMemory::write, TiffMemory::seek,
                                TiffMemory::close, TiffMemory::size, TiffMemory::map, TiffMemory::unmap);
    if (!tiff)
        return {};
    writeTiffPage(tiff, v, width, height);
    if (v.twoPages)
        writeTiffPage(tiff, v, width + 5, height + 3);
    TIFFClose(tiff);
    return memory.bytes;
}

void addTiffSeeds(std::vector<Seed>& seeds)
{
    static const TiffVariant variants[] = {
        {"rgb-lzw-predictor", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, -1, false, false, 1, false, false},
        {"rgba-deflate-unassociated", 4, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_UNASSALPHA,
         false, false, 1, false, false},
        {"rgba-associated", 4, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, EXTRASAMPLE_ASSOCALPHA, false, false, 1,
         false, false},
        {"grey-16bit", 1, 16, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, -1, false, false, 1, false, false},
        {"bilevel-packbits", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS, -1, false, false, 1, false,
         false},
        {"bilevel-g4", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, -1, false, false, 1, false, false},
        {"palette-4bit", 1, 4, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, -1, false, false, 1, false, false},
        {"rgb-tiled", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, -1, true, false, 1, false, false},
        {"rgb-planar", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, -1, false, true, 1, false, false},
        {"rgb-jpeg", 3, 8, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, -1, false, false, 1, false, false},
        {"cmyk", 4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, -1, false, false, 1, false, false},
        {"rgb-orientation-6", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, -1, false, false, 6, false, false},
        {"grey-float", 1, 32, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, -1, false, false, 1, true, false},
        {"rgb-two-pages", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, -1, false, false, 1, false, true},
    };
    for (const TiffVariant& v : variants)
        if (ByteVector bytes = writeTiff(v, kWidth + 8, kHeight + 12); !bytes.empty())
            seeds.push_back({std::string("tiff-") + v.name, std::move(bytes)});
}

// --- BMP and ICO, built by hand ---------------------------------------------

struct BmpVariant {
    const char* name;
    int headerSize;  // 12 (OS/2 core), 40, 108 (V4) or 124 (V5)
    int bits;
    int compression;  // 0 BI_RGB, 1 RLE8, 2 RLE4, 3 BI_BITFIELDS
    bool topDown;
    std::uint32_t masks[4];  // R, G, B, A for bit fields
};

constexpr int kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3;

// Run-length data for an 8- or 4-bit picture at least 8 pixels wide and 6
// high: encoded runs, absolute runs, a delta within a row and one that skips
// a row, and the end markers, so every RLE opcode appears.
ByteVector rlePixels(int width, int height, bool fourBit)
{
    ByteVector out;
    for (int y = 0; y < height; ++y) {
        if (y == 4) {
            out.insert(out.end(), {0, 2, 0, 1});  // delta: down one row, leaving it unpainted
            continue;
        }
        int x = 0;
        if (y % 2 == 0) {
            // Absolute mode: four literal pixels, a whole number of 16-bit words.
            out.insert(out.end(), {0, 4});
            if (fourBit)
                out.insert(out.end(), {0x12, 0x34});
            else
                out.insert(out.end(), {1, 2, 3, 4});
            x = 4;
        } else if (y == 3) {
            out.insert(out.end(), {3, fourBit ? std::uint8_t(0x21) : std::uint8_t(7)});
            out.insert(out.end(), {0, 2, 2, 0});  // delta: two to the right
            x = 5;
        }
        while (x < width) {
            const int run = std::min(width - x, 5);
            out.push_back(std::uint8_t(run));
            out.push_back(fourBit ? std::uint8_t(0x50 | (y & 0xf)) : std::uint8_t(y * 3 + x));
            x += run;
        }
        out.insert(out.end(), {0, 0});
    }
    out.insert(out.end(), {0, 1});
    return out;
}

ByteVector bmpPixels(const BmpVariant& v, int width, int height)
{
    if (v.compression == kBiRle8 || v.compression == kBiRle4)
        return rlePixels(width, height, v.compression == kBiRle4);
    const std::size_t stride = std::size_t((width * v.bits + 31) / 32 * 4);
    ByteVector out(stride * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = out.data() + stride * std::size_t(y);
        for (int x = 0; x < width; ++x) {
            if (v.bits < 8) {
                const int value = (x + y) % (1 << v.bits);
                row[x * v.bits / 8] |= std::uint8_t(value << (8 - v.bits - (x * v.bits) % 8));
            } else {
                for (int b = 0; b < v.bits / 8; ++b)
                    row[std::size_t(x * (v.bits / 8) + b)] = channel(x, y, b);
            }
        }
    }
    return out;
}

// The info header, palette and pixels: a DIB as BMP files and ICO entries
// hold it.
ByteVector dib(const BmpVariant& v, int width, int heightField, const ByteVector& pixels)
{
    Writer w;
    w.u32(std::uint32_t(v.headerSize));
    if (v.headerSize == 12) {
        w.u16(unsigned(width));
        w.u16(unsigned(heightField));
        w.u16(1);
        w.u16(unsigned(v.bits));
    } else {
        w.i32(width);
        w.i32(v.topDown ? -heightField : heightField);
        w.u16(1);
        w.u16(unsigned(v.bits));
        w.u32(std::uint32_t(v.compression));
        w.u32(std::uint32_t(pixels.size()));
        w.i32(2835);
        w.i32(2835);
        w.u32(0);
        w.u32(0);
        if (v.headerSize >= 108) {
            for (std::uint32_t mask : v.masks)
                w.u32(mask);
            w.u32(0x73524742);  // 'sRGB'
            for (int i = 0; i < 12; ++i)
                w.u32(0);  // endpoints and gamma
            if (v.headerSize >= 124)
                for (int i = 0; i < 4; ++i)
                    w.u32(i == 0 ? 4 : 0);  // intent, profile data, profile size, reserved
        } else if (v.compression == kBiBitfields) {
            for (int i = 0; i < 3; ++i)
                w.u32(v.masks[i]);
        }
    }
    if (v.bits <= 8) {
        const int colors = 1 << v.bits;
        for (int i = 0; i < colors; ++i) {
            w.u8(unsigned(i * 255 / (colors - 1)));
            w.u8(unsigned(255 - i * 255 / (colors - 1)));
            w.u8(unsigned((i * 37) & 0xff));
            if (v.headerSize != 12)
                w.u8(0);
        }
    }
    w.append(pixels);
    return std::move(w.bytes());
}

ByteVector bmpFile(const BmpVariant& v, int width, int height)
{
    const ByteVector body = dib(v, width, height, bmpPixels(v, width, height));
    const std::size_t paletteBytes = v.bits <= 8 ? std::size_t(1 << v.bits) * (v.headerSize == 12 ? 3 : 4) : 0;
    const std::size_t masksBytes = v.headerSize == 40 && v.compression == kBiBitfields ? 12 : 0;
    Writer w;
    w.u8('B');
    w.u8('M');
    w.u32(std::uint32_t(14 + body.size()));
    w.u32(0);
    w.u32(std::uint32_t(14 + std::size_t(v.headerSize) + masksBytes + paletteBytes));
    w.append(body);
    return std::move(w.bytes());
}

const BmpVariant kBmpVariants[] = {
    {"1bit", 40, 1, kBiRgb, false, {}},
    {"4bit", 40, 4, kBiRgb, false, {}},
    {"8bit-top-down", 40, 8, kBiRgb, true, {}},
    {"rle8", 40, 8, kBiRle8, false, {}},
    {"rle4", 40, 4, kBiRle4, false, {}},
    {"16bit-555", 40, 16, kBiRgb, false, {}},
    {"16bit-565-bitfields", 40, 16, kBiBitfields, false, {0xf800, 0x07e0, 0x001f, 0}},
    {"24bit", 40, 24, kBiRgb, false, {}},
    {"32bit-bitfields", 40, 32, kBiBitfields, false, {0x00ff0000, 0x0000ff00, 0x000000ff, 0}},
    {"32bit-v4-alpha", 108, 32, kBiBitfields, false, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}},
    {"32bit-v5-alpha-top-down", 124, 32, kBiBitfields, true, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}},
    {"os2-core-8bit", 12, 8, kBiRgb, false, {}},
    {"os2-core-24bit", 12, 24, kBiRgb, false, {}},
};

void addBmpSeeds(std::vector<Seed>& seeds)
{
    for (const BmpVariant& v : kBmpVariants)
        seeds.push_back({std::string("bmp-") + v.name, bmpFile(v, kWidth, kHeight)});
}

struct IconEntry {
    int side;
    int bits;
    ByteVector data;
};

// An icon's BMP entry: the colour DIB with a doubled height, then the
// one-bit AND mask.
ByteVector iconDib(int side, int bits)
{
    const BmpVariant v{"", 40, bits, kBiRgb, false, {}};
    ByteVector pixels = bmpPixels(v, side, side);
    const std::size_t maskStride = std::size_t((side + 31) / 32 * 4);
    for (int y = 0; y < side; ++y)
        for (std::size_t i = 0; i < maskStride; ++i)
            pixels.push_back(y < 2 ? 0xf0 : 0x00);  // the top-left corner shows through
    return dib(v, side, side * 2, pixels);
}

ByteVector icoFile(const std::vector<IconEntry>& entries)
{
    Writer w;
    w.u16(0);
    w.u16(1);
    w.u16(unsigned(entries.size()));
    std::uint32_t offset = std::uint32_t(6 + 16 * entries.size());
    for (const IconEntry& e : entries) {
        w.u8(e.side >= 256 ? 0 : unsigned(e.side));
        w.u8(e.side >= 256 ? 0 : unsigned(e.side));
        w.u8(e.bits <= 4 ? 1u << e.bits : 0);
        w.u8(0);
        w.u16(1);
        w.u16(unsigned(e.bits));
        w.u32(std::uint32_t(e.data.size()));
        w.u32(offset);
        offset += std::uint32_t(e.data.size());
    }
    for (const IconEntry& e : entries)
        w.append(e.data);
    return std::move(w.bytes());
}

void addIcoSeeds(std::vector<Seed>& seeds)
{
    seeds.push_back({"ico-bmp-8bit", icoFile({{16, 8, iconDib(16, 8)}})});
    seeds.push_back({"ico-bmp-32bit-and-4bit", icoFile({{16, 4, iconDib(16, 4)}, {24, 32, iconDib(24, 32)}})});
    const PngVariant png{"", PNG_COLOR_TYPE_RGBA, 8, false, false, false};
    seeds.push_back({"ico-png-and-bmp", icoFile({{32, 32, writePng(png, 32, 32)}, {16, 24, iconDib(16, 24)}})});
}

// --- WMF and EMF, built by hand ---------------------------------------------

// WMF records count their size in 16-bit words, parameters in reverse order
// of the GDI call's arguments.
class WmfWriter {
public:
    void record(unsigned function, std::initializer_list<int> params)
    {
        const std::uint32_t words = std::uint32_t(3 + params.size());
        body_.u32(words);
        body_.u16(function);
        for (int p : params)
            body_.i16(p);
        maxRecord_ = std::max(maxRecord_, words);
    }
    void rawRecord(unsigned function, const ByteVector& params)
    {
        const std::uint32_t words = std::uint32_t(3 + (params.size() + 1) / 2);
        body_.u32(words);
        body_.u16(function);
        body_.append(params);
        body_.padTo(2);
        maxRecord_ = std::max(maxRecord_, words);
    }
    ByteVector finish(bool placeable, int objects)
    {
        record(0x0000, {});  // META_EOF
        Writer w;
        if (placeable) {
            const std::size_t start = w.size();
            w.u32(0x9AC6CDD7);
            w.u16(0);
            w.i16(0);
            w.i16(0);
            w.i16(200);
            w.i16(100);
            w.u16(1440);
            w.u32(0);
            unsigned checksum = 0;
            for (std::size_t i = start; i < w.size(); i += 2)
                checksum ^= unsigned(w.bytes()[i] | (w.bytes()[i + 1] << 8));
            w.u16(checksum);
        }
        w.u16(1);  // in memory
        w.u16(9);
        w.u16(0x0300);
        w.u32(std::uint32_t(9 + body_.size() / 2));
        w.u16(unsigned(objects));
        w.u32(maxRecord_);
        w.u16(0);
        w.append(body_.bytes());
        return std::move(w.bytes());
    }

private:
    Writer body_;
    std::uint32_t maxRecord_ = 3;
};

ByteVector wmfFile(bool placeable)
{
    WmfWriter w;
    w.record(0x0103, {8});           // SETMAPMODE MM_ANISOTROPIC
    w.record(0x020B, {0, 0});        // SETWINDOWORG y, x
    w.record(0x020C, {100, 200});    // SETWINDOWEXT y, x
    w.record(0x02FC, {0, 0x00ff, 0x0080, 0});  // CREATEBRUSHINDIRECT solid, colour 0x0080ff00
    w.record(0x012D, {0});           // SELECTOBJECT brush
    w.record(0x02FA, {0, 3, 0, 0x00ff, 0x0000});  // CREATEPENINDIRECT solid, width 3, red
    w.record(0x012D, {1});           // SELECTOBJECT pen
    w.record(0x041B, {90, 190, 10, 10});  // RECTANGLE bottom, right, top, left
    w.record(0x0418, {80, 150, 20, 50});  // ELLIPSE
    w.record(0x0324, {4, 10, 10, 60, 90, 120, 30, 180, 70});  // POLYGON
    w.record(0x0325, {3, 0, 0, 100, 50, 200, 0});  // POLYLINE
    w.record(0x0201, {0x00ff, 0x00ff});  // SETBKCOLOR
    // TEXTOUT: length, "Hi" padded, y, x.
    w.rawRecord(0x0521, {2, 0, 'H', 'i', 40, 0, 20, 0});
    // STRETCHDIB: rop, usage, source and destination rectangles, then a DIB.
    Writer dibRecord;
    dibRecord.u32(0x00CC0020);  // SRCCOPY
    dibRecord.u16(0);
    for (int p : {4, 4, 0, 0, 30, 40, 60, 120})
        dibRecord.i16(p);
    const BmpVariant v{"", 40, 24, kBiRgb, false, {}};
    dibRecord.append(dib(v, 4, 4, bmpPixels(v, 4, 4)));
    w.rawRecord(0x0F43, dibRecord.bytes());
    w.record(0x01F0, {0});  // DELETEOBJECT
    return w.finish(placeable, 2);
}

class EmfWriter {
public:
    EmfWriter()
    {
        header_.u32(1);  // EMR_HEADER
        header_.u32(108);
        for (int v : {0, 0, 199, 99})
            header_.i32(v);  // bounds, device units
        for (int v : {0, 0, 5291, 2645})
            header_.i32(v);  // frame, 0.01 mm
        header_.u32(0x464D4520);
        header_.u32(0x10000);
        header_.u32(0);  // bytes, patched
        header_.u32(0);  // records, patched
        header_.u16(4);  // handles
        header_.u16(0);
        header_.u32(0);
        header_.u32(0);
        header_.u32(0);
        header_.i32(1024);
        header_.i32(768);
        header_.i32(270);
        header_.i32(203);
        header_.u32(0);
        header_.u32(0);
        header_.u32(0);
        header_.i32(270000);
        header_.i32(203000);
    }
    void record(std::uint32_t type, std::initializer_list<std::int32_t> params)
    {
        body_.u32(type);
        body_.u32(std::uint32_t(8 + 4 * params.size()));
        for (std::int32_t p : params)
            body_.i32(p);
        ++records_;
    }
    void rawRecord(std::uint32_t type, const ByteVector& params)
    {
        body_.u32(type);
        body_.u32(std::uint32_t(8 + (params.size() + 3) / 4 * 4));
        body_.append(params);
        body_.padTo(4);
        ++records_;
    }
    ByteVector finish()
    {
        record(14, {0, 16, 20});  // EMR_EOF
        Writer w;
        w.append(header_.bytes());
        w.append(body_.bytes());
        w.patch32(48, std::uint32_t(w.size()));
        w.patch32(52, records_ + 1);
        return std::move(w.bytes());
    }

private:
    Writer header_;
    Writer body_;
    std::uint32_t records_ = 0;
};

ByteVector emfFile()
{
    EmfWriter w;
    w.record(17, {8});                 // SETMAPMODE anisotropic
    w.record(9, {200, 100});           // SETWINDOWEXTEX
    w.record(10, {0, 0});              // SETWINDOWORGEX
    w.record(11, {200, 100});          // SETVIEWPORTEXTEX
    w.record(39, {1, 0, 0x0000ff80, 0});  // CREATEBRUSHINDIRECT handle 1, solid
    w.record(37, {1});                 // SELECTOBJECT
    w.record(38, {2, 0, 2, 0, 0x000000ff});  // CREATEPEN handle 2, solid, width 2, red
    w.record(37, {2});
    w.record(43, {10, 10, 190, 90});   // RECTANGLE
    w.record(42, {50, 20, 150, 80});   // ELLIPSE
    // POLYGON16: bounds, count, points.
    Writer polygon;
    for (int v : {10, 10, 180, 90})
        polygon.i32(v);
    polygon.u32(4);
    for (int v : {10, 10, 60, 90, 120, 30, 180, 70})
        polygon.i16(v);
    w.rawRecord(86, polygon.bytes());
    w.record(27, {5, 5});              // MOVETOEX
    w.record(54, {195, 95});           // LINETO
    // EXTTEXTOUTW with an EMRTEXT for "Hi" and its spacing array.
    Writer text;
    for (int v : {20, 20, 60, 40})
        text.i32(v);
    text.u32(1);  // GM_COMPATIBLE
    text.u32(0);  // exScale 0.0f
    text.u32(0);
    text.i32(20);
    text.i32(20);
    text.u32(2);   // chars
    text.u32(76);  // string offset from the record start
    text.u32(0);
    for (int v : {0, 0, -1, -1})
        text.i32(v);
    text.u32(80);  // spacing offset
    text.u16('H');
    text.u16('i');
    text.u32(10);
    text.u32(10);
    w.rawRecord(84, text.bytes());
    // STRETCHDIBITS of a 4x4 24-bit DIB.
    const BmpVariant v{"", 40, 24, kBiRgb, false, {}};
    const ByteVector pixels = bmpPixels(v, 4, 4);
    Writer blit;
    for (int v2 : {30, 40, 90, 100})
        blit.i32(v2);
    for (int v2 : {30, 40, 0, 0, 4, 4})
        blit.i32(v2);
    blit.u32(80);
    blit.u32(40);
    blit.u32(120);
    blit.u32(std::uint32_t(pixels.size()));
    blit.u32(0);           // DIB_RGB_COLORS
    blit.u32(0x00CC0020);  // SRCCOPY
    blit.i32(60);
    blit.i32(60);
    ByteVector header = dib(v, 4, 4, {});
    blit.append(header);
    blit.append(pixels);
    w.rawRecord(81, blit.bytes());
    w.record(40, {1});                 // DELETEOBJECT
    return w.finish();
}

void addMetafileSeeds(std::vector<Seed>& seeds)
{
    seeds.push_back({"wmf-plain", wmfFile(false)});
    seeds.push_back({"wmf-placeable", wmfFile(true)});
    seeds.push_back({"emf-shapes-text-bitmap", emfFile()});
}

ByteVector encodeInput(int width, int height, int format, int alphaMode, int iccLength, int pixelBytes)
{
    ByteVector out = {std::uint8_t(width - 1), std::uint8_t(height - 1), std::uint8_t(format),
                      std::uint8_t(alphaMode), std::uint8_t(iccLength)};
    for (int i = 0; i < iccLength; ++i)
        out.push_back(std::uint8_t(i));
    for (int i = 0; i < pixelBytes; ++i)
        out.push_back(std::uint8_t((i * 37) ^ (i >> 3)));
    return out;
}

}  // namespace

std::vector<Seed> loadSeeds()
{
    std::vector<Seed> seeds;
    addOwnEncoderSeeds(seeds);
    addPngSeeds(seeds);
    addJpegSeeds(seeds);
    addGifSeeds(seeds);
    addTiffSeeds(seeds);
    addBmpSeeds(seeds);
    addIcoSeeds(seeds);
    addMetafileSeeds(seeds);
    return seeds;
}

std::vector<Seed> encodeSeeds()
{
    return {
        {"grey-1x1", encodeInput(1, 1, 0, 0, 0, 1)},
        {"rgb-odd-width", encodeInput(13, 5, 1, 0, 0, 300)},
        {"rgba-mixed-alpha", encodeInput(17, 9, 2, 0, 0, 700)},
        {"rgba-opaque", encodeInput(8, 8, 2, 1, 0, 64)},
        {"rgba-binary-alpha", encodeInput(33, 3, 2, 2, 0, 40)},
        {"rgb-few-colours", encodeInput(64, 64, 1, 0, 0, 6)},
        {"grey-with-profile", encodeInput(9, 11, 0, 0, 132, 99)},
        {"rgb-wide", encodeInput(64, 1, 1, 0, 0, 192)},
        {"rgb-tall", encodeInput(1, 64, 1, 0, 0, 192)},
    };
}

}  // namespace fuzz_support
