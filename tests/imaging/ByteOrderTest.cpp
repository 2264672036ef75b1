/*
 * Checks a cursor over a byte window in two ways. One test reads fields of mixed width and byte
 * order up to the exact end, which must not count as a failure. The other is run once per
 * operation that asks for more than is left, and then tries smaller reads that must fail too.
 */
#include "imaging/core/ByteOrder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

using imaging::ByteCursor;
using imaging::Bytes;

constexpr std::array<std::uint8_t, 7> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0xFE, 0xFF};

TEST(ByteCursor, ReadsFieldsInOrderInEitherByteOrder)
{
    ByteCursor in{Bytes(kBytes)};
    std::uint16_t little = 0, big = 0;
    std::uint8_t one = 0;
    std::int16_t negative = 0;
    ASSERT_TRUE(in.le16(little));
    ASSERT_TRUE(in.be16(big));
    ASSERT_TRUE(in.u8(one));
    ASSERT_TRUE(in.le16s(negative));
    EXPECT_EQ(little, 0x0201);
    EXPECT_EQ(big, 0x0304);
    EXPECT_EQ(one, 0x05);
    // The last two bytes, FE FF, read low byte first make 0xFFFE, which is -2 as a signed 16-bit
    // value.
    EXPECT_EQ(negative, -2);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_FALSE(in.failed());
}

// A read that does not fit ends the window: a field that would fit after it
// is not read from the wrong place, and the out value stays as it was.
struct CutCase {
    const char* name;
    bool (*cut)(ByteCursor&);
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ByteCursorCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(ByteCursorCut, FailsEveryLaterRead)
{
    ByteCursor in{Bytes(kBytes)};
    // Three of the seven bytes are left, so each four-byte request fails, while the one-byte reads
    // below would still fit if the window had not ended.
    ASSERT_TRUE(in.skip(4));
    EXPECT_FALSE(GetParam().cut(in));
    EXPECT_TRUE(in.failed());
    std::uint8_t after = 0x77;
    EXPECT_FALSE(in.u8(after));
    EXPECT_EQ(after, 0x77);
    EXPECT_TRUE(in.take(1).empty());
    EXPECT_EQ(in.remaining(), 0u);
}

// The reading cases return true if the read succeeds or if v is no longer 9, so the single
// EXPECT_FALSE checks both.
INSTANTIATE_TEST_SUITE_P(
    Reads, ByteCursorCut,
    ::testing::Values(CutCase{"le32", [](ByteCursor& in) { std::uint32_t v = 9; return in.le32(v) || v != 9; }},
                      CutCase{"be32", [](ByteCursor& in) { std::uint32_t v = 9; return in.be32(v) || v != 9; }},
                      CutCase{"le32s", [](ByteCursor& in) { std::int32_t v = 9; return in.le32s(v) || v != 9; }},
                      CutCase{"skip", [](ByteCursor& in) { return in.skip(4); }},
                      CutCase{"take", [](ByteCursor& in) { return !in.take(4).empty(); }},
                      CutCase{"seek_past_the_end", [](ByteCursor& in) { return in.seek(kBytes.size() + 1); }}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
