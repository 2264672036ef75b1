#include "imaging/codecs/Jpeg.h"

#include "imaging/core/Exif.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jerror.h>
#include <jpeglib.h>

// libjpeg reports fatal errors by calling error_exit, which must not return;
// we longjmp back out of it. Every function that calls setjmp below keeps
// only trivially destructible locals, and every C++ object that owns memory
// lives in a frame outside the setjmp scope, so the jump never skips a
// destructor.

namespace imaging::codecs::jpeg {

namespace {

constexpr int kEncodeQuality = 75;
// Rows a read asks libjpeg for at once: an MCU row of 4:2:0, which it
// hands over whole; a band of this many is all a decode in bands holds.
constexpr int kBatchRows = 16;
constexpr std::size_t kSinkBufferBytes = 64 * 1024;
// A real progressive photo has about ten scans; a file with thousands of them
// re-walks the whole coefficient buffer for each and is a known way to make a
// decoder spin.
constexpr int kMaxScans = 256;
// libjpeg keeps whole-image coefficient buffers for progressive and
// multi-scan files. Without a backing store, this caps them: a tiny file that
// claims a huge progressive picture fails instead of claiming gigabytes.
constexpr long kMaxLibjpegMemory = 2000L * 1024 * 1024;
constexpr std::size_t kMaxIccBytes = 255 * 65519;
constexpr unsigned kExifMarker = JPEG_APP0 + 1;
constexpr unsigned kIccMarker = JPEG_APP0 + 2;
constexpr unsigned char kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    Status failure = Status::CorruptData;  // what error_exit reports
    bool sawEof = false;                    // the data ran out (libjpeg padded it)
    bool sinkFailed = false;
    // Where decoding is, so an early end of data can tell "cut short" from
    // "nothing arrived".
    enum class Phase { Header, Start, Rows } phase = Phase::Header;
    bool multiScan = false;
};

ErrorManager& errorsOf(j_common_ptr cinfo) { return *reinterpret_cast<ErrorManager*>(cinfo->err); }

Status statusForError(const ErrorManager& err, int code)
{
    if (err.sinkFailed)
        return Status::WriteFailed;
    switch (code) {
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
    case JERR_TFILE_CREATE:
    case JERR_TFILE_READ:
    case JERR_TFILE_SEEK:
    case JERR_TFILE_WRITE:
        return Status::OutOfMemory;
    // Sides past what libjpeg handles (65,500), which the 16-bit fields of
    // a frame header can still claim.
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
        return Status::TooLarge;
    case JERR_BAD_PRECISION:  // 12-bit: this libjpeg decodes 8-bit samples only
    case JERR_SOF_UNSUPPORTED:  // lossless and hierarchical frames
    case JERR_NOT_COMPILED:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_BAD_IN_COLORSPACE:
    case JERR_BAD_J_COLORSPACE:
        return Status::UnsupportedFeature;
    default:
        return err.sawEof ? Status::TruncatedData : Status::CorruptData;
    }
}

[[noreturn]] void onErrorExit(j_common_ptr cinfo)
{
    ErrorManager& err = errorsOf(cinfo);
    err.failure = statusForError(err, cinfo->err->msg_code);
    std::longjmp(err.jump, 1);
}

void onEmitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;  // trace messages
    ErrorManager& err = errorsOf(cinfo);
    // The data ran out, or a marker interrupted a scan (a file that ends
    // early with its EOI still in place). Other corrupt-data warnings: libjpeg
    // recovers; show what it makes of it.
    const int code = cinfo->err->msg_code;
    if ((code != JWRN_JPEG_EOF && code != JWRN_HIT_MARKER) || cinfo->is_decompressor == FALSE)
        return;
    err.sawEof = true;
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    // A photo cut short shows the part that arrived, as users expect from
    // other viewers; but when not even the first rows (single scan) or the
    // first scan (progressive) arrived there is nothing to show.
    bool nothingYet = true;
    if (err.phase == ErrorManager::Phase::Start)
        nothingYet = !err.multiScan || dinfo->input_scan_number <= 1;
    else if (err.phase == ErrorManager::Phase::Rows)
        nothingYet = !err.multiScan && dinfo->output_scanline == 0;
    if (nothingYet) {
        err.failure = Status::TruncatedData;
        std::longjmp(err.jump, 1);
    }
}

