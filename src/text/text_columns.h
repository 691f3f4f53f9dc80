// Text as a terminal lays it out: columns, not bytes or code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnholt {

// The columns one character takes on a terminal: 0 for combining marks,
// format characters and controls, 2 for wide East Asian characters and
// most emoji, 1 for the rest. The same whatever the process's locale.
std::size_t CharColumns(char32_t codePoint);

// The columns UTF-8 text takes; a byte that is not UTF-8 counts as one.
std::size_t TextColumns(std::string_view utf8);

// The text when it fits in `columns`; else cut before the character that
// would reach the last column, with "…" in that column. Never wider than
// `columns`, never cut inside a character or between a character and its
// combining marks.
std::string FitColumns(std::string_view utf8, std::size_t columns);

// FitColumns, then spaces up to exactly `columns`.
std::string PadColumns(std::string_view utf8, std::size_t columns);

}  // namespace varnholt
