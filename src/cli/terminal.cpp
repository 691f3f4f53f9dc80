// The platform-free rules of the terminal questions.
#include "cli/terminal.h"

#include <charconv>
#include <cstring>

namespace varnholt::cli {

// Both functions decide from their arguments alone, so the caller reads the window size and the
// environment first.
unsigned ColumnsOf(TerminalSize size, const char* columnsVariable, unsigned fallback) {
  if (size.columns > 0) return size.columns;
  if (columnsVariable != nullptr) {
    unsigned columns = 0;
    const char* end = columnsVariable + std::strlen(columnsVariable);
    const auto [stop, error] = std::from_chars(columnsVariable, end, columns);
    // from_chars stops quietly at the first non-digit, so stop must equal end: "120x" falls
    // through to fallback.
    if (error == std::errc() && stop == end && columns > 0) return columns;
  }
  return fallback;
}

bool TermMovesCursor(const char* term) {
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace varnholt::cli