void onProgress(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
        ERREXIT(cinfo, JERR_BAD_SCAN_SCRIPT);
}

void installErrors(ErrorManager& err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = onErrorExit;
    err.pub.emit_message = onEmitMessage;
}

// ---------------------------------------------------------------- decoding

// Where decoded rows go: the picture's own memory, or a band that is
// handed on each time it fills.
class RowTarget {
public:
    virtual ~RowTarget() = default;
    // The memory of row y, and how many rows from y on fit before the
    // target must hear they are final.
    virtual std::uint8_t* row(int y) = 0;
    virtual int room(int y) const = 0;
    // Rows [0, rows) are final; a failure stops the decode.
    virtual Status final(int rows) = 0;
};

// The rows in the picture, each said final as it is.
class PictureRows final : public RowTarget {
public:
    PictureRows(PixelBuffer& pixels, const RowsFinalFn& rowsFinal) : pixels_(pixels), rowsFinal_(rowsFinal) {}
    std::uint8_t* row(int y) override { return pixels_.row(y); }
    int room(int y) const override { return pixels_.height() - y; }
    Status final(int rows) override
    {
        rowsFinal_(rows);
        return Status::Ok;
    }

private:
    PixelBuffer& pixels_;
    const RowsFinalFn& rowsFinal_;
};

// The rows a band at a time, handed to a sink once the band is full or the
// picture ends.
class BandRows final : public RowTarget {
public:
    BandRows(PixelBuffer& band, int height, RowSink& sink) : band_(band), height_(height), sink_(sink) {}
    std::uint8_t* row(int y) override { return band_.row(y - top_); }
    int room(int y) const override { return top_ + band_.height() - y; }
    Status final(int rows) override
    {
        if (rows < top_ + band_.height() && rows < height_)
            return Status::Ok;
        const Status s = sink_.take(PixelView(band_).rows(0, rows - top_), top_);
        top_ = rows;
        return s;
    }

private:
    PixelBuffer& band_;
    const int height_;
    RowSink& sink_;
    int top_ = 0;
};

struct DecodeSetup {
    int outWidth = 0;
    int outHeight = 0;
    PixelFormat format = PixelFormat::Rgb24;
    bool cmyk = false;
    bool invertedCmyk = false;
    int orientation = 1;
};

