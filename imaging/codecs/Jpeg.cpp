#include "imaging/codecs/Jpeg.h"

#include "imaging/core/Exif.h"
#include "imaging/core/Workers.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// jpeglib.h first: it says (through jconfig.h) whether arithmetic coding is
// built in, which decides the messages jerror.h declares.
#include <jpeglib.h>
// The entropy coder's interface: the bands take their quantised blocks
// from libjpeg in its place.
#include <jpegint.h>

#include <jerror.h>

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
// decoder spin. libjpeg-turbo's own guard (TurboJPEG's scan limit) stops at
// 500; we read at most this many.
constexpr int kMaxScans = 256;
// And however few the scans, at most this many blocks' worth of scans per
// block of the picture: libjpeg's own progressive script walks a colour
// picture's blocks 5 to 6 times, and each walk of a large picture costs a
// tenth of a second or more. Scans past either limit are not read; the
// picture shows what the scans before them made.
constexpr std::uint64_t kMaxScanPasses = 24;
// The least data a block of a component costs: one Huffman code for its DC
// difference (arithmetic coding can do with less only for flat pictures).
constexpr std::uint64_t kBlocksPerByte = 8;
constexpr std::size_t kMaxIccBytes = 255 * 65519;
constexpr unsigned kExifMarker = JPEG_APP0 + 1;
constexpr unsigned kIccMarker = JPEG_APP0 + 2;
constexpr unsigned char kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
// Sample precision: with 8-bit samples a DC coefficient has up to 11 bits,
// an AC coefficient up to 10.
constexpr int kDcBits = 11;
constexpr int kAcBits = 10;

// Where the data ended, or first turned bad: what the decoder was reading.
struct Loss {
    Shortfall kind = Shortfall::None;
    bool inFirstDc = false;          // a scan bringing its components their first DC coefficients
    std::uint32_t components = 0;    // the scan's components, by index
    JDIMENSION iMcuRow = 0;          // the row of MCUs it was in
};

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    Status failure = Status::CorruptData;  // what error_exit reports
    bool sawEof = false;                    // the data ran out (libjpeg padded it)
    bool sinkFailed = false;
    Loss loss;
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

// The warnings that cost picture data. libjpeg recovers from each (zeros
// for what is missing, a resynchronisation), and what it makes of the
// rest is not the picture; every other warning (bytes before a marker, an
// odd progression, an unknown JFIF version) loses nothing.
Shortfall lossOf(int code, j_decompress_ptr cinfo)
{
    switch (code) {
    case JWRN_JPEG_EOF:
        return Shortfall::CutShort;
    case JWRN_HIT_MARKER:  // a marker inside a scan: the end of a file cut short, or damage
        return cinfo->unread_marker == JPEG_EOI ? Shortfall::CutShort : Shortfall::Damaged;
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
        return Shortfall::Damaged;
    default:
        return Shortfall::None;
    }
}

// The components of the scan being read. A file that ends inside a scan
// header warns after libjpeg has counted the scan's components but before
// it has named them all: then the loss is taken to reach every component.
std::uint32_t scanComponents(j_decompress_ptr cinfo)
{
    const std::uint32_t all = (std::uint32_t{1} << std::clamp(cinfo->num_components, 0, MAX_COMPONENTS)) - 1;
    std::uint32_t mask = 0;
    for (int i = 0; i < std::min(cinfo->comps_in_scan, MAX_COMPS_IN_SCAN); ++i) {
        const jpeg_component_info* component = cinfo->cur_comp_info[i];
        if (component == nullptr)
            return all;
        mask |= std::uint32_t{1} << component->component_index;
    }
    return mask;
}

void onEmitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0 || cinfo->is_decompressor == FALSE)
        return;  // trace messages
    ErrorManager& err = errorsOf(cinfo);
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JPEG_EOF)
        err.sawEof = true;
    const Shortfall kind = lossOf(code, dinfo);
    if (kind == Shortfall::None || err.loss.kind != Shortfall::None)
        return;
    err.loss.kind = kind;
    err.loss.inFirstDc = dinfo->Ss == 0 && dinfo->Ah == 0;
    err.loss.components = scanComponents(dinfo);
    err.loss.iMcuRow = dinfo->input_iMCU_row;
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
    // target must hear they are decoded.
    virtual std::uint8_t* row(int y) = 0;
    virtual int room(int y) const = 0;
    // Rows [0, rows) are decoded; a failure stops the decode. A later loss
    // may still take some back: the decode's outcome says.
    virtual Status decoded(int rows) = 0;
};

// The rows in the picture.
class PictureRows final : public RowTarget {
public:
    explicit PictureRows(PixelBuffer& pixels) : pixels_(pixels) {}
    std::uint8_t* row(int y) override { return pixels_.row(y); }
    int room(int y) const override { return pixels_.height() - y; }
    Status decoded(int) override { return Status::Ok; }

private:
    PixelBuffer& pixels_;
};

// The rows a band at a time, handed to a sink once the band is full or the
// picture ends.
class BandRows final : public RowTarget {
public:
    BandRows(PixelBuffer& band, int height, RowSink& sink) : band_(band), height_(height), sink_(sink) {}
    std::uint8_t* row(int y) override { return band_.row(y - top_); }
    int room(int y) const override { return top_ + band_.height() - y; }
    Status decoded(int rows) override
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

// How much of the picture the data gave.
struct Arrival {
    int rows = 0;  // output rows, from the top, that are the picture
    Completeness completeness;
};

class Decoder {
public:
    Decoder() { installErrors(err_); }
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
    // Decodes the rows that arrived into `target` (of the setup's size),
    // saying after each band how many are final; fails when not one
    // arrived.
    Status readRows(RowTarget& target, const DecodeSetup& setup, const RowsFinalFn& rowsFinal, Arrival& arrival);
    // The embedded ICC profile, empty when none (call after start).
    Status iccProfile(std::vector<std::uint8_t>& out);

private:
    void chooseScale(const DecodeRequest& request, int orientation);
    void convertCmykRow(const std::uint8_t* cmyk, std::uint8_t* rgb, bool inverted) const;
    // Whether every component has received its DC coefficients (at any
    // precision), judged from libjpeg's per-coefficient progression state.
    bool hasAllDcCoefficients() const;
    std::uint64_t blocksOf(std::uint32_t components) const;
    // Reads the scans of a multi-scan file into libjpeg's coefficients, up
    // to the limits (or only the DC ones, `dcOnly`).
    void consumeScans(bool dcOnly);
    // The picture's rows (output) that every component's data reached.
    int rowsArrived() const;
    double shareArrived(int rows) const;
    Status decodeRows(RowTarget& target, const DecodeSetup& setup, const RowsFinalFn& rowsFinal, int& rows);

