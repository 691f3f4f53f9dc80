// UTF-8 paths to the wide form, with the long-path prefix where one is needed.
#include "files/wide_path.h"

#include "files/system_error.h"
#include "text/utf16.h"

#include <windows.h>

#include <optional>

namespace varnholt::files {

namespace {

// Beyond this even a folder cannot be made without \\?\ (CreateDirectoryW
// keeps 12 characters for an 8.3 name inside it).
constexpr std::size_t SHORT_PATH_LIMIT = MAX_PATH - 12;

bool StartsWith(const std::wstring& text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && std::wstring_view(text).substr(0, prefix.size()) == prefix;
}

// The whole, absolute path as the system resolves it; empty with why.
std::wstring FullPath(const std::wstring& path, std::string& error) {
  std::wstring full(path.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      error = SystemErrorText(LastSystemError());
      return {};
    }
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

}  // namespace

std::wstring WidePath(std::string_view utf8, std::string& error) {
  if (utf8.empty()) {
    error = "an empty path names no file";
    return {};
  }
  // A NUL would end the name early and so name another file.
  if (utf8.find('\0') != std::string_view::npos) {
    error = "a path cannot hold a NUL character";
    return {};
  }
  const std::optional<std::u16string> utf16 = Utf16FromUtf8(utf8);
  if (!utf16) {
    error = "the path is not valid UTF-8";
    return {};
  }
  std::wstring wide(reinterpret_cast<const wchar_t*>(utf16->data()), utf16->size());
  if (wide.size() < SHORT_PATH_LIMIT || StartsWith(wide, L"\\\\?\\") || StartsWith(wide, L"\\\\.\\")) return wide;
  // \\?\ turns off the system's own clean-up (. and .., forward slashes):
  // done here first, which also makes a long relative path absolute.
  std::wstring full = FullPath(wide, error);
  if (full.empty()) return {};
  if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) return full;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool NamesDevice(const std::wstring& path) {
  if (StartsWith(path, L"\\\\.\\")) return true;
  if (StartsWith(path, L"\\\\?\\")) return false;
  // The system itself turns CON, NUL, COM1... into \\.\ names.
  std::string ignored;
  return StartsWith(FullPath(path, ignored), L"\\\\.\\");
}

}  // namespace varnholt::files
