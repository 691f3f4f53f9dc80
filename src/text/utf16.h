// UTF-8 to UTF-16 and back: Windows names files, devices and arguments in
// UTF-16, the rest of the tool speaks UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnholt {

// Nothing when the bytes are not well-formed UTF-8: a path must never be
// mended into some other file's name.
std::optional<std::u16string> Utf16FromUtf8(std::string_view utf8);

// An unpaired surrogate (Windows allows them in names) becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view utf16);

}  // namespace varnholt
