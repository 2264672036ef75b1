#pragma once

// Reading and writing fixed-size integers in a stated byte order, and a
// cursor that never reads past the end of its bytes. Every parser of ours
// reads through these, so a length check is written once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace imaging {

using Bytes = std::span<const std::uint8_t>;

inline std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
inline std::uint32_t le24(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
}
inline std::int16_t le16s(const std::uint8_t* p) { return std::int16_t(le16(p)); }
inline std::int32_t le32s(const std::uint8_t* p) { return std::int32_t(le32(p)); }
// TIFF and EXIF state their byte order in their first two bytes.
inline std::uint16_t u16(const std::uint8_t* p, bool littleEndian) { return littleEndian ? le16(p) : be16(p); }
inline std::uint32_t u32(const std::uint8_t* p, bool littleEndian) { return littleEndian ? le32(p) : be32(p); }

inline void putLe16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v)
{
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}
inline void putLe64(std::uint8_t* p, std::uint64_t v)
{
    putLe32(p, std::uint32_t(v));
    putLe32(p + 4, std::uint32_t(v >> 32));
}

// A read position inside a block of bytes. Every read checks the bytes left;
// a read that does not fit returns false, leaves the out value alone, marks
// the cursor failed and ends its window, so every later read fails too and
// a parser can read a run of fields (a header cut short after any of them)
// and check once.
class ByteCursor {
public:
    explicit ByteCursor(Bytes bytes) : bytes_(bytes) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    bool failed() const { return failed_; }
    bool has(std::size_t n) const { return n <= remaining(); }

    bool seek(std::size_t position)
    {
        if (position > bytes_.size())
            return fail();
        position_ = position;
        return true;
    }
    bool skip(std::size_t n) { return has(n) ? (position_ += n, true) : fail(); }
    // The next n bytes, consumed; empty (and failed) when fewer are left.
    Bytes take(std::size_t n)
    {
        if (!has(n)) {
            fail();
            return {};
        }
        const Bytes out = bytes_.subspan(position_, n);
        position_ += n;
        return out;
    }

    bool u8(std::uint8_t& v) { return read(1, [&](const std::uint8_t* p) { v = p[0]; }); }
    bool le16(std::uint16_t& v) { return read(2, [&](const std::uint8_t* p) { v = imaging::le16(p); }); }
    bool le32(std::uint32_t& v) { return read(4, [&](const std::uint8_t* p) { v = imaging::le32(p); }); }
    bool le16s(std::int16_t& v) { return read(2, [&](const std::uint8_t* p) { v = imaging::le16s(p); }); }
    bool le32s(std::int32_t& v) { return read(4, [&](const std::uint8_t* p) { v = imaging::le32s(p); }); }
    bool be16(std::uint16_t& v) { return read(2, [&](const std::uint8_t* p) { v = imaging::be16(p); }); }
    bool be32(std::uint32_t& v) { return read(4, [&](const std::uint8_t* p) { v = imaging::be32(p); }); }

private:
    bool fail()
    {
        failed_ = true;
        position_ = bytes_.size();
        return false;
    }
    template <typename Store>
    bool read(std::size_t n, Store store)
    {
        if (!has(n))
            return fail();
        store(bytes_.data() + position_);
        position_ += n;
        return true;
    }

    Bytes bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

}  // namespace imaging
