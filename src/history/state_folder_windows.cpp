// The state folder on Windows: %LOCALAPPDATA%\Varnholt Updater. The
// environment comes first, so that tests can point it elsewhere; the known
// folder when the environment does not say.
#include "history/state_folder.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "files/native_path.h"
#include "text/utf16.h"

namespace varnholt::history {

namespace {

constexpr char FOLDER_NAME[] = "Varnholt Updater";

std::string FromEnvironment() {
  const DWORD needed = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (needed == 0) return {};
  std::u16string value(needed, u'\0');
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", reinterpret_cast<wchar_t*>(value.data()), needed);
  if (length == 0 || length >= needed) return {};
  value.resize(length);
  return Utf8FromUtf16(value);
}

std::string FromKnownFolder() {
  wchar_t* path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr)
    folder = Utf8FromUtf16(reinterpret_cast<const char16_t*>(path));
  CoTaskMemFree(path);
  return folder;
}

bool Absolute(const std::string& path) { return !path.empty() && files::PathOf(path).is_absolute(); }

}  // namespace

std::string StateFolder() {
  std::string base = FromEnvironment();
  if (!Absolute(base)) base = FromKnownFolder();
  if (!Absolute(base)) return {};
  if (base.back() != '\\' && base.back() != '/') base += '\\';
  return base + FOLDER_NAME;
}

const char* NoStateFolderReason() {
  return "LOCALAPPDATA is not set and Windows names no local application data folder";
}

}  // namespace varnholt::history
