// Windows side of RegularFile: handles shared for read, write and delete,
// only disk files taken, reads at an offset; writing through a temporary
// beside the file and MoveFileExW over it.
#include "files/regular_file.h"

#include "files/system_error.h"
#include "files/wide_path.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

namespace varnholt::files {

namespace {

constexpr const char* NOT_REGULAR = "not a regular file";
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile count in DWORDs.
constexpr std::size_t MAX_CHUNK = 1u << 30;
// ERROR_DIRECTORY_NOT_SUPPORTED, which mingw's headers lack: what a folder is
// refused with, as EISDIR on POSIX.
constexpr int FOLDER_REFUSED = 336;

HANDLE Handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

RegularFile::Opened Refused(std::string error, int code, bool notRegular) {
  return {nullptr, std::move(error), code, notRegular};
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A disk file that is no folder: pipes, consoles and volumes are refused.
bool IsRegular(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return false;
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) return false;
  return !standard.Directory;
}

std::string ReplaceFailure(int code) {
  std::string text = SystemErrorText(code);
  // Windows will not replace a file another program holds open.
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) text += " (is it open in another program?)";
  return text;
}

}  // namespace

RegularFile::Opened RegularFile::Open(const std::string& path) {
  std::string error;
  const std::wstring wide = WidePath(path, error);
  if (wide.empty()) return Refused(error, 0, false);
  // Never opened at all: opening a pipe's name would connect to its server.
  if (NamesDevice(wide)) return Refused(NOT_REGULAR, 0, true);
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const int code = LastSystemError();
    // Windows says "access is denied" for a folder; say what it is.
    if (code == ERROR_ACCESS_DENIED && IsFolder(wide)) return Refused(NOT_REGULAR, FOLDER_REFUSED, true);
    return Refused(SystemErrorText(code), code, false);
  }
  if (!IsRegular(file)) {
    CloseHandle(file);
    return Refused(NOT_REGULAR, 0, true);
  }
  return {std::shared_ptr<const RegularFile>(new RegularFile(reinterpret_cast<std::intptr_t>(file))), {}, 0, false};
}

RegularFile::~RegularFile() { CloseHandle(Handle(m_native)); }

std::ptrdiff_t RegularFile::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t size, std::string& error,
                                   int* systemError) const {
  // The offset rides in the OVERLAPPED: no shared file position, so threads may read at once.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(Handle(m_native), into, static_cast<DWORD>(std::min(size, MAX_CHUNK)), &got, &at)) {
    const int code = LastSystemError();
    if (code == ERROR_HANDLE_EOF) return 0;
    if (systemError != nullptr) *systemError = code;
    error = SystemErrorText(code);
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::optional<std::uint64_t> RegularFile::Size(std::string& error) const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(Handle(m_native), &size)) {
    error = SystemErrorText(LastSystemError());
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::string CheckWritableRegularFile(const std::string& path) {
  std::string error;
  const std::wstring wide = WidePath(path, error);
  if (wide.empty()) return error;
  if (NamesDevice(wide)) return NOT_REGULAR;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const int code = LastSystemError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? std::string() : SystemErrorText(code);
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? NOT_REGULAR : std::string();
}

std::string ReplaceRegularFile(const std::string& path, const std::string& bytes) {
  const std::string refused = CheckWritableRegularFile(path);
  if (!refused.empty()) return refused;
  std::string error;
  const std::wstring target = WidePath(path, error);
  if (target.empty()) return error;
  // Beside the file, so the move stays on one volume; "C:name" keeps its drive.
  const std::size_t cut = path.find_last_of("/\\:");
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  // The process id and a count make the name; a leftover of the same name
  // (CREATE_NEW refuses it) only moves on to the next count.
  static std::atomic<unsigned> count{0};
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string name =
        folder + ".partial-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(count++);
    temporary = WidePath(name, error);
    if (temporary.empty()) return error;
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const int code = LastSystemError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return SystemErrorText(code);
    }
  }
  if (file == INVALID_HANDLE_VALUE) return "no free name for a temporary file beside it";
  for (std::size_t at = 0; at < bytes.size() && error.empty();) {
    DWORD wrote = 0;
    const auto chunk = static_cast<DWORD>(std::min(bytes.size() - at, MAX_CHUNK));
    if (!WriteFile(file, bytes.data() + at, chunk, &wrote, nullptr)) error = SystemErrorText(LastSystemError());
    else if (wrote == 0) error = "the disk took no more bytes";
    else at += wrote;
  }
  if (!CloseHandle(file) && error.empty()) error = SystemErrorText(LastSystemError());
  if (error.empty() &&
      !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = ReplaceFailure(LastSystemError());
  }
  if (!error.empty()) DeleteFileW(temporary.c_str());
  return error;
}

}  // namespace varnholt::files