class Decoder {
public:
    Decoder()
    {
        installErrors(err_);
        progress_.progress_monitor = onProgress;
    }
    ~Decoder()
    {
        if (created_)
            jpeg_destroy_decompress(&cinfo_);
        std::free(cmykRow_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Reads markers and header, chooses the output scale and colour space.
    Status start(Bytes data, const DecodeRequest& request, DecodeSetup& setup);
    // Decodes every row of the setup's size into `rows`, saying after each
    // band how many are final.
    Status readRows(RowTarget& rows, const DecodeSetup& setup);
    // Whether the data ran out before the picture did (the rest was made
    // up by libjpeg).
    bool cutShort() const { return err_.sawEof; }
    // The embedded ICC profile, empty when none (call after start).
    Status iccProfile(std::vector<std::uint8_t>& out);

private:
    void chooseScale(const DecodeRequest& request, int orientation);
    void convertCmykRow(const std::uint8_t* cmyk, std::uint8_t* rgb, bool inverted) const;
    // Whether every component has received its DC coefficients (at any
    // precision), judged from libjpeg's per-coefficient progression state.
    bool hasAllDcCoefficients() const;

    jpeg_decompress_struct cinfo_{};
    ErrorManager err_{};
    jpeg_progress_mgr progress_{};
    bool created_ = false;
    std::uint8_t* cmykRow_ = nullptr;
};

int orientationOf(j_decompress_ptr cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (m->marker != kExifMarker || m->data_length < sizeof kExifPrefix ||
            std::memcmp(m->data, kExifPrefix, sizeof kExifPrefix) != 0)
            continue;
        return exifOrientation(Bytes(m->data + sizeof kExifPrefix, m->data_length - sizeof kExifPrefix));
    }
    return 1;
}

void Decoder::chooseScale(const DecodeRequest& request, int orientation)
{
    if (!request.reduced())
        return;
    // The target is in displayed orientation; the scale applies to stored rows.
    const bool swap = orientation >= 5 && orientation <= 8;
    const unsigned wantW = unsigned(swap ? request.targetHeight : request.targetWidth);
    const unsigned wantH = unsigned(swap ? request.targetWidth : request.targetHeight);
    for (unsigned n = 1; n <= 8; ++n) {
        cinfo_.scale_num = n;
        cinfo_.scale_denom = 8;
        jpeg_calc_output_dimensions(&cinfo_);
        if ((cinfo_.output_width >= wantW && cinfo_.output_height >= wantH) || n == 8)
            break;
    }
    if (cinfo_.scale_num < 8) {
        // The picture is reduced again when drawn; speed beats the last bit
        // of accuracy here.
        cinfo_.do_fancy_upsampling = FALSE;
        cinfo_.do_block_smoothing = FALSE;
        cinfo_.dct_method = JDCT_IFAST;
    }
}

Status Decoder::start(Bytes data, const DecodeRequest& request, DecodeSetup& setup)
{
    if (setjmp(err_.jump))
        return err_.failure;
    cinfo_.err = &err_.pub;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.progress = &progress_;
    cinfo_.mem->max_memory_to_use = kMaxLibjpegMemory;
    jpeg_save_markers(&cinfo_, kExifMarker, 0xFFFF);
    jpeg_save_markers(&cinfo_, kIccMarker, 0xFFFF);
    jpeg_mem_src(&cinfo_, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo_, TRUE);

    if (std::uint64_t(cinfo_.image_width) * cinfo_.image_height > kMaxPixels)
        return Status::OutOfMemory;

    switch (cinfo_.jpeg_color_space) {
    case JCS_GRAYSCALE:
        cinfo_.out_color_space = JCS_GRAYSCALE;
        setup.format = PixelFormat::Gray8;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo_.out_color_space = JCS_CMYK;
        setup.cmyk = true;
        // Photoshop (the usual source of CMYK JPEGs, marked by its Adobe
        // segment) stores the inks inverted.
        setup.invertedCmyk = cinfo_.saw_Adobe_marker;
        setup.format = PixelFormat::Rgb24;
        break;
    default:
        cinfo_.out_color_space = JCS_RGB;
        setup.format = PixelFormat::Rgb24;
        break;
    }
    cinfo_.dct_method = JDCT_ISLOW;
    setup.orientation = orientationOf(&cinfo_);
    chooseScale(request, setup.orientation);
    jpeg_calc_output_dimensions(&cinfo_);
    setup.outWidth = int(cinfo_.output_width);
    setup.outHeight = int(cinfo_.output_height);
    if (setup.cmyk) {
        cmykRow_ = static_cast<std::uint8_t*>(std::malloc(std::size_t(setup.outWidth) * 4));
        if (!cmykRow_)
            return Status::OutOfMemory;
    }
    return Status::Ok;
}

void Decoder::convertCmykRow(const std::uint8_t* cmyk, std::uint8_t* rgb, bool inverted) const
{
    const std::size_t n = cinfo_.output_width;
    for (std::size_t x = 0; x < n; ++x) {
        unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        // Now each value is "how much light the ink lets through".
        rgb[3 * x] = std::uint8_t((c * k + 127) / 255);
        rgb[3 * x + 1] = std::uint8_t((m * k + 127) / 255);
        rgb[3 * x + 2] = std::uint8_t((y * k + 127) / 255);
    }
}

bool Decoder::hasAllDcCoefficients() const
{
    if (!cinfo_.coef_bits)
        return false;
    for (int c = 0; c < cinfo_.num_components; ++c)
        if (cinfo_.coef_bits[c][0] < 0)
            return false;
    return true;
}

Status Decoder::readRows(RowTarget& target, const DecodeSetup& setup)
{
    if (setjmp(err_.jump))
        return err_.failure;
    err_.multiScan = jpeg_has_multiple_scans(&cinfo_);
    // At 1/8 scale every output pixel is a block's DC coefficient alone, and
    // a progressive file sends all DC coefficients in its first scan(s):
    // stop reading there instead of decoding every AC scan for nothing.
    const bool dcOnly = cinfo_.progressive_mode && cinfo_.scale_num * 8 == cinfo_.scale_denom;
    cinfo_.buffered_image = dcOnly ? TRUE : FALSE;
    err_.phase = ErrorManager::Phase::Start;
    jpeg_start_decompress(&cinfo_);
    err_.phase = ErrorManager::Phase::Rows;
    if (dcOnly) {
        while (!hasAllDcCoefficients() && !jpeg_input_complete(&cinfo_)) {
            const int result = jpeg_consume_input(&cinfo_);
            if (result == JPEG_SUSPENDED || result == JPEG_REACHED_EOI)
                break;
        }
        jpeg_start_output(&cinfo_, cinfo_.input_scan_number);
    }
    if (int(cinfo_.output_width) != setup.outWidth || int(cinfo_.output_height) != setup.outHeight)
        return Status::CorruptData;
    if (setup.cmyk) {
        while (cinfo_.output_scanline < cinfo_.output_height) {
            JSAMPROW row = cmykRow_;
            const JDIMENSION y = cinfo_.output_scanline;
            if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1)
                return Status::CorruptData;
            convertCmykRow(cmykRow_, target.row(int(y)), setup.invertedCmyk);
            if (Status s = target.final(int(cinfo_.output_scanline)); s != Status::Ok)
                return s;
        }
    } else {
        // Straight into the target, several rows a call (one iMCU row of
        // output where libjpeg can).
        JSAMPROW rows[kBatchRows];
        while (cinfo_.output_scanline < cinfo_.output_height) {
            const JDIMENSION y = cinfo_.output_scanline;
            const int count = std::min({kBatchRows, int(cinfo_.output_height - y), target.room(int(y))});
            for (int i = 0; i < count; ++i)
                rows[i] = target.row(int(y) + i);
            if (jpeg_read_scanlines(&cinfo_, rows, JDIMENSION(count)) == 0)
                return Status::CorruptData;
            if (Status s = target.final(int(cinfo_.output_scanline)); s != Status::Ok)
                return s;
        }
    }
    if (dcOnly)
        jpeg_finish_output(&cinfo_);
    // Not finishing: that only reads what follows the picture, and damage
    // there must not cost a picture that decoded completely.
    return Status::Ok;
}

