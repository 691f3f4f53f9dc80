// UTF-8 to UTF-16 and back: names outside the ANSI code page survive, and
// bytes that are not UTF-8 are refused rather than mended.
#include "text/utf16.h"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

TEST(Utf16, RoundTripsNamesOutsideOneCodePage) {
  for (const std::string name : {"", "plain.KVF", "mäschine_Привет.KVF", "机器🙂.jsonl.gz"}) {
    const auto wide = Utf16FromUtf8(name);
    ASSERT_TRUE(wide.has_value()) << name;
    EXPECT_EQ(Utf8FromUtf16(*wide), name);
  }
  EXPECT_EQ(*Utf16FromUtf8("ä🙂"), (std::u16string{0x00E4, 0xD83D, 0xDE42}));
}

TEST(Utf16, RefusesBytesThatAreNotUtf8) {
  for (const std::string bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
    EXPECT_FALSE(Utf16FromUtf8(bad).has_value()) << bad.size();
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(Utf8FromUtf16(std::u16string{u'a', 0xD800, u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf8FromUtf16(std::u16string{0xDC00}), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace varnholt
