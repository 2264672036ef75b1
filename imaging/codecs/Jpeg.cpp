#include "imaging/codecs/Jpeg.h"

#include "imaging/core/Exif.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// jpeglib.h first: it says (through jconfig.h) whether arithmetic coding is
// built in, which decides the messages jerror.h declares.
#include <jpeglib.h>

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

std::uint32_t scanComponents(j_decompress_ptr cinfo)
{
    std::uint32_t mask = 0;
    for (int i = 0; i < cinfo->comps_in_scan; ++i)
        mask |= std::uint32_t{1} << cinfo->cur_comp_info[i]->component_index;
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
            coefficientBytes += ceilDiv<std::uint64_t>(comp.width_in_blocks, comp.h_samp_factor) *
                                std::uint64_t(comp.h_samp_factor) *
                                ceilDiv<std::uint64_t>(comp.height_in_blocks, comp.v_samp_factor) *
                                std::uint64_t(comp.v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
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