// Carried into the outputs, never applied: no colour management beyond
// what a format's pixels state.
Status Decoder::iccProfile(std::vector<std::uint8_t>& out)
{
    // libjpeg fails (jumps) only before it allocates the profile.
    if (setjmp(err_.jump))
        return err_.failure;
    JOCTET* icc = nullptr;
    unsigned int length = 0;
    if (!jpeg_read_icc_profile(&cinfo_, &icc, &length) || !icc)
        return Status::Ok;  // none, or a damaged set of chunks: carry nothing
    Status s = Status::Ok;
    try {
        out.assign(icc, icc + length);
    } catch (const std::bad_alloc&) {
        s = Status::OutOfMemory;
    }
    std::free(icc);
    return s;
}

// ---------------------------------------------------------------- encoding

struct SinkDestination {
    jpeg_destination_mgr pub;
    ByteSink* sink;
    ErrorManager* err;
    JOCTET* buffer;
};

void onInitDestination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<SinkDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kSinkBufferBytes;
}

boolean onEmptyOutputBuffer(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<SinkDestination*>(cinfo->dest);
    if (!dest->sink->write(dest->buffer, kSinkBufferBytes)) {
        dest->err->sinkFailed = true;
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kSinkBufferBytes;
    return TRUE;
}

void onTermDestination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<SinkDestination*>(cinfo->dest);
    const std::size_t used = kSinkBufferBytes - dest->pub.free_in_buffer;
    if (used && !dest->sink->write(dest->buffer, used)) {
        dest->err->sinkFailed = true;
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
}

// Alpha composited onto white, rounded: c*a/255 + 255*(255-a)/255.
void flattenRow(const std::uint8_t* rgba, std::uint8_t* rgb, int width)
{
    for (int x = 0; x < width; ++x) {
        const unsigned a = rgba[4 * x + 3];
        const unsigned white = 255 * (255 - a) + 127;
        rgb[3 * x] = std::uint8_t((rgba[4 * x] * a + white) / 255);
        rgb[3 * x + 1] = std::uint8_t((rgba[4 * x + 1] * a + white) / 255);
        rgb[3 * x + 2] = std::uint8_t((rgba[4 * x + 2] * a + white) / 255);
    }
}

class Encoder {
public:
    explicit Encoder(ByteSink& sink)
    {
        installErrors(err_);
        dest_.pub.init_destination = onInitDestination;
        dest_.pub.empty_output_buffer = onEmptyOutputBuffer;
        dest_.pub.term_destination = onTermDestination;
        dest_.sink = &sink;
        dest_.err = &err_;
    }
    ~Encoder()
    {
        if (created_)
            jpeg_destroy_compress(&cinfo_);
        std::free(dest_.buffer);
        std::free(flatRow_);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    Status run(const EncodeSource& source);

private:
    jpeg_compress_struct cinfo_{};
    ErrorManager err_{};
    SinkDestination dest_{};
    bool created_ = false;
    std::uint8_t* flatRow_ = nullptr;
};

Status Encoder::run(const EncodeSource& source)
{
    const PixelView& px = source.pixels();
    const std::vector<std::uint8_t>& iccProfile = source.iccProfile();
    dest_.buffer = static_cast<JOCTET*>(std::malloc(kSinkBufferBytes));
    if (!dest_.buffer)
        return Status::OutOfMemory;
    if (px.format() == PixelFormat::Rgba32) {
        flatRow_ = static_cast<std::uint8_t*>(std::malloc(std::size_t(px.width()) * 3));
        if (!flatRow_)
            return Status::OutOfMemory;
    }
    if (setjmp(err_.jump))
        return err_.failure;
    cinfo_.err = &err_.pub;
    jpeg_create_compress(&cinfo_);
    created_ = true;
    cinfo_.dest = &dest_.pub;
    cinfo_.image_width = JDIMENSION(px.width());
    cinfo_.image_height = JDIMENSION(px.height());
    const bool gray = px.format() == PixelFormat::Gray8;
    cinfo_.input_components = gray ? 1 : 3;
    cinfo_.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo_);  // JFIF header, 4:2:0
    jpeg_set_quality(&cinfo_, kEncodeQuality, TRUE);
    cinfo_.dct_method = JDCT_ISLOW;
    // Huffman tables made for this picture's coefficients instead of the
    // example tables: the same pixels in about 5 % fewer bytes (a 5120x2880
    // photo: 4,126,395 bytes down to 3,917,000), for a second pass over
    // coefficients libjpeg keeps for it, which costs the whole picture's
    // coefficients in memory (2 bytes a sample).
    cinfo_.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo_, TRUE);
    // The APP2 chunk counter is one byte: a profile beyond 255 chunks cannot
    // be stored, and a wrapped counter would corrupt it for every reader.
    if (!iccProfile.empty() && iccProfile.size() <= kMaxIccBytes)
        jpeg_write_icc_profile(&cinfo_, iccProfile.data(), unsigned(iccProfile.size()));

    // Rows go in a band at a time (an MCU row of 4:2:0), once the source
    // has them.
    constexpr int kBatch = 16;
    JSAMPROW rows[kBatch];
    while (cinfo_.next_scanline < cinfo_.image_height) {
        const JDIMENSION y = cinfo_.next_scanline;
        const int count = int(std::min<JDIMENSION>(kBatch, cinfo_.image_height - y));
        // Nothing here may jump: a status, not an error exit.
        if (Status s = source.rowsReady(int(y) + count); s != Status::Ok)
            return s;
        if (flatRow_) {
            flattenRow(px.row(int(y)), flatRow_, px.width());
            rows[0] = flatRow_;
            jpeg_write_scanlines(&cinfo_, rows, 1);
            continue;
        }
        for (int i = 0; i < count; ++i)
            rows[i] = const_cast<std::uint8_t*>(px.row(int(y) + i));
        jpeg_write_scanlines(&cinfo_, rows, JDIMENSION(count));
    }
    jpeg_finish_compress(&cinfo_);
    return Status::Ok;
}

}  // namespace

