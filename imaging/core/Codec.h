#pragma once

// What every codec provides: the signatures of its sniff, decode, encode and
// draw functions and the request a decode works to.

#include "imaging/core/ByteOrder.h"
#include "imaging/core/Pixels.h"
#include "imaging/core/RowSink.h"
#include "imaging/core/RowStream.h"
#include "imaging/core/Sinks.h"
#include "imaging/core/Status.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class QPainter;
class QRectF;

namespace imaging {

// What a caller will do with the decoded pixels. A decoder may use the target
// size to decode less (JPEG DCT scaling, skipping rows) but must then still
// return at least targetWidth x targetHeight pixels, or the full picture when
// that is smaller. Zero means full resolution. The size is in the picture's
// displayed orientation.
//
// With a stream, whoever reads it takes the rows as they become final: a
// decoder that writes its picture's rows once, from the top down, into the
// memory it returns them in, says so after each band (rowsFinal). One that
// writes them in passes, reorients, converts or finishes the picture in
// some other way afterwards says nothing, and its picture is handed over
// whole when the decode ends.
struct DecodeRequest {
    int targetWidth = 0;
    int targetHeight = 0;
    RowStream* stream = nullptr;
    bool reduced() const { return targetWidth > 0 && targetHeight > 0; }
    // Rows [0, rows) of `picture` are final (see above).
    void rowsFinal(const Picture& picture, int rows) const
    {
        if (stream)
            stream->publish(picture, rows);
    }
};

// A decoder's row loop says through this how many rows are final.
using RowsFinalFn = std::function<void(int rows)>;

// What an encoder chose in writing a file that the file's own headers do
// not tell.
struct WrittenWith {
    // A palette format (GIF): whether the picture's own colours were kept
    // exactly or a palette was learnt and the pixels error-diffused onto it.
    enum class Colours : std::uint8_t { NotSaid, Kept, Dithered };
    Colours colours = Colours::NotSaid;

    // PNG: how the deflate writer searched for repeats, each way with the
    // amount of image data (its filtered bytes) it compressed; none said
    // when every amount is 0. The ways are the writer's own, in its order:
    // for photos, for small photos, for graphics.
    struct MatchSearch {
        int minMatch = 0;    // the shortest repeat taken, in bytes
        int chainDepth = 0;  // earlier places tried for each, at most
        bool lazy = false;   // whether a repeat waits a byte for a longer one
        std::uint64_t bytes = 0;
        friend bool operator==(const MatchSearch&, const MatchSearch&) = default;
    };
    enum Search : std::size_t { kPhotoSearch, kSmallPhotoSearch, kGraphicsSearch, kSearches };
    std::array<MatchSearch, kSearches> searches{};

    friend bool operator==(const WrittenWith&, const WrittenWith&) = default;
};

// What an encoder says of the file it has just written: what it chose, and,
// where it holds them anyway, the very pixels every decoder of the file
// will make, so that the file's cell needs no decode. Filled in only when
// the caller asks for it (EncodeSource::record), and only by encoders with
// something to say; what an encoder leaves alone stays as it is here.
struct EncodeRecord {
    WrittenWith writtenWith;
    // The file's pixels as indices (Gray8) into `palette`: exactly what a
    // decoder of the file makes of it, entries with alpha 0 being fully
    // transparent. Empty when not handed over.
    PixelBuffer indices;
    std::vector<PaletteColour> palette;
};

// What an encoder writes: a decoded picture whole, or the rows a decode is
// still handing over, final from the top down. An encoder asks for the rows
// it is about to read (rowsReady) and stops with the status it gets when
// that is not Ok.
class EncodeSource {
public:
    EncodeSource(const Picture& picture, EncodeRecord* record = nullptr)  // NOLINT: a whole picture is a source
        : pixels_(picture.pixels), iccProfile_(picture.iccProfile), palette_(picture.palette), record_(record)
    {
    }
    EncodeSource(const StreamedPicture& picture, const RowStream& stream, EncodeRecord* record = nullptr)
        : pixels_(picture.pixels), iccProfile_(picture.iccProfile), palette_(picture.palette), stream_(&stream),
          record_(record)
    {
    }

    const PixelView& pixels() const { return pixels_; }
    const std::vector<std::uint8_t>& iccProfile() const { return iccProfile_; }
    // The colour table the pixels came from, if any (see Picture::palette).
    const std::vector<PaletteColour>& palette() const { return palette_; }
    bool empty() const { return pixels_.empty(); }
    int width() const { return pixels_.width(); }
    int height() const { return pixels_.height(); }
    // Rows [0, end) final: at once for a whole picture, else when the
    // decode has finished them; Abandoned when the decode ended in another
    // picture.
    Status rowsReady(int end) const
    {
        return !stream_ || stream_->await(end) ? Status::Ok : Status::Abandoned;
    }
    Status allRowsReady() const { return rowsReady(pixels_.height()); }
    // Where the encoder says what it did, once the file is written; null
    // when nobody asked.
    EncodeRecord* record() const { return record_; }

private:
    PixelView pixels_;
    const std::vector<std::uint8_t>& iccProfile_;
    const std::vector<PaletteColour>& palette_;
    const RowStream* stream_ = nullptr;
    EncodeRecord* record_ = nullptr;
};

// How many bytes a sniff function gets to look at (fewer when the file is
// shorter).
inline constexpr std::size_t kSniffBytes = 64;

using SniffFn = bool (*)(Bytes head);
// Decodes the first picture of `data` upright (EXIF orientation applied), in
// the narrowest PixelFormat that holds it without loss: Rgba32 only when the
// source has transparency.
using DecodeFn = Status (*)(Bytes data, const DecodeRequest& request, Picture& out);
// The first picture of `data` as DecodeFn makes it at full size, handed to
// `sink` band by band and never whole in memory: the same pixels, for a
// reader that only reduces them. Fails (UnsupportedFeature) for a picture
// that is finished only once whole (reoriented, say), and for any data
// that does not make the whole picture: a picture that arrived in part is
// DecodeFn's to show.
using DecodeRowsFn = Status (*)(Bytes data, RowSink& sink);
using EncodeFn = Status (*)(const EncodeSource& source, ByteSink& sink);
// Vector formats draw straight into the target rectangle instead of being
// rasterised first, so a small cell stays sharp.
using DrawFn = Status (*)(Bytes data, QPainter& painter, const QRectF& target);

}  // namespace imaging
