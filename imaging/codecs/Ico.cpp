#include "imaging/codecs/Ico.h"

#include "imaging/codecs/Bmp.h"
#include "imaging/codecs/Png.h"

#include <algorithm>
#include <vector>

namespace imaging::codecs::ico {

namespace {

constexpr std::size_t kDirectorySize = 6;  // ICONDIR
constexpr std::size_t kEntrySize = 16;     // ICONDIRENTRY
constexpr std::uint16_t kTypeIcon = 1;
constexpr std::uint16_t kTypeCursor = 2;   // same layout; planes and bit count hold the hot spot
constexpr std::size_t kMaxAttempts = 4;

// ICONDIR, then one ICONDIRENTRY per image.
struct Directory {
    std::uint16_t reserved = 0;
    std::uint16_t type = 0;
    std::uint16_t count = 0;
};

struct DirectoryEntry {
    std::uint8_t width = 0, height = 0, colours = 0, reserved = 0;
    std::uint16_t planes = 0;    // a cursor's hot spot x
    std::uint16_t bitCount = 0;  // a cursor's hot spot y
    std::uint32_t size = 0;      // bytes of the image
    std::uint32_t offset = 0;    // where the image starts in the file
};

bool readDirectory(ByteCursor& in, Directory& d)
{
    return in.le16(d.reserved) && in.le16(d.type) && in.le16(d.count);
}

bool readEntry(ByteCursor& in, DirectoryEntry& e)
{
    return in.u8(e.width) && in.u8(e.height) && in.u8(e.colours) && in.u8(e.reserved) && in.le16(e.planes) &&
           in.le16(e.bitCount) && in.le32(e.size) && in.le32(e.offset);
}

bool isIconOrCursor(const Directory& d) { return d.reserved == 0 && (d.type == kTypeIcon || d.type == kTypeCursor); }

bool isPng(Bytes b) { return png::sniff(b.first(std::min(b.size(), kSniffBytes))); }

struct Candidate {
    std::size_t index = 0;  // directory order breaks ties
    Bytes payload;
    bool png = false;
    std::uint64_t area = 0;
    int depth = 0;
};

// The directory's own width, height, bit count and size are often wrong,
// zero or absurd (0 means 256, many writers leave the bit count out, a few
// write nonsense there or a wrong size), so each entry is taken by what its
// embedded header says, as ImageMagick reads them: ranked by the header's
// size and depth, and running for as many bytes as the header needs where
// the directory gives fewer. A PNG runs to the end of the file (libpng stops
// at its end chunk), a DIB as far as its header describes.
bool describe(Bytes data, const DirectoryEntry& e, Candidate& c)
{
    const Bytes rest = data.subspan(e.offset);
    if (isPng(rest)) {
        png::Info info;
        if (png::readInfo(rest, info) != Status::Ok)
            return false;
        c.png = true;
        c.payload = rest;
        c.area = std::uint64_t(info.width) * info.height;
        c.depth = info.bitDepth * info.channels();
        return true;
    }
    bmp::DibInfo info;
    if (bmp::readDibInfo(rest, true, info) != Status::Ok)
        return false;
    const std::uint64_t needed = std::max<std::uint64_t>(e.size, info.bytes);
    c.payload = rest.first(std::size_t(std::min<std::uint64_t>(needed, rest.size())));
    c.area = std::uint64_t(info.width) * std::uint64_t(info.height);
    c.depth = info.bitCount;
    return true;
}

Status decodeEntry(const Candidate& c, const DecodeRequest& request, Picture& out)
{
    // Straight to the PNG codec, the only PNG parser; only a PNG is
    // accepted, which also rules out an icon nested in itself.
    return c.png ? png::decode(c.payload, request, out)
                 : bmp::decodeDib(c.payload, bmp::DibOptions{0, true}, request, out);
}

}  // namespace

bool sniff(Bytes head)
{
    ByteCursor in(head);
    Directory d;
    DirectoryEntry e;
    if (!readDirectory(in, d) || !readEntry(in, e) || !isIconOrCursor(d) || d.count == 0)
        return false;
    // An icon's planes are 0 or 1 (a cursor keeps its hot spot there).
    if ((d.type == kTypeIcon && e.planes > 1) || e.offset < kDirectorySize + kEntrySize * std::size_t(d.count))
        return false;
    // The bit count and size the directory gives say nothing reliable; an
    // image that starts within the head must start as a PNG or a DIB.
    constexpr std::size_t kImageHeadBytes = 8;
    if (head.size() < kImageHeadBytes || e.offset > head.size() - kImageHeadBytes)
        return true;
    const Bytes image = head.subspan(e.offset);
    return isPng(image) || bmp::plausibleHeaderSize(le32(image.data()));
}

Status decode(Bytes data, const DecodeRequest& request, Picture& out)
{
    ByteCursor in(data);
    Directory d;
    if (!readDirectory(in, d))
        return Status::TruncatedData;
    if (!isIconOrCursor(d))
        return Status::UnknownImageFormat;
    if (d.count == 0)
        return Status::CorruptData;
    const std::size_t listed = std::min<std::size_t>(d.count, in.remaining() / kEntrySize);
    if (listed == 0)
        return Status::TruncatedData;

    std::vector<Candidate> candidates;
    candidates.reserve(listed);
    Status skipped = Status::CorruptData;
    for (std::size_t i = 0; i < listed; ++i) {
        DirectoryEntry e;
        readEntry(in, e);
        if (e.offset >= data.size()) {
            skipped = Status::TruncatedData;
            continue;
        }
        Candidate c;
        c.index = i;
        if (describe(data, e, c))
            candidates.push_back(c);
    }
    if (candidates.empty())
        return skipped;
    // Largest first, then deepest, then the earlier entry: the icon at its
    // best is what the five outputs keep, our choice kept on purpose (the
    // directory's first entry is often its smallest).
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.area != b.area ? a.area > b.area : a.depth > b.depth;
    });
    // A damaged best entry should not hide a good smaller one (nor one cut
    // short a whole one: what arrived of it is shown only when no entry is
    // whole), but a file of thousands of entries sharing one slow, broken
    // payload must not make us decode it thousands of times.
    Status first = Status::Ok;
    Picture partial;
    std::vector<const std::uint8_t*> tried;
    for (const Candidate& c : candidates) {
        if (tried.size() == kMaxAttempts)
            break;
        if (std::find(tried.begin(), tried.end(), c.payload.data()) != tried.end())
            continue;
        tried.push_back(c.payload.data());
        Picture picture;
        const Status s = decodeEntry(c, request, picture);
        if (s == Status::Ok && picture.completeness.complete()) {
            out = std::move(picture);
            return Status::Ok;
        }
        if (s == Status::Ok && partial.empty())
            partial = std::move(picture);
        first = firstFailure(first, s);
    }
    if (!partial.empty()) {
        out = std::move(partial);
        return Status::Ok;
    }
    return first;
}

}  // namespace imaging::codecs::ico