bool sniff(Bytes head)
{
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

Status decode(Bytes data, const DecodeRequest& request, Picture& out)
{
    if (data.empty())
        return Status::TruncatedData;
    if (!sniff(data.first(std::min<std::size_t>(data.size(), 3))))
        return Status::UnknownImageFormat;
    Decoder decoder;
    DecodeSetup setup;
    if (Status s = decoder.start(data, request, setup); s != Status::Ok)
        return s;
    Picture picture;
    if (Status s = decoder.iccProfile(picture.iccProfile); s != Status::Ok)
        return s;
    if (Status s = PixelBuffer::allocate(setup.outWidth, setup.outHeight, setup.format, picture.pixels);
        s != Status::Ok)
        return s;
    // Reoriented pictures are made anew at the end: their rows are handed
    // over whole.
    const RowsFinalFn rowsFinal = [&](int rows) {
        if (setup.orientation <= 1)
            request.rowsFinal(picture, rows);
    };
    PictureRows rows(picture.pixels, rowsFinal);
    if (Status s = decoder.readRows(rows, setup); s != Status::Ok)
        return s;
    if (Status s = applyOrientation(picture.pixels, setup.orientation); s != Status::Ok)
        return s;
    out = std::move(picture);
    return Status::Ok;
}

Status decodeRows(Bytes data, RowSink& sink)
{
    if (data.empty())
        return Status::TruncatedData;
    if (!sniff(data.first(std::min<std::size_t>(data.size(), 3))))
        return Status::UnknownImageFormat;
    Decoder decoder;
    DecodeSetup setup;
    if (Status s = decoder.start(data, {}, setup); s != Status::Ok)
        return s;
    if (setup.orientation > 1)
        return Status::UnsupportedFeature;
    PixelBuffer band;
    if (Status s = PixelBuffer::allocate(setup.outWidth, std::min(kBatchRows, setup.outHeight), setup.format, band);
        s != Status::Ok)
        return s;
    if (Status s = sink.begin(setup.outWidth, setup.outHeight, setup.format); s != Status::Ok)
        return s;
    BandRows rows(band, setup.outHeight, sink);
    if (Status s = decoder.readRows(rows, setup); s != Status::Ok)
        return s;
    return decoder.cutShort() ? Status::TruncatedData : Status::Ok;
}

Status encode(const EncodeSource& source, ByteSink& sink)
{
    if (source.empty())
        return Status::EmptyObject;
    // libjpeg's limit, a little below what the frame header's 16 bits hold.
    if (source.width() > JPEG_MAX_DIMENSION || source.height() > JPEG_MAX_DIMENSION)
        return Status::TooLarge;
    Encoder encoder(sink);
    const Status s = encoder.run(source);
    // A failing sink knows best why (a full disk, say).
    return firstFailure(sink.status(), s);
}

}  // namespace imaging::codecs::jpeg
