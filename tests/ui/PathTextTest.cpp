// Path bytes through the window's texts and back: every byte string comes
// back unchanged, valid UTF-8 reads as itself, and bytes Qt cannot map show
// as U+FFFD, one per byte.

#include "ui/PathText.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct BytesCase {
    const char* name;
    std::string bytes;
    // How the user reads it; nullptr: the bytes are UTF-8 and read as such.
    const char16_t* shown;
};

std::ostream& operator<<(std::ostream& os, const BytesCase& c) { return os << c.name; }

class PathBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(PathBytes, SurviveTheRoundTripThroughText)
{
    const BytesCase& c = GetParam();
    const QString text = ui::pathText(c.bytes);
    EXPECT_EQ(ui::pathBytes(text), c.bytes);
    if (c.shown) {
        EXPECT_EQ(ui::shownText(text), QString::fromUtf16(c.shown));
    } else {
        EXPECT_EQ(text, QString::fromUtf8(c.bytes.data(), qsizetype(c.bytes.size())));
        EXPECT_EQ(ui::shownText(text), text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathBytes,
    ::testing::Values(BytesCase{"ascii", "/home/user/cat.png", nullptr},
                      BytesCase{"japanese", "/home/user/\xE5\x86\x99\xE7\x9C\x9F/\xE7\x8C\xAB.png", nullptr},
                      // A low surrogate in the escapes' range, as half of a real pair.
                      BytesCase{"four_byte_character", "/tmp/\xF0\x9F\x92\x80.png", nullptr},
                      BytesCase{"latin1", "/tmp/caf\xE9.png", u"/tmp/caf\uFFFD.png"},
                      BytesCase{"byte_ff", "\xFF", u"\uFFFD"},
                      BytesCase{"lone_continuation", "a\x80z", u"a\uFFFDz"},
                      BytesCase{"overlong_slash", "a\xC0\xAFz", u"a\uFFFD\uFFFDz"},
                      BytesCase{"encoded_surrogate", "\xED\xA0\x80.png", u"\uFFFD\uFFFD\uFFFD.png"},
                      BytesCase{"past_the_last_code_point", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      BytesCase{"cut_short_at_the_end", "\xE7\x8C", u"\uFFFD\uFFFD"},
                      BytesCase{"mixed", "\xE7\x8C\xAB\xFF\xFE\xE7\x8C\xAB", u"\u732B\uFFFD\uFFFD\u732B"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
