// The one JSON line writer: nothing invisible or line-breaking leaves it raw,
// and what it writes reads back the same.
#include "json/json_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace varnholt::json {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;     // the string value put in
  std::string written;  // how it stands between the quotes
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, WritesOneSafeLineThatReadsBack) {
  const EscapeCase& c = GetParam();
  const std::string line = EncodeLine(Object{{"event", "log"}, {"text", c.text}});
  EXPECT_EQ(line, "{\"event\":\"log\",\"text\":\"" + c.written + "\"}\n");
  // One line, and nothing a terminal or a line splitter acts on.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  for (const unsigned char byte : line.substr(0, line.size() - 1)) EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << +byte;
  EXPECT_EQ(line.find("\xc2\x85"), std::string::npos);
  EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos);

  const std::optional<Object> back = ParseLine(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(StringAt(*back, "text"), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonEscapeTest,
    ::testing::Values(
        EscapeCase{"plain", "PROGRAMMING", "PROGRAMMING"},
        EscapeCase{"utf8_kept_raw", "Z\xc3\xa4hler \xe2\x82\xac", "Z\xc3\xa4hler \xe2\x82\xac"},
        EscapeCase{"quote_and_backslash", "a\"b\\c", "a\\\"b\\\\c"},
        EscapeCase{"c0_controls", "\x1b[2J\n\t", "\\u001b[2J\\n\\t"},
        EscapeCase{"del", "a\x7f" "b", "a\\u007fb"},
        // The 8-bit CSI that a product string can carry.
        EscapeCase{"c1_csi", "Evil\xc2\x9b" "2J\x7fY", "Evil\\u009b2J\\u007fY"},
        EscapeCase{"next_line", "a\xc2\x85" "b", "a\\u0085b"},
        EscapeCase{"line_and_paragraph_separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
        // Neighbours of the escaped ranges stay as they are.
        EscapeCase{"nbsp_and_dagger_kept", "\xc2\xa0\xe2\x80\xa0", "\xc2\xa0\xe2\x80\xa0"}));

TEST(JsonLineTest, KeysKeepTheirOrderAndKeysAreEscapedToo) {
  Object event{{"event", "x"}, {"b", 1}, {"a", true}};
  event["k\xc2\x9b"] = nullptr;
  EXPECT_EQ(EncodeLine(event), "{\"event\":\"x\",\"b\":1,\"a\":true,\"k\\u009b\":null}\n");
}

TEST(JsonLineTest, StrayBytesNeverBreakTheLine) {
  // A caller that forgot to decode still gets valid UTF-8 out.
  const std::string line = EncodeLine(Object{{"text", "a\xff" "b"}});
  EXPECT_EQ(line, "{\"text\":\"a\xef\xbf\xbd" "b\"}\n");
}

TEST(JsonLineTest, ReadsDamagedAndForeignLines) {
  EXPECT_FALSE(ParseLine("{\"text\":\"cut sh").has_value());
  EXPECT_FALSE(ParseLine("").has_value());
  EXPECT_FALSE(ParseLine("not json\n").has_value());
  // A line with a byte that is not UTF-8 is read as Latin-1, as all outside text is.
  const std::optional<Object> latin1 = ParseLine("{\"name\":\"Z\xe4hler\"}\n");
  ASSERT_TRUE(latin1.has_value());
  EXPECT_EQ(StringAt(*latin1, "name"), "Z\xc3\xa4hler");
  EXPECT_EQ(StringAt(*latin1, "missing", "-"), "-");
  EXPECT_EQ(StringAt(Object{{"n", 3}}, "n", "?"), "?");
}

TEST(JsonLineTest, ALineThatReadsTwoWaysIsNoValue) {
  // Which of two equal keys counts differs between readers.
  EXPECT_FALSE(ParseLine(R"({"result":"failed","result":"success"})").has_value());
  EXPECT_FALSE(ParseLine(R"({"o":[{"k":1,"k":2}]})").has_value());
  EXPECT_TRUE(ParseLine(R"({"o":{"k":1},"p":[{"k":2},{"k":3}],"k":4})").has_value());
  // The parser alone would stop at the NUL and take what came before.
  EXPECT_FALSE(ParseLine(std::string("{\"a\":1}\0{\"a\":2}", 16)).has_value());
}

}  // namespace
}  // namespace varnholt::json