    jpeg_decompress_struct cinfo_{};
    ErrorManager err_{};
    bool created_ = false;
    bool multiScan_ = false;
    bool stoppedEarly_ = false;         // scans were left unread
    std::uint32_t dcComponents_ = 0;    // components a DC scan has started for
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

std::uint64_t Decoder::blocksOf(std::uint32_t components) const
{
    std::uint64_t blocks = 0;
    for (int c = 0; c < cinfo_.num_components; ++c)
        if (components & (std::uint32_t{1} << c))
            blocks += std::uint64_t(cinfo_.comp_info[c].width_in_blocks) * cinfo_.comp_info[c].height_in_blocks;
    return blocks;
}

Status Decoder::start(Bytes data, const DecodeRequest& request, DecodeSetup& setup)
{
    if (setjmp(err_.jump))
        return err_.failure;
    cinfo_.err = &err_.pub;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    jpeg_save_markers(&cinfo_, kExifMarker, 0xFFFF);
    jpeg_save_markers(&cinfo_, kIccMarker, 0xFFFF);
    jpeg_mem_src(&cinfo_, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo_, TRUE);

    if (std::uint64_t(cinfo_.image_width) * cinfo_.image_height > kMaxPixels)
        return Status::OutOfMemory;
    // Every block of every component costs at least a bit.
    const std::uint32_t everyComponent = (std::uint32_t{1} << cinfo_.num_components) - 1;
    if (claimsBeyondData(blocksOf(everyComponent), data.size(), kBlocksPerByte))
        return Status::TruncatedData;
    multiScan_ = jpeg_has_multiple_scans(&cinfo_);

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

    // A file of several scans keeps every coefficient of the picture until
    // the last scan: that memory and the pixels share one limit.
    std::uint64_t coefficientBytes = 0;
    if (multiScan_)
        for (int c = 0; c < cinfo_.num_components; ++c) {
            const jpeg_component_info& comp = cinfo_.comp_info[c];
            // libjpeg keeps sampling factors as int, 1 to 4.
            const auto h = std::uint64_t(comp.h_samp_factor), v = std::uint64_t(comp.v_samp_factor);
            coefficientBytes += ceilDiv<std::uint64_t>(comp.width_in_blocks, h) * h *
                                ceilDiv<std::uint64_t>(comp.height_in_blocks, v) * v * DCTSIZE2 * sizeof(JCOEF);
        }
    const std::uint64_t pixelBytes =
        std::uint64_t(setup.outWidth) * std::uint64_t(setup.outHeight) * std::uint64_t(bytesPerPixel(setup.format));
    if (coefficientBytes + pixelBytes > kMaxPictureBytes)
        return Status::OutOfMemory;
    cinfo_.mem->max_memory_to_use = long(kMaxPictureBytes - pixelBytes);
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

void Decoder::consumeScans(bool dcOnly)
{
    const std::uint32_t everyComponent = (std::uint32_t{1} << cinfo_.num_components) - 1;
    const std::uint64_t passLimit = kMaxScanPasses * blocksOf(everyComponent);
    std::uint64_t walked = 0;
    // The first scan's header was read with the file's header.
    bool atScanStart = true;
    for (;;) {
        if (atScanStart) {
            walked += blocksOf(scanComponents(&cinfo_));
            if (cinfo_.input_scan_number > kMaxScans || walked > passLimit) {
                stoppedEarly_ = true;
                return;
            }
            if (cinfo_.Ss == 0)
                dcComponents_ |= scanComponents(&cinfo_);
        }
        if (jpeg_input_complete(&cinfo_) || (dcOnly && hasAllDcCoefficients()))
            return;
        const int result = jpeg_consume_input(&cinfo_);
        if (result == JPEG_SUSPENDED || result == JPEG_REACHED_EOI)
            return;
        atScanStart = result == JPEG_REACHED_SOS;
    }
}

int Decoder::rowsArrived() const
{
    const Loss& loss = err_.loss;
    JDIMENSION rows = cinfo_.total_iMCU_rows;
    for (int c = 0; c < cinfo_.num_components; ++c) {
        const std::uint32_t bit = std::uint32_t{1} << c;
        if (loss.kind != Shortfall::None && (!multiScan_ || (loss.inFirstDc && (loss.components & bit))))
            rows = std::min(rows, loss.iMcuRow);
        else if (multiScan_ && !(dcComponents_ & bit))
            rows = 0;  // no DC coefficients at all: every block of it is made up
    }
    const bool cut = rows < cinfo_.total_iMCU_rows && rows > 0;
    // Block smoothing guesses the coefficients a progressive file has not
    // sent from the blocks around, the missing ones below too: the row of
    // MCUs before a loss goes with it.
    if (cut && multiScan_)
        --rows;
    const std::uint64_t perRow = std::uint64_t(cinfo_.max_v_samp_factor) * std::uint64_t(cinfo_.min_DCT_scaled_size);
    std::uint64_t outputRows = std::min<std::uint64_t>(cinfo_.output_height, std::uint64_t(rows) * perRow);
    // Fancy upsampling of chroma halved in height draws each row of MCUs'
    // last row with the first chroma row of the next.
    if (cut && !multiScan_ && outputRows > 0 && cinfo_.do_fancy_upsampling && cinfo_.max_v_samp_factor == 2)
        --outputRows;
    return int(outputRows);
}

// The rows that arrived, and of a file of several scans the share of its
// coefficients' bits the scans read had brought, each component weighed by
// its blocks.
double Decoder::shareArrived(int rows) const
{
    const double rowShare = double(rows) / double(cinfo_.output_height);
    if (!multiScan_)
        return rowShare;
    const std::uint32_t everyComponent = (std::uint32_t{1} << cinfo_.num_components) - 1;
    const double blocks = double(blocksOf(everyComponent));
    double bits = 0;
    for (int c = 0; c < cinfo_.num_components; ++c) {
        const std::uint32_t bit = std::uint32_t{1} << c;
        double component = 0;
        for (int k = 0; k < DCTSIZE2; ++k) {
            const int full = k == 0 ? kDcBits : kAcBits;
            // A sequential file's scans bring every bit of their components.
            const int missing = cinfo_.coef_bits ? cinfo_.coef_bits[c][k] : (dcComponents_ & bit ? 0 : -1);
            if (missing >= 0)
                component += double(std::max(0, full - missing)) / full;
        }
        bits += component / DCTSIZE2 * double(blocksOf(bit)) / blocks;
    }
    return rowShare * bits;
}

Status Decoder::decodeRows(RowTarget& target, const DecodeSetup& setup, const RowsFinalFn& rowsFinal, int& rows)
{
    if (setjmp(err_.jump))
        return err_.failure;
    // A loss found later takes back the row of MCUs it is in and the one
    // before: rows are final only that far behind the decode.
    const int margin = cinfo_.max_v_samp_factor * cinfo_.min_DCT_scaled_size + 1;
    const auto tell = [&] {
        if (err_.loss.kind == Shortfall::None)
            rowsFinal(std::max(0, std::min(rows, int(cinfo_.output_scanline) - margin)));
    };
    // A file of one scan is decoded as its data comes, and so is the DC
    // scan a reduced decode of a progressive file stops at: what follows a
    // loss is made up and not worth decoding.
    const auto reached = [&](JDIMENSION y) {
        if (err_.loss.kind != Shortfall::None)
            rows = std::min(rows, rowsArrived());
        return y >= JDIMENSION(rows);
    };
    if (setup.cmyk) {
        while (!reached(cinfo_.output_scanline)) {
            JSAMPROW row = cmykRow_;
            const JDIMENSION y = cinfo_.output_scanline;
            if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1)
                return Status::CorruptData;
            convertCmykRow(cmykRow_, target.row(int(y)), setup.invertedCmyk);
            if (Status s = target.decoded(int(cinfo_.output_scanline)); s != Status::Ok)
                return s;
            tell();
        }
    } else {
        // Straight into the target, several rows a call (one iMCU row of
        // output where libjpeg can).
        JSAMPROW batch[kBatchRows];
        while (!reached(cinfo_.output_scanline)) {
            const JDIMENSION y = cinfo_.output_scanline;
            const int count = std::min({kBatchRows, int(cinfo_.output_height - y), target.room(int(y))});
            for (int i = 0; i < count; ++i)
                batch[i] = target.row(int(y) + i);
            if (jpeg_read_scanlines(&cinfo_, batch, JDIMENSION(count)) == 0)
                return Status::CorruptData;
            if (Status s = target.decoded(int(cinfo_.output_scanline)); s != Status::Ok)
                return s;
            tell();
        }
    }
    if (err_.loss.kind == Shortfall::None && !stoppedEarly_)
        rowsFinal(rows);
    return Status::Ok;
}

Status Decoder::readRows(RowTarget& target, const DecodeSetup& setup, const RowsFinalFn& rowsFinal, Arrival& arrival)
{
    if (setjmp(err_.jump))
        return err_.failure;
    // A file of several scans is read scan by scan into libjpeg's
    // coefficients, so that the scans can be counted and stopped, then
    // turned into rows once. At 1/8 scale every output pixel is a block's DC
    // coefficient alone, and a progressive file sends all DC coefficients
    // in its first scan(s): reading stops there.
    const bool dcOnly = cinfo_.progressive_mode && cinfo_.scale_num * 8 == cinfo_.scale_denom;
    cinfo_.buffered_image = multiScan_ ? TRUE : FALSE;
    jpeg_start_decompress(&cinfo_);
    if (multiScan_) {
        consumeScans(dcOnly);
        jpeg_start_output(&cinfo_, cinfo_.input_scan_number);
    }
    if (int(cinfo_.output_width) != setup.outWidth || int(cinfo_.output_height) != setup.outHeight)
        return Status::CorruptData;
    int rows = multiScan_ ? rowsArrived() : int(cinfo_.output_height);
    // decodeRows jumps to its own frame; no libjpeg call follows it here.
    if (Status s = decodeRows(target, setup, rowsFinal, rows); s != Status::Ok)
        return s;
    if (rows == 0)
        return err_.loss.kind == Shortfall::CutShort ? Status::TruncatedData : Status::CorruptData;
    // Not finishing: that only reads what follows the picture, and damage
    // there must not cost a picture that decoded completely.
    arrival.rows = rows;
    if (err_.loss.kind != Shortfall::None)
        arrival.completeness = {err_.loss.kind, shareArrived(rows)};
    else if (stoppedEarly_)
        arrival.completeness = {Shortfall::Damaged, shareArrived(rows)};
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

// What every encode of ours writes with: a JFIF file at our quality, 4:2:0
// for colour, the exact integer DCT.
void setEncodeParameters(jpeg_compress_struct& cinfo, PixelFormat format, int width, int height)
{
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    const bool gray = format == PixelFormat::Gray8;
    cinfo.input_components = gray ? 1 : 3;
    cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);  // JFIF header, 4:2:0
    jpeg_set_quality(&cinfo, kEncodeQuality, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
}

// Hands `cinfo` its rows, which are the source's from `firstRow` on, a band
// at a time (an MCU row of 4:2:0) once the source has them; `flatRow`, one
// RGB row, when the source has alpha. Errors jump as libjpeg's do; a source
// that stops is a status.
Status writeRows(jpeg_compress_struct& cinfo, const EncodeSource& source, int firstRow, std::uint8_t* flatRow)
{
    const PixelView& px = source.pixels();
    constexpr int kBatch = 16;
    JSAMPROW rows[kBatch];
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = firstRow + int(cinfo.next_scanline);
        const int count = int(std::min<JDIMENSION>(kBatch, cinfo.image_height - cinfo.next_scanline));
        if (Status s = source.rowsReady(y + count); s != Status::Ok)
            return s;
        if (flatRow) {
            flattenRow(px.row(y), flatRow, px.width());
            rows[0] = flatRow;
            jpeg_write_scanlines(&cinfo, rows, 1);
            continue;
        }
        for (int i = 0; i < count; ++i)
            rows[i] = const_cast<std::uint8_t*>(px.row(y + i));
        jpeg_write_scanlines(&cinfo, rows, JDIMENSION(count));
    }
    return Status::Ok;
}

// Where an encode writes its compressed bytes: a sink, through a buffer.
class Destination {
public:
    Destination(ByteSink& sink, ErrorManager& err)
    {
        dest_.pub.init_destination = onInitDestination;
        dest_.pub.empty_output_buffer = onEmptyOutputBuffer;
        dest_.pub.term_destination = onTermDestination;
        dest_.sink = &sink;
        dest_.err = &err;
    }
    ~Destination() { std::free(dest_.buffer); }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    // Before the compressor starts; false when out of memory.
    bool attach(jpeg_compress_struct& cinfo)
    {
        dest_.buffer = static_cast<JOCTET*>(std::malloc(kSinkBufferBytes));
        cinfo.dest = &dest_.pub;
        return dest_.buffer != nullptr;
    }

private:
    SinkDestination dest_{};
};

// A libjpeg compressor writing into a sink, destroyed with its owner.
class Compressor {
public:
    explicit Compressor(ByteSink& sink) : dest_(sink, err_) { installErrors(err_); }
    ~Compressor()
    {
        if (created_)
            jpeg_destroy_compress(&cinfo_);
        std::free(flatRow_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

protected:
    // The compressor, set up for `rows` rows of `px` (and a row that alpha
    // is flattened into, for pixels that have it). Within the caller's
    // setjmp scope; false when out of memory.
    bool create(const PixelView& px, int rows)
    {
        if (px.format() == PixelFormat::Rgba32) {
            flatRow_ = static_cast<std::uint8_t*>(std::malloc(std::size_t(px.width()) * 3));
            if (!flatRow_)
                return false;
        }
        cinfo_.err = &err_.pub;
        jpeg_create_compress(&cinfo_);
        created_ = true;
        if (!dest_.attach(cinfo_))
            return false;
        setEncodeParameters(cinfo_, px.format(), px.width(), rows);
        return true;
    }

    jpeg_compress_struct cinfo_{};
    ErrorManager err_{};
    std::uint8_t* flatRow_ = nullptr;

private:
    Destination dest_;
    bool created_ = false;
};

// The whole picture in one pass.
class Encoder : public Compressor {
public:
    explicit Encoder(ByteSink& sink) : Compressor(sink) {}

    Status run(const EncodeSource& source);
};

Status Encoder::run(const EncodeSource& source)
{
    const std::vector<std::uint8_t>& iccProfile = source.iccProfile();
    if (setjmp(err_.jump))
        return err_.failure;
    if (!create(source.pixels(), source.height()))
        return Status::OutOfMemory;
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
    if (Status s = writeRows(cinfo_, source, 0, flatRow_); s != Status::Ok)
        return s;
    jpeg_finish_compress(&cinfo_);
    return Status::Ok;
}

// ------------------------------------------------------ encoding in bands

// A picture of more than one band is encoded on all cores. libjpeg turns
// each band of whole MCU rows into quantised blocks, which are kept as the
// Huffman symbols they take, with their extra bits, and counted; the
// counts of all bands make one pair of tables for the picture, as a single
// optimising pass would; then each band's symbols are coded with those
// tables, and the bands are joined, a restart marker between each two,
// into one baseline file. The blocks are those of a single pass, so are
// the pixels; the markers cost a few bytes a band. The bands depend on the
// picture's size alone: any number of threads writes the same file.
constexpr std::uint64_t kBandPixels = std::uint64_t{1} << 19;
constexpr unsigned kMaxRestartInterval = 65535;  // DRI holds 16 bits
constexpr int kCoefficients = DCTSIZE2;
constexpr int kSymbols = 256;
constexpr int kMaxCodeLength = 16;
constexpr int kTables = 2;  // luma and chroma, as jpeg_set_defaults assigns them
constexpr std::uint8_t kAcEndOfBlock = 0x00;
constexpr std::uint8_t kAcZeroRun = 0xF0;  // sixteen zeros
constexpr int kLongestRun = 15;
constexpr int kRestartMarkers = 8;  // RST0..RST7 in turn
// Marker codes, after their 0xFF.
constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8, kEndOfImage = 0xD9, kFirstRestart = 0xD0;
constexpr std::uint8_t kApp0 = 0xE0, kApp2 = 0xE2, kQuantTables = 0xDB, kBaselineFrame = 0xC0,
                       kHuffmanTables = 0xC4, kRestartInterval = 0xDD, kStartOfScan = 0xDA;
// JFIF 1.01, no units, square pixels, no thumbnail: what libjpeg writes.
constexpr std::uint8_t kJfifBody[] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
constexpr char kIccName[] = "ICC_PROFILE";  // with its NUL
constexpr std::size_t kIccChunkBytes = 65519;  // a marker's 65533 bytes less name, number and count

// Where a coefficient of the zigzag order stands in a block.
constexpr int kNaturalOrder[kCoefficients] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

struct BandLayout {
    int bandRows = 0;
    int bands = 0;
    unsigned restartInterval = 0;  // MCUs in a band
};

BandLayout bandLayout(PixelFormat format, int width, int height)
{
    // A grey picture's MCU is one block; a 4:2:0 one is 16 pixels a side.
    const int mcuSide = format == PixelFormat::Gray8 ? DCTSIZE : 2 * DCTSIZE;
    const std::uint64_t mcusPerRow = ceilDiv<std::uint64_t>(std::uint64_t(width), std::uint64_t(mcuSide));
    const std::uint64_t wanted = ceilDiv<std::uint64_t>(
        ceilDiv<std::uint64_t>(kBandPixels, std::uint64_t(width)), std::uint64_t(mcuSide));
    const std::uint64_t mcuRows = std::clamp<std::uint64_t>(wanted, 1, kMaxRestartInterval / mcusPerRow);
    BandLayout layout;
    layout.bandRows = int(mcuRows) * mcuSide;
    layout.bands = ceilDiv(height, layout.bandRows);
    layout.restartInterval = unsigned(mcuRows * mcusPerRow);
    return layout;
}

// How often each symbol is coded, per table.
struct SymbolCounts {
    std::uint64_t dc[kTables][kSymbols] = {};
    std::uint64_t ac[kTables][kSymbols] = {};

    void add(const SymbolCounts& other)
    {
        for (int t = 0; t < kTables; ++t)
            for (int i = 0; i < kSymbols; ++i) {
                dc[t][i] += other.dc[t][i];
                ac[t][i] += other.ac[t][i];
            }
    }
};

// One coded symbol: its extra bits (as many as its size says), the symbol,
// its table and whether it is a DC one.
using Token = std::uint32_t;
constexpr int kTokenSymbolShift = 16;
constexpr int kTokenTableShift = 24;
constexpr Token kTokenDc = Token{1} << 25;

// A photo at our quality codes about ten symbols a block.
constexpr std::size_t kTokensPerBlockReserved = 16;

// A band's symbols in coding order, and how often each occurs.
struct BandSymbols {
    std::vector<Token> tokens;
    SymbolCounts counts;
    bool outOfMemory = false;
};

// A value's size category and the bits that follow its symbol: the value
// itself when positive, its ones' complement when negative. A size is at
// most 16; std::bit_width gives it in the argument's unsigned type here
// (as int only from C++23).
int magnitudeBits(int value) { return static_cast<int>(std::bit_width(unsigned(value < 0 ? -value : value))); }
Token extraBits(int value, int size) { return Token(value < 0 ? value - 1 : value) & ((Token{1} << size) - 1); }

// The symbols of a block after a block of DC `previousDc`, as a sequential
// Huffman coder codes them.
void addBlock(const JCOEF* block, int previousDc, int table, BandSymbols& out)
{
    const Token tableBits = Token(table) << kTokenTableShift;
    const int dc = block[0] - previousDc;
    const int dcSize = magnitudeBits(dc);
    ++out.counts.dc[table][dcSize];
    out.tokens.push_back(kTokenDc | tableBits | Token(dcSize) << kTokenSymbolShift | extraBits(dc, dcSize));
    // The nonzero AC coefficients as bits in zigzag order, found without a
    // branch: most of a photo's are zero.
    std::uint64_t nonzero = 0;
    for (int k = 1; k < kCoefficients; ++k)
        nonzero |= std::uint64_t(block[kNaturalOrder[k]] != 0) << k;
    int last = 0;  // zigzag position of the previous nonzero coefficient
    while (nonzero) {
        const int k = std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        int run = k - last - 1;
        for (; run > kLongestRun; run -= kLongestRun + 1) {
            ++out.counts.ac[table][kAcZeroRun];
            out.tokens.push_back(tableBits | Token(kAcZeroRun) << kTokenSymbolShift);
        }
        const int value = block[kNaturalOrder[k]];
        const int size = magnitudeBits(value);
        const int symbol = run << 4 | size;
        ++out.counts.ac[table][symbol];
        out.tokens.push_back(tableBits | Token(symbol) << kTokenSymbolShift | extraBits(value, size));
        last = k;
    }
    if (last < kCoefficients - 1) {
        ++out.counts.ac[table][kAcEndOfBlock];
        out.tokens.push_back(tableBits | Token(kAcEndOfBlock) << kTokenSymbolShift);
    }
}

// libjpeg's entropy coder replaced by one that keeps the symbols: each
// MCU's blocks arrive quantised, in coding order, padding blocks at the
// picture's edges included.
struct SymbolCollector {
    jpeg_entropy_encoder pub;  // first: libjpeg calls through it
    BandSymbols* out;
    int previousDc[MAX_COMPS_IN_SCAN];
};

void onStartPass(j_compress_ptr, boolean) {}
void onFinishPass(j_compress_ptr) {}

boolean onEncodeMcu(j_compress_ptr cinfo, JBLOCKROW* blocks)
{
    auto* collector = reinterpret_cast<SymbolCollector*>(cinfo->entropy);
    BandSymbols& out = *collector->out;
    if (out.outOfMemory)
        return TRUE;
    try {
        for (int b = 0; b < cinfo->blocks_in_MCU; ++b) {
            const int ci = cinfo->MCU_membership[b];
            const JCOEF* block = blocks[b][0];
            addBlock(block, collector->previousDc[ci], cinfo->cur_comp_info[ci]->dc_tbl_no, out);
            collector->previousDc[ci] = block[0];
        }
    } catch (const std::bad_alloc&) {
        out.outOfMemory = true;  // reported once libjpeg is done
    }
    return TRUE;
}

// What the header says of the frame, read off the settings every band is
// encoded with.
struct FrameInfo {
    int components = 0;
    int id[MAX_COMPS_IN_SCAN] = {};
    int sampling[MAX_COMPS_IN_SCAN] = {};  // h << 4 | v
    int quantTable[MAX_COMPS_IN_SCAN] = {};
    int huffmanTable[MAX_COMPS_IN_SCAN] = {};
    std::uint8_t quant[kTables][kCoefficients] = {};  // zigzag order
};

// One band through libjpeg's colour conversion, downsampling and DCT, its
// blocks collected as symbols.
class BandEncoder : public Compressor {
public:
    BandEncoder() : Compressor(headers_) {}

    Status run(const EncodeSource& source, int firstRow, int rows, BandSymbols& out, FrameInfo* frame);

private:
    MemorySink headers_;  // what libjpeg writes around the symbols: not used
    SymbolCollector collector_{};
};

Status BandEncoder::run(const EncodeSource& source, int firstRow, int rows, BandSymbols& out, FrameInfo* frame)
{
    const PixelView& px = source.pixels();
    if (setjmp(err_.jump))
        return err_.failure;
    if (!create(px, rows))
        return Status::OutOfMemory;
    if (frame) {
        frame->components = cinfo_.num_components;
        for (int ci = 0; ci < cinfo_.num_components; ++ci) {
            const jpeg_component_info& c = cinfo_.comp_info[ci];
            frame->id[ci] = c.component_id;
            frame->sampling[ci] = c.h_samp_factor << 4 | c.v_samp_factor;
            frame->quantTable[ci] = c.quant_tbl_no;
            frame->huffmanTable[ci] = c.dc_tbl_no;
        }
        for (int t = 0; t < kTables; ++t)
            if (const JQUANT_TBL* q = cinfo_.quant_tbl_ptrs[t])
                for (int k = 0; k < kCoefficients; ++k)
                    frame->quant[t][k] = std::uint8_t(q->quantval[kNaturalOrder[k]]);  // baseline: 8 bits
    }
    jpeg_start_compress(&cinfo_, TRUE);
    // Room for a photo's symbols at once: growing by copies would cost
    // more than the coding. Pages not written are never touched.
    const std::size_t blocks = std::size_t(cinfo_.total_iMCU_rows) *
                               std::size_t(ceilDiv(px.width(), cinfo_.max_h_samp_factor * DCTSIZE)) *
                               std::size_t(cinfo_.blocks_in_MCU);
    try {
        out.tokens.reserve(blocks * kTokensPerBlockReserved);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    collector_.pub.start_pass = onStartPass;
    collector_.pub.encode_mcu = onEncodeMcu;
    collector_.pub.finish_pass = onFinishPass;
    collector_.out = &out;
    cinfo_.entropy = &collector_.pub;
    if (Status s = writeRows(cinfo_, source, firstRow, flatRow_); s != Status::Ok)
        return s;
    jpeg_finish_compress(&cinfo_);
    return out.outOfMemory ? Status::OutOfMemory : Status::Ok;
}

struct HuffmanTable {
    std::uint8_t bits[kMaxCodeLength + 1] = {};  // codes of each length, [0] unused
    std::uint8_t values[kSymbols] = {};
    int count = 0;  // of values
};

// The code lengths JPEG's own construction gives (its Annex K.2 and K.3):
// a Huffman tree over the symbols that occur and one reserved symbol, so
// that no code is all ones; lengths past 16 folded back; the reserved
// code dropped.
HuffmanTable optimalTable(const std::uint64_t (&counts)[kSymbols])
{
    constexpr int kWithReserved = kSymbols + 1;
    std::uint64_t freq[kWithReserved];
    std::copy(std::begin(counts), std::end(counts), freq);
    freq[kSymbols] = 1;
    int codeSize[kWithReserved] = {};
    int others[kWithReserved];
    std::fill(std::begin(others), std::end(others), -1);
    auto smallest = [&](int except) {
        int found = -1;
        std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
        // Ties go to the larger symbol, as in the standard's procedure.
        for (int i = 0; i < kWithReserved; ++i)
            if (freq[i] && freq[i] <= least && i != except) {
                least = freq[i];
                found = i;
            }
        return found;
    };
    for (;;) {
        int c1 = smallest(-1);
        int c2 = smallest(c1);
        if (c2 < 0)
            break;
        freq[c1] += freq[c2];
        freq[c2] = 0;
        for (++codeSize[c1]; others[c1] >= 0; ++codeSize[c1])
            c1 = others[c1];
        others[c1] = c2;
        for (++codeSize[c2]; others[c2] >= 0; ++codeSize[c2])
            c2 = others[c2];
    }
    int lengths[kWithReserved + 1] = {};
    for (int i = 0; i < kWithReserved; ++i)
        ++lengths[codeSize[i]];
    lengths[0] = 0;
    for (int i = kWithReserved; i > kMaxCodeLength; --i)
        while (lengths[i] > 0) {
            int j = i - 2;
            while (lengths[j] == 0)
                --j;
            lengths[i] -= 2;
            ++lengths[i - 1];
            lengths[j + 1] += 2;
            --lengths[j];
        }
    int longest = kMaxCodeLength;
    while (lengths[longest] == 0)
        --longest;
    --lengths[longest];  // the reserved code, always among the longest
    HuffmanTable table;
    for (int i = 1; i <= kMaxCodeLength; ++i)
        table.bits[i] = std::uint8_t(lengths[i]);
    for (int size = 1; size <= kWithReserved; ++size)
        for (int symbol = 0; symbol < kSymbols; ++symbol)
            if (codeSize[symbol] == size)
                table.values[table.count++] = std::uint8_t(symbol);
    return table;
}

// Each symbol's code, from a table's code lengths: canonical, shortest
// first, as the decoder rebuilds them.
struct HuffmanCodes {
    std::uint16_t code[kSymbols] = {};
    std::uint8_t length[kSymbols] = {};

    explicit HuffmanCodes(const HuffmanTable& table)
    {
        unsigned next = 0;
        int at = 0;
        for (int size = 1; size <= kMaxCodeLength; ++size, next <<= 1)
            for (int n = 0; n < table.bits[size]; ++n, ++next) {
                const std::uint8_t symbol = table.values[at++];
                code[symbol] = std::uint16_t(next);
                length[symbol] = std::uint8_t(size);
            }
    }
};

struct PictureTables {
    HuffmanTable dc[kTables];
    HuffmanTable ac[kTables];
    bool used[kTables] = {};
};

PictureTables tablesFor(const SymbolCounts& counts)
{
    PictureTables tables;
    for (int t = 0; t < kTables; ++t) {
        tables.used[t] = std::any_of(std::begin(counts.dc[t]), std::end(counts.dc[t]), [](auto n) { return n > 0; });
        if (!tables.used[t])
            continue;
        tables.dc[t] = optimalTable(counts.dc[t]);
        tables.ac[t] = optimalTable(counts.ac[t]);
    }
    return tables;
}

// A band's entropy-coded bytes, in a buffer kept from band to band.
struct CodedBand {
    std::unique_ptr<std::uint8_t[]> data;  // not zeroed: only what is coded is read
    std::size_t capacity = 0;
    std::size_t size = 0;
};

// Whether any byte of `word` is 0xFF, which must be followed by a zero.
bool hasMarkerByte(std::uint32_t word)
{
    const std::uint32_t inverted = ~word;
    return ((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0;
}

// A band's symbols coded with the picture's tables: codes most significant
// bit first, a zero byte after every 0xFF so that no marker appears, the
// last byte filled with ones. Throws bad_alloc.
void codeBand(const BandSymbols& band, const HuffmanCodes* const (&dc)[kTables],
              const HuffmanCodes* const (&ac)[kTables], CodedBand& out)
{
    // A symbol takes at most 16 bits of code and 11 of extra bits, and
    // stuffing at most doubles a byte: eight bytes a symbol always do.
    constexpr std::size_t kMostBytesPerToken = 8;
    const std::size_t most = band.tokens.size() * kMostBytesPerToken + kMostBytesPerToken;
    if (out.capacity < most) {
        out.data.reset(new std::uint8_t[most]);
        out.capacity = most;
    }
    std::uint8_t* at = out.data.get();
    auto putByte = [&at](std::uint8_t byte) {
        *at++ = byte;
        if (byte == kMarker)
            *at++ = 0;
    };
    std::uint64_t buffer = 0;  // the low `count` bits are not written yet
    int count = 0;
    for (const Token token : band.tokens) {
        const int table = int(token >> kTokenTableShift & 1);
        const int symbol = int(token >> kTokenSymbolShift & 0xFF);
        const bool isDc = token & kTokenDc;
        const HuffmanCodes& codes = isDc ? *dc[table] : *ac[table];
        const int size = isDc ? symbol : symbol & 0xF;
        const int length = codes.length[symbol] + size;
        buffer = buffer << length | std::uint64_t(codes.code[symbol]) << size | (token & ((Token{1} << size) - 1));
        count += length;
        if (count < 32)
            continue;
        count -= 32;
        const std::uint32_t word = std::uint32_t(buffer >> count);
        if (hasMarkerByte(word)) {
            for (int shift = 24; shift >= 0; shift -= 8)
                putByte(std::uint8_t(word >> shift));
        } else {
            at[0] = std::uint8_t(word >> 24);
            at[1] = std::uint8_t(word >> 16);
            at[2] = std::uint8_t(word >> 8);
            at[3] = std::uint8_t(word);
            at += 4;
        }
    }
    const int padding = (8 - count % 8) % 8;
    buffer = buffer << padding | ((std::uint64_t{1} << padding) - 1);
    for (count += padding; count > 0; count -= 8)
        putByte(std::uint8_t(buffer >> (count - 8)));
    out.size = std::size_t(at - out.data.get());
}

void putMarker(std::vector<std::uint8_t>& out, std::uint8_t marker, std::size_t length)
{
    const std::uint8_t bytes[4] = {kMarker, marker, std::uint8_t(length >> 8), std::uint8_t(length)};
    out.insert(out.end(), bytes, bytes + 4);
}

// Everything before the first band's scan data: what libjpeg would write
// for these settings and tables, with a restart interval. Throws bad_alloc.
void writeHeader(const FrameInfo& frame, const PictureTables& tables, const BandLayout& layout, int width,
                 int height, const std::vector<std::uint8_t>& iccProfile, std::vector<std::uint8_t>& out)
{
    out.push_back(kMarker);
    out.push_back(kStartOfImage);
    putMarker(out, kApp0, 2 + sizeof kJfifBody);
    out.insert(out.end(), std::begin(kJfifBody), std::end(kJfifBody));
    // The APP2 chunk counter is one byte: a profile beyond 255 chunks cannot
    // be stored, and a wrapped counter would corrupt it for every reader.
    if (!iccProfile.empty() && iccProfile.size() <= kMaxIccBytes) {
        const std::size_t chunks = ceilDiv(iccProfile.size(), kIccChunkBytes);
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::size_t from = i * kIccChunkBytes, size = std::min(kIccChunkBytes, iccProfile.size() - from);
            putMarker(out, kApp2, 2 + sizeof kIccName + 2 + size);
            out.insert(out.end(), std::begin(kIccName), std::end(kIccName));
            out.push_back(std::uint8_t(i + 1));
            out.push_back(std::uint8_t(chunks));
            out.insert(out.end(), iccProfile.begin() + std::ptrdiff_t(from),
                       iccProfile.begin() + std::ptrdiff_t(from + size));
        }
    }
    const int quantTables = frame.components > 1 ? kTables : 1;
    for (int t = 0; t < quantTables; ++t) {
        putMarker(out, kQuantTables, 2 + 1 + kCoefficients);
        out.push_back(std::uint8_t(t));  // 8-bit values
        out.insert(out.end(), std::begin(frame.quant[t]), std::end(frame.quant[t]));
    }
    putMarker(out, kBaselineFrame, 2 + 6 + 3 * std::size_t(frame.components));
    const std::uint8_t size[6] = {8,
                                  std::uint8_t(height >> 8),
                                  std::uint8_t(height),
                                  std::uint8_t(width >> 8),
                                  std::uint8_t(width),
                                  std::uint8_t(frame.components)};
    out.insert(out.end(), size, size + 6);
    for (int ci = 0; ci < frame.components; ++ci) {
        out.push_back(std::uint8_t(frame.id[ci]));
        out.push_back(std::uint8_t(frame.sampling[ci]));
        out.push_back(std::uint8_t(frame.quantTable[ci]));
    }
    constexpr std::uint8_t kDcClass = 0x00, kAcClass = 0x10;
    for (int t = 0; t < kTables; ++t) {
        if (!tables.used[t])
            continue;
        for (const auto& [table, tableClass] : {std::pair{&tables.dc[t], kDcClass}, std::pair{&tables.ac[t], kAcClass}}) {
            putMarker(out, kHuffmanTables, 2 + 1 + kMaxCodeLength + std::size_t(table->count));
            out.push_back(std::uint8_t(tableClass | t));
            out.insert(out.end(), table->bits + 1, table->bits + 1 + kMaxCodeLength);
            out.insert(out.end(), table->values, table->values + table->count);
        }
    }
    putMarker(out, kRestartInterval, 4);
    out.push_back(std::uint8_t(layout.restartInterval >> 8));
    out.push_back(std::uint8_t(layout.restartInterval));
    putMarker(out, kStartOfScan, 2 + 1 + 2 * std::size_t(frame.components) + 3);
    out.push_back(std::uint8_t(frame.components));
    for (int ci = 0; ci < frame.components; ++ci) {
        out.push_back(std::uint8_t(frame.id[ci]));
        out.push_back(std::uint8_t(frame.huffmanTable[ci] << 4 | frame.huffmanTable[ci]));
    }
    const std::uint8_t spectrum[3] = {0, kCoefficients - 1, 0};  // all coefficients, full precision
    out.insert(out.end(), spectrum, spectrum + 3);
}

Status encodeInBands(const EncodeSource& source, const BandLayout& layout, unsigned threads, ByteSink& sink)
{
    const int height = source.height();
    std::vector<BandSymbols> bands;
    try {
        bands.resize(std::size_t(layout.bands));
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    FrameInfo frame;
    FailureSlot failure;
    forEachJob(bands.size(), threads, [&](unsigned, std::size_t b) {
        if (failure.failed())
            return;
        const int first = int(b) * layout.bandRows;
        BandEncoder encoder;
        const Status s = encoder.run(source, first, std::min(layout.bandRows, height - first), bands[b],
                                     b == 0 ? &frame : nullptr);
        if (s != Status::Ok)
            failure.fail(s);
    });
    if (failure.failed())
        return failure.status();
    SymbolCounts total;
    for (const BandSymbols& band : bands)
        total.add(band.counts);
    const PictureTables tables = tablesFor(total);
    const HuffmanCodes* dc[kTables] = {};
    const HuffmanCodes* ac[kTables] = {};
    std::vector<HuffmanCodes> codes;
    std::vector<std::uint8_t> header;
    OrderedChunks chunks;
    chunks.count = bands.size();
    chunks.helpers = threads > 1 ? threads - 1 : 0;
    chunks.window = std::max<std::size_t>(1, std::size_t(threads) * 2);
    std::vector<CodedBand> slots;
    try {
        codes.reserve(2 * kTables);
        for (int t = 0; t < kTables; ++t) {
            if (!tables.used[t])
                continue;
            dc[t] = &codes.emplace_back(tables.dc[t]);
            ac[t] = &codes.emplace_back(tables.ac[t]);
        }
        writeHeader(frame, tables, layout, source.width(), height, source.iccProfile(), header);
        slots.resize(chunks.window);
    } catch (const std::bad_alloc&) {
        return Status::OutOfMemory;
    }
    if (!sink.write(header.data(), header.size()))
        return sink.status();
    auto compress = [&](unsigned, std::size_t b, std::size_t slot) {
        try {
            codeBand(bands[b], dc, ac, slots[slot]);
        } catch (const std::bad_alloc&) {
            return Status::OutOfMemory;
        }
        bands[b] = BandSymbols();  // coded: its symbols are done with
        return Status::Ok;
    };
    auto write = [&](std::size_t b, std::size_t slot) {
        if (b > 0) {
            const std::uint8_t restart[2] = {kMarker, std::uint8_t(kFirstRestart + (b - 1) % kRestartMarkers)};
            if (!sink.write(restart, sizeof restart))
                return sink.status();
        }
        if (!sink.write(slots[slot].data.get(), slots[slot].size))
            return sink.status();
        return Status::Ok;
    };
    if (Status s = compressInOrder(chunks, compress, write); s != Status::Ok)
        return s;
    const std::uint8_t end[2] = {kMarker, kEndOfImage};
    if (!sink.write(end, sizeof end))
        return sink.status();
    return Status::Ok;
}

}  // namespace

bool sniff(Bytes head)
{
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

namespace {

// What every decode checks first: that there are bytes, and a JPEG's.
Status startOfImage(Bytes data)
{
    if (data.empty())
        return Status::TruncatedData;
    return sniff(data.first(std::min<std::size_t>(data.size(), 3))) ? Status::Ok : Status::UnknownImageFormat;
}

}  // namespace

Status decode(Bytes data, const DecodeRequest& request, Picture& out)
{
    if (Status s = startOfImage(data); s != Status::Ok)
        return s;
    Picture picture;
    DecodeSetup setup;
    Arrival arrival;
    {
        Decoder decoder;
        if (Status s = decoder.start(data, request, setup); s != Status::Ok)
            return s;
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
        PictureRows rows(picture.pixels);
        if (Status s = decoder.readRows(rows, setup, rowsFinal, arrival); s != Status::Ok)
            return s;
    }
    // With libjpeg's memory given back: the rows that never arrived become
    // transparent (white in a JPEG written from this).
    if (!arrival.completeness.complete()) {
        if (arrival.rows < setup.outHeight) {
            if (Status s = markRowsMissing(picture, arrival.rows, setup.outHeight - arrival.rows,
                                           arrival.completeness.shortfall, arrival.completeness.arrived);
                s != Status::Ok)
                return s;
        } else {
            picture.completeness = arrival.completeness;
        }
    }
    if (Status s = applyOrientation(picture.pixels, setup.orientation); s != Status::Ok)
        return s;
    out = std::move(picture);
    return Status::Ok;
}

Status decodeRows(Bytes data, RowSink& sink)
{
    if (Status s = startOfImage(data); s != Status::Ok)
        return s;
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
    Arrival arrival;
    if (Status s = decoder.readRows(rows, setup, [](int) {}, arrival); s != Status::Ok)
        return s;
    if (arrival.completeness.complete())
        return Status::Ok;
    return arrival.completeness.shortfall == Shortfall::CutShort ? Status::TruncatedData : Status::CorruptData;
}

Status detail::encode(const EncodeSource& source, ByteSink& sink, unsigned threads)
{
    if (source.empty())
        return Status::EmptyObject;
    // libjpeg's limit, a little below what the frame header's 16 bits hold.
    if (source.width() > JPEG_MAX_DIMENSION || source.height() > JPEG_MAX_DIMENSION)
        return Status::TooLarge;
    // A failing sink knows best why (a full disk, say).
    const BandLayout layout = bandLayout(source.pixels().format(), source.width(), source.height());
    if (layout.bands > 1)
        return firstFailure(sink.status(), encodeInBands(source, layout, threads, sink));
    Encoder encoder(sink);
    const Status s = encoder.run(source);
    return firstFailure(sink.status(), s);
}

// Threads the bands are coded on at most. Each holds a compressor and its
// band's symbols growing in its own heap (about 1.4 MB for a 5120-wide
// photo), and the JPEG is the quickest of the five rows: beyond this many
// it finished no sooner beside the others and only raised the peak.
constexpr unsigned kMostBandThreads = 8;

Status encode(const EncodeSource& source, ByteSink& sink)
{
    return detail::encode(source, sink, std::min(workerThreads(), kMostBandThreads));
}

}  // namespace imaging::codecs::jpeg
