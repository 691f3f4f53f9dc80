// The system's reason for a failure on Windows, in UTF-8, without the
// trailing line break FormatMessageW leaves.
#include "files/system_error.h"

#include "text/utf16.h"

#include <windows.h>

#include <cctype>
#include <string>
#include <string_view>

namespace varnholt::files {

// Turns Windows error codes into short UTF-8 phrases. SystemErrorText lets the system allocate the
// message, trims and converts it, then frees it; the result starts in lower case, so it can follow
// other words in a sentence.
int LastSystemError() { return static_cast<int>(GetLastError()); }

int DiskFullError() { return ERROR_DISK_FULL; }

std::string SystemErrorText(int code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0,
      nullptr);
  if (length == 0 || text == nullptr) return "system error " + std::to_string(code);
  std::wstring_view wide(text, length);
  // Trims the view and leaves text alone, since LocalFree needs the original pointer. "Access is
  // denied.\r\n" ends up as "access is denied".
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' || wide.back() == L'.')) {
    wide.remove_suffix(1);
  }
  std::string utf8 = Utf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
  LocalFree(text);
  if (!utf8.empty()) utf8[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(utf8[0])));
  return utf8;
}

}  // namespace varnholt::files
