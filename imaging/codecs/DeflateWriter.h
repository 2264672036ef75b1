#pragma once

// A raw deflate compressor for PNG's image data. It writes every block
// itself, so it knows where each segment's stream ends: segments compressed
// apart on several threads join as they are, the last one ending the
// stream, with nothing read back. Its matcher is made for filtered pixel
// rows: a match is taken only where it costs fewer bits than the literals
// it stands for (a photo's short matches mostly do not, and cost a general
// compressor 2 to 5 % of its output), photos get one candidate per
// position, graphics lazy matching over hash chains as zlib does it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace imaging::codecs::deflate {

struct MatchSettings {
    int minMatch;    // shorter matches are not taken
    int chainDepth;  // earlier positions with the same hash tried, at most
    bool lazy;       // defer a match by a byte when the next one is longer
};

// Filtered photo rows: one candidate per position. Against zlib's level 7
// with its filtered strategy (what ImageMagick writes), a 5120x2880 photo,
// the same at 640x480 and a grey 5120x2880 photo came out 0.993, 1.007 and
// 0.998 of its bytes; 16 candidates and lazy matching bought 2 % on the
// first and 0.3 % on the second for twice the time.
inline constexpr MatchSettings kPhotoMatches = {4, 1, false};
// A small photo, where time matters less than bytes: 128 candidates and
// lazy matching.
inline constexpr MatchSettings kSmallPhotoMatches = {4, 128, true};
// Screenshots, drawings, text: 0.90 of zlib's level 7 on a screenshot.
inline constexpr MatchSettings kGraphicsMatches = {3, 32, true};

// A zlib stream's header before the deflate stream: a 32 KB window, no
// preset dictionary, the default level's class (informational). The
// stream ends with the Adler-32 of its data, most significant byte first.
inline constexpr std::array<std::uint8_t, 2> kZlibHeader = {0x78, 0x9C};

class DeflateWriter {
public:
    DeflateWriter();
    ~DeflateWriter();
    DeflateWriter(const DeflateWriter&) = delete;
    DeflateWriter& operator=(const DeflateWriter&) = delete;

    // Appends `size` bytes at `data`, compressed, to `out` as a raw deflate
    // stream that may refer back into the `history` bytes just before
    // `data` (the end of the previous segment, which the decoder has just
    // produced): segments then compress as well as one stream. With `last`,
    // its final block ends the stream; otherwise it ends on a byte boundary
    // after an empty stored block, as a sync flush does, and the next
    // segment's stream follows it directly. Never more than 16 bytes per
    // 16 KB beyond the input (blocks that would come out larger are
    // stored). Throws bad_alloc.
    void compress(const std::uint8_t* data, std::size_t size, std::size_t history, const MatchSettings& settings,
                  bool last, std::vector<std::uint8_t>& out);

    // The window a segment's history need not exceed.
    static constexpr std::size_t kHistoryBytes = std::size_t{1} << 15;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace imaging::codecs::deflate
