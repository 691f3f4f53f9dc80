// `winusb-inf --id VID:PID... [--output FILE [--force]]`: the INF on stdout or
// in a file, never over an existing file unless asked.
#include <chrono>
#include <cstdio>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/winusb_inf.h"
#include "files/folder.h"
#include "files/native_path.h"
#include "files/regular_file.h"
#include "files/system_error.h"
#include "text/outside_text.h"

namespace varnholt::cli {

namespace {

InfDate Today() {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return {static_cast<int>(day.year()), static_cast<int>(static_cast<unsigned>(day.month())),
          static_cast<int>(static_cast<unsigned>(day.day()))};
}

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "varnholt-updater-cli: %s\n", ForTerminal(message).c_str());
  return status;
}

// A new file at path, refused when the name is taken: an INF someone signed
// must not be lost to a slip of the command line.
int WriteNew(const std::string& path, const std::string& text) {
  const std::filesystem::path whole = files::PathOf(path);
  const std::string name = files::Utf8Of(whole.filename());
  if (name.empty() || name == "." || name == "..") return Fail(EXIT_USAGE, path + " names a folder, not a file");
  const std::string parent = whole.has_parent_path() ? files::Utf8Of(whole.parent_path()) : ".";
  // The folder is the user's choice; only the file itself must be new.
  const files::Folder::Opened folder = files::Folder::Open(parent, true);
  if (!folder.folder) return Fail(EXIT_UPDATE_FAILED, "cannot write " + path + ": " + folder.error.why);
  files::FileError error;
  files::FileHandle file = folder.folder->CreateNew(name, false, error);
  if (error.kind == files::FileError::Kind::Taken) {
    return Fail(EXIT_USAGE, path + " exists; nothing written. Give --force to replace it.");
  }
  if (!file.IsOpen()) return Fail(EXIT_UPDATE_FAILED, "cannot write " + path + ": " + error.why);
  std::string why;
  const bool written = file.WriteAll(text, why);
  if (!file.Close() && written) why = files::SystemErrorText(files::LastSystemError());
  if (!written || !why.empty()) {
    // Half an INF is worse than none.
    files::FileError ignored;
    folder.folder->Remove(name, ignored);
    return Fail(EXIT_UPDATE_FAILED, "cannot write " + path + ": " + why);
  }
  return EXIT_UPDATE_SUCCESS;
}

}  // namespace

int RunWinUsbInf(const WinUsbInfOptions& options) {
  const std::string inf = BuildWinUsbInf(options.ids, Today(), VARNHOLT_VERSION);
  if (options.outputPath.empty()) {
    const bool written = std::fwrite(inf.data(), 1, inf.size(), stdout) == inf.size();
    if (std::fflush(stdout) != 0 || !written) return Fail(EXIT_UPDATE_FAILED, "cannot write the INF to stdout");
    return EXIT_UPDATE_SUCCESS;
  }
  if (options.force) {
    const std::string why = files::ReplaceRegularFile(options.outputPath, inf);
    if (!why.empty()) return Fail(EXIT_UPDATE_FAILED, "cannot write " + options.outputPath + ": " + why);
  } else if (const int status = WriteNew(options.outputPath, inf); status != EXIT_UPDATE_SUCCESS) {
    return status;
  }
  std::string ids;
  for (const UsbId& id : options.ids) ids += (ids.empty() ? "" : ", ") + FormatUsbId(id);
  std::printf("Wrote %s for %s.\n", ForTerminal(options.outputPath).c_str(), ids.c_str());
  return EXIT_UPDATE_SUCCESS;
}

}  // namespace varnholt::cli
