// The output queue's writes on Windows: WriteFile on the descriptor's handle,
// which bypasses the C runtime's text mode. A reader gone (ERROR_NO_DATA,
// ERROR_BROKEN_PIPE) ends the writing, as EPIPE does on POSIX.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "cli/output_sink.h"

namespace varnholt::cli {

namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

void WriteAll(int fd, std::string_view bytes) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return;  // reader gone, disk full
    if (written == 0) return;
    bytes.remove_prefix(written);
  }
}

bool SameDestination(int a, int b) {
  const HANDLE first = HandleOf(a);
  const HANDLE second = HandleOf(b);
  if (first == INVALID_HANDLE_VALUE || second == INVALID_HANDLE_VALUE) return false;
  if (first == second) return true;
  // Two handles on one console: its screen.
  if (IsConsole(first) && IsConsole(second)) return true;
  FILE_ID_INFO one{};
  FILE_ID_INFO two{};
  // Files say who they are; pipes do not, and stay apart.
  return GetFileInformationByHandleEx(first, FileIdInfo, &one, sizeof one) &&
         GetFileInformationByHandleEx(second, FileIdInfo, &two, sizeof two) &&
         one.VolumeSerialNumber == two.VolumeSerialNumber &&
         std::memcmp(&one.FileId, &two.FileId, sizeof one.FileId) == 0;
}

}  // namespace varnholt::cli
