// Text from outside: one decoding for every front end, and nothing that can drive a terminal.
#include "text/outside_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace varnholt {
namespace {

struct TextCase {
  const char* name;
  std::string bytes;
  std::string decoded;   // DecodeOutsideText
  std::string terminal;  // ForTerminal of the decoded text
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class OutsideTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(OutsideTextTest, DecodesThenMakesSafe) {
  const TextCase& c = GetParam();
  const std::string decoded = DecodeOutsideText(c.bytes);
  EXPECT_EQ(decoded, c.decoded);
  EXPECT_EQ(ForTerminal(decoded), c.terminal);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OutsideTextTest,
    ::testing::Values(
        TextCase{"ascii", "Varnholt 7341", "Varnholt 7341", "Varnholt 7341"},
        TextCase{"utf8_kept", "Z\xc3\xa4hlmaschine \xe2\x82\xac \xf0\x9f\x98\x80", "Z\xc3\xa4hlmaschine \xe2\x82\xac \xf0\x9f\x98\x80",
                 "Z\xc3\xa4hlmaschine \xe2\x82\xac \xf0\x9f\x98\x80"},
        TextCase{"latin1_decoded", "Z\xe4hlmaschine", "Z\xc3\xa4hlmaschine", "Z\xc3\xa4hlmaschine"},
        // One invalid byte makes the whole text Latin-1, so no byte is lost.
        TextCase{"mixed_taken_as_latin1", "\xc3\xa4 \xff", "\xc3\x83\xc2\xa4 \xc3\xbf", "\xc3\x83\xc2\xa4 \xc3\xbf"},
        TextCase{"escape_sequence", "Evil\x1b[31mRED", "Evil\x1b[31mRED", "Evil?[31mRED"},
        TextCase{"c0_and_del", std::string("a\0b\tc\nd\re\x7f", 10), std::string("a\0b\tc\nd\re\x7f", 10),
                 "a?b?c?d?e?"},
        // C1 controls: CSI as UTF-8 (c2 9b), and as a lone Latin-1 byte.
        TextCase{"c1_in_utf8", "x\xc2\x9b" "31m", "x\xc2\x9b" "31m", "x?31m"},
        TextCase{"c1_in_latin1", "x\x9b" "31m", "x\xc2\x9b" "31m", "x?31m"},
        TextCase{"nbsp_is_not_a_control", "a\xc2\xa0" "b", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        // Overlong forms and surrogates are not UTF-8.
        TextCase{"overlong_slash", "\xc0\xaf", "\xc3\x80\xc2\xaf", "\xc3\x80\xc2\xaf"},
        TextCase{"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80", "\xc3\xad\xc2\xa0?"},
        TextCase{"truncated_sequence", "ab\xe2\x82", "ab\xc3\xa2\xc2\x82", "ab\xc3\xa2?"},
        // What reorders or hides text goes too: an override (U+202E would show
        // "RTL-ABC" as "CBA-LTR"), an embedding and its end (U+202B, U+202C),
        // the isolates (U+2066..U+2069), the direction marks (U+200E, U+200F,
        // U+061C), zero-width characters (U+200B, U+200D, U+FEFF), the soft
        // hyphen, a tag character (U+E0041), an annotation (U+FFF9..U+FFFB) and
        // the line separator (U+2028).
        TextCase{"bidi_override", "\xe2\x80\xaeRTL-ABC", "\xe2\x80\xaeRTL-ABC", "?RTL-ABC"},
        TextCase{"bidi_embedding", "a\xe2\x80\xab" "b\xe2\x80\xac", "a\xe2\x80\xab" "b\xe2\x80\xac", "a?b?"},
        TextCase{"bidi_isolates", "\xe2\x81\xa6" "1\xe2\x81\xa7" "2\xe2\x81\xa8" "3\xe2\x81\xa9",
                 "\xe2\x81\xa6" "1\xe2\x81\xa7" "2\xe2\x81\xa8" "3\xe2\x81\xa9", "?1?2?3?"},
        TextCase{"direction_marks", "1\xe2\x80\x8e-2\xe2\x80\x8f-3\xd8\x9c", "1\xe2\x80\x8e-2\xe2\x80\x8f-3\xd8\x9c",
                 "1?-2?-3?"},
        TextCase{"zero_width", "A\xe2\x80\x8b" "1\xe2\x80\x8d" "2\xef\xbb\xbf", "A\xe2\x80\x8b" "1\xe2\x80\x8d" "2\xef\xbb\xbf",
                 "A?1?2?"},
        TextCase{"soft_hyphen_and_tag", "A\xc2\xad" "1\xf3\xa0\x81\x81", "A\xc2\xad" "1\xf3\xa0\x81\x81", "A?1?"},
        TextCase{"annotation", "A\xef\xbf\xb9" "1\xef\xbf\xba" "2\xef\xbf\xbb", "A\xef\xbf\xb9" "1\xef\xbf\xba" "2\xef\xbf\xbb",
                 "A?1?2?"},
        TextCase{"line_separator", "a\xe2\x80\xa8" "b", "a\xe2\x80\xa8" "b", "a?b"},
        // Right-to-left letters, combining marks and wide characters are text, and stay.
        TextCase{"rtl_letters_kept", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d 7", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d 7",
                 "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d 7"},
        TextCase{"combining_and_wide_kept", "e\xcc\x81 \xe6\xa9\x9f", "e\xcc\x81 \xe6\xa9\x9f", "e\xcc\x81 \xe6\xa9\x9f"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ForTerminal, ReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(ForTerminal("a\xff" "b\xc3"), "a?b?");
}

TEST(TruncateUtf8, CutsBeforeACharacterNeverInsideIt) {
  EXPECT_EQ(TruncateUtf8("abc", 5), "abc");
  EXPECT_EQ(TruncateUtf8("Z\xc3\xa4hler", 2), "Z");           // not half of the a-umlaut
  EXPECT_EQ(TruncateUtf8("Z\xc3\xa4hler", 3), "Z\xc3\xa4");
  EXPECT_EQ(TruncateUtf8("\xf0\x9f\x98\x80!", 3), "");
  EXPECT_EQ(DecodeOutsideText(TruncateUtf8(std::string(254, 'a') + "\xc3\xa4\xc3\xa4", 255)),
            std::string(254, 'a'));
}

TEST(DecodeUtf16, PairsSurrogatesAndReplacesLoneOnes) {
  EXPECT_EQ(DecodeUtf16(u"Z\u00e4hler"), "Z\xc3\xa4hler");
  EXPECT_EQ(DecodeUtf16(std::u16string{0xD83D, 0xDE00}), "\xf0\x9f\x98\x80");
  EXPECT_EQ(DecodeUtf16(std::u16string{u'a', 0xD83D, u'b'}), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(DecodeUtf16(std::u16string{0xDE00}), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace varnholt
