// Text from machines, devices and files: decoded once into UTF-8, and made
// safe before it reaches a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnholt {

// Valid UTF-8 stays as it is; anything else is taken byte by byte as Latin-1.
// The result is always valid UTF-8, so every front end shows the same text.
std::string DecodeOutsideText(std::string_view bytes);

// UTF-16 as USB string descriptors carry it, to UTF-8; an unpaired
// surrogate becomes U+FFFD.
std::string DecodeUtf16(std::u16string_view units);

// At most maxBytes of UTF-8 text, cut before a character rather than inside one.
std::string TruncateUtf8(std::string text, std::size_t maxBytes);

// C0 controls, DEL and C1 controls (U+0080..U+009F) become '?', as does any
// byte that is not part of valid UTF-8: such text cannot drive a terminal.
// So do the format characters that reorder or hide text (bidi overrides and
// isolates, direction marks, zero-width characters, ...; the set and why is
// beside it in the .cpp), so that what is shown reads as what was sent.
std::string ForTerminal(std::string_view utf8);

}  // namespace varnholt
