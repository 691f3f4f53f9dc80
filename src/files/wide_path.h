// Windows only: a UTF-8 path in the form the wide file functions take.
// Paths past MAX_PATH get the \\?\ form, which the system takes as it is,
// so they are made whole and absolute first.
#pragma once

#include <string>
#include <string_view>

namespace varnholt::files {

// Empty with why in error when the path cannot name a file (not UTF-8, a
// NUL inside, empty); the caller names the path.
std::wstring WidePath(std::string_view utf8, std::string& error);

// True when the system takes the path for a device rather than a file:
// \\.\ names, and CON, NUL, COM1 and the like in any folder.
bool NamesDevice(const std::wstring& path);

}  // namespace varnholt::files
