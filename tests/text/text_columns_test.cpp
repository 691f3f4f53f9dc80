// Columns on a terminal: wide characters take two, combining marks none, and
// text cut at an edge says so with "…", never inside a character.
#include "text/text_columns.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>

namespace varnholt {
namespace {

constexpr char ELLIPSIS[] = "\xe2\x80\xa6";

struct ColumnsCase {
  const char* name;
  std::string text;
  std::size_t columns;     // TextColumns
  std::size_t fitIn;       // FitColumns to this many columns ...
  std::string fitted;      // ... gives this
};

void PrintTo(const ColumnsCase& c, std::ostream* os) { *os << c.name; }

class TextColumnsTest : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(TextColumnsTest, MeasuresAndCutsByColumns) {
  const ColumnsCase& c = GetParam();
  EXPECT_EQ(TextColumns(c.text), c.columns);
  const std::string fitted = FitColumns(c.text, c.fitIn);
  EXPECT_EQ(fitted, c.fitted);
  EXPECT_LE(TextColumns(fitted), c.fitIn);
  const std::string padded = PadColumns(c.text, c.fitIn);
  EXPECT_EQ(TextColumns(padded), c.fitIn) << padded;
  EXPECT_EQ(padded.rfind(c.fitted, 0), 0u) << padded;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextColumnsTest,
    ::testing::Values(
        ColumnsCase{"ascii_fits", "A1", 2, 2, "A1"},
        ColumnsCase{"ascii_cut", "SN-0123456789", 13, 8, "SN-0123" + std::string(ELLIPSIS)},
        ColumnsCase{"nothing_fits", "abc", 3, 0, ""},
        ColumnsCase{"only_the_mark_fits", "abc", 3, 1, ELLIPSIS},
        // Umlauts are one column; a code point count would agree here.
        ColumnsCase{"latin", "Z\xc3\xa4hler", 6, 6, "Z\xc3\xa4hler"},
        // CJK takes two columns a character: five characters, ten columns.
        ColumnsCase{"wide", "\xe8\xa8\x88\xe6\x95\xb0\xe6\xa9\x9f\xe4\xba\x8c\xe5\x8f\xb7", 10, 7,
                    "\xe8\xa8\x88\xe6\x95\xb0\xe6\xa9\x9f" + std::string(ELLIPSIS)},
        // A wide character that would straddle the edge is left out whole; the mark
        // then ends one column short, and padding fills it.
        ColumnsCase{"wide_straddles", "\xe8\xa8\x88\xe6\x95\xb0\xe6\xa9\x9f", 6, 4, "\xe8\xa8\x88" + std::string(ELLIPSIS)},
        ColumnsCase{"fullwidth", "\xef\xbc\xa1\xef\xbc\x91", 4, 4, "\xef\xbc\xa1\xef\xbc\x91"},
        ColumnsCase{"hangul", "\xea\xb8\xb0\xea\xb3\x84", 4, 4, "\xea\xb8\xb0\xea\xb3\x84"},
        ColumnsCase{"emoji", "ok \xf0\x9f\x98\x80", 5, 5, "ok \xf0\x9f\x98\x80"},
        // Combining marks take no column and stay with their letter when cut.
        ColumnsCase{"combining", "e\xcc\x81" "e\xcc\x81" "e\xcc\x81", 3, 3, "e\xcc\x81" "e\xcc\x81" "e\xcc\x81"},
        ColumnsCase{"combining_cut", "e\xcc\x81" "e\xcc\x81" "e\xcc\x81", 3, 2, "e\xcc\x81" + std::string(ELLIPSIS)},
        ColumnsCase{"zero_width_space", "a\xe2\x80\x8b" "b", 2, 2, "a\xe2\x80\x8b" "b"},
        // The mark itself, the em dash and other East Asian ambiguous characters: one column.
        ColumnsCase{"ambiguous_narrow", "\xe2\x80\xa6\xe2\x80\x94\xc2\xb1", 3, 3, "\xe2\x80\xa6\xe2\x80\x94\xc2\xb1"},
        // A byte that is not UTF-8 shows as one replacement character.
        ColumnsCase{"stray_byte", "a\xff" "b", 3, 3, "a\xff" "b"}),
    [](const auto& row) { return std::string(row.param.name); });

// The measure is the same whatever locale the process runs in: a C locale
// (where the C library's wcwidth knows no wide characters) changes nothing.
TEST(TextColumns, TheProcessLocaleChangesNothing) {
  const std::string wide = "\xe8\xa8\x88\xe6\x95\xb0 e\xcc\x81";
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(TextColumns(wide), 6u);
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(TextColumns(wide), 6u);
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(CharColumns, ControlsTakeNoneWideCharactersTwo) {
  EXPECT_EQ(CharColumns(U'\t'), 0u);
  EXPECT_EQ(CharColumns(0x9B), 0u);
  EXPECT_EQ(CharColumns(U'A'), 1u);
  EXPECT_EQ(CharColumns(0x3000), 2u);   // ideographic space
  EXPECT_EQ(CharColumns(0x2A6DF), 2u);  // plane 2
  EXPECT_EQ(CharColumns(0x1160), 0u);   // Hangul medial vowel filler
}

}  // namespace
}  // namespace varnholt
