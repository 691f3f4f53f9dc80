// The tests' process runner on Windows: CreateProcessW, two pipes, a reader thread each.
#include <windows.h>
#include <shellapi.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "files/native_path.h"
#include "support/process_windows.h"
#include "support/run_process.h"
#include "text/utf16.h"

namespace varnholt::test {
namespace {

// Starts a child through CreateProcessW and collects its stdout and stderr on one thread each,
// while the calling thread waits for the process under the time limit. UTF-8 arguments and
// variables are widened first, and text that does not convert throws before any process starts.
// The same command line and environment block are also offered on their own, through
// WindowsCommandLine and WindowsEnvironmentBlock. Our copies of the pipes' write ends must be
// closed before the readers are joined, or those would wait forever.
std::wstring Wide(const std::string& utf8) {
  const std::optional<std::u16string> u16 = Utf16FromUtf8(utf8);
  if (!u16) throw std::runtime_error("not UTF-8: " + utf8);
  return std::wstring(reinterpret_cast<const wchar_t*>(u16->c_str()), u16->size());
}

// One argument as the C runtime's parser reads it back: quoted when it has
// blanks or quotes, a quote's backslashes doubled and the quote escaped, and
// backslashes doubled before the closing quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes seen but not yet written; how many to write depends on the character after them.
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quote becomes 1 * 2 + 1 = 3: two that read back as one, and one
      // that escapes the quote.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Ours with the given variables set or replaced, as a block of NUL-ended
// strings ending in an empty one. Names compare without case on Windows.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::pair<std::wstring, std::wstring>> wideChanges;
  for (const auto& [name, value] : changes) wideChanges.emplace_back(Wide(name), Wide(value));
  std::wstring block;
  wchar_t* const ours = GetEnvironmentStringsW();
  for (const wchar_t* e = ours; e && *e; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    bool replaced = false;
    for (const auto& [name, value] : wideChanges) {
      // The "=" must stand right after the name, so PATH does not match "PATHEXT=..."; the size
      // test keeps that index inside the entry. Ignoring case lets PATH replace an inherited
      // "Path".
      replaced = replaced || (entry.size() > name.size() && entry[name.size()] == L'=' &&
                              CompareStringOrdinal(entry.c_str(), static_cast<int>(name.size()), name.c_str(),
                                                   static_cast<int>(name.size()), TRUE) == CSTR_EQUAL);
    }
    if (!replaced) block.append(entry).push_back(L'\0');
  }
  if (ours) FreeEnvironmentStringsW(ours);
  for (const auto& [name, value] : wideChanges) block.append(name + L"=" + value).push_back(L'\0');
  // With the NUL of the last entry before it, this one forms the empty string that ends the block.
  block.push_back(L'\0');
  return block;
}

// Owns one handle and closes it once, hence no copies. Both "no handle" values are skipped, since
// CreateFileW reports failure with INVALID_HANDLE_VALUE rather than null.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// Every child inherits every inheritable handle open at its start: two
// children started at once would each hold the other's pipe ends, and a
// reader would wait for the wrong child. One start at a time.
std::mutex g_startLock;

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessOptions& options) {
  if (args.empty()) throw std::invalid_argument("no program");
  // Not const: CreateProcessW may write into the command line's buffer.
  std::wstring line = WindowsCommandLine(args);
  std::wstring environment = EnvironmentBlock(options.environment);

  // These outlive the block below; the write ends and the input declared inside it close when it
  // ends.
  Handle outRead, errRead, process;
  DWORD processId = 0;
  {
    // Declared before the handles, so released after them: the inheritable write ends are closed
    // by the time another start may begin, also when something here throws.
    const std::lock_guard lock(g_startLock);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle outWrite, errWrite, input;
    if (!CreatePipe(&outRead.h, &outWrite.h, &inherit, 0) || !CreatePipe(&errRead.h, &errWrite.h, &inherit, 0))
      throw std::runtime_error("pipe");
    // CreatePipe made both ends inheritable; the read ends are ours alone, and the child must not
    // hold copies.
    SetHandleInformation(outRead.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.h, HANDLE_FLAG_INHERIT, 0);
    // Reading from NUL ends at once, so a child that reads its input does not wait on the test's
    // console.
    input.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.h;
    startup.hStdOutput = outWrite.h;
    startup.hStdError = errWrite.h;
    PROCESS_INFORMATION started{};
    const std::wstring program = Wide(args.front());
    // The program is named apart from the command line, so Windows need not guess where a path
    // with blanks ends.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), nullptr, &startup, &started)) {
      throw std::runtime_error("cannot start " + args.front() + " (error " + std::to_string(GetLastError()) + ")");
    }
    CloseHandle(started.hThread);
    process.h = started.hProcess;
    processId = started.dwProcessId;
  }

  // No poll on anonymous pipes: one reader each, until the writers are gone.
  ProcessResult result;
  std::mutex outputLock;
  const auto read = [&](HANDLE from, std::string& into, bool watched) {
    char buffer[4096];
    DWORD n = 0;
    // ReadFile fails once the last write end is closed, which ends the loop.
    while (ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      const std::lock_guard lock(outputLock);
      into.append(buffer, n);
      // Runs on the reader's thread with outputLock held, so a slow watch holds up both readers.
      if (watched && options.watch) options.watch(into, static_cast<pid_t>(processId));
    }
  };
  // Both readers start before the wait: a child that fills a pipe stops until someone drains it,
  // and would never end.
  std::thread outReader(read, outRead.h, std::ref(result.out), true);
  std::thread errReader(read, errRead.h, std::ref(result.err), false);

  const DWORD wait = options.limit == NO_TIME_LIMIT ? INFINITE : static_cast<DWORD>(options.limit.count());
  if (WaitForSingleObject(process.h, wait) == WAIT_TIMEOUT) {
    // 137 is 128 + 9, the exit code the POSIX runner reports after SIGKILL.
    TerminateProcess(process.h, 137);
    result.killed = true;
    // TerminateProcess can return before the process has ended, and the exit code is final only
    // after that.
    WaitForSingleObject(process.h, INFINITE);
  }
  outReader.join();
  errReader.join();
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  result.exitCode = static_cast<int>(code);
  return result;
}

std::wstring WindowsCommandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const std::string& arg : args) {
    // Even an empty first argument adds a pair of quotes, so an empty line means that nothing has
    // been written yet.
    if (!line.empty()) line += L' ';
    AppendQuoted(line, Wide(arg));
  }
  return line;
}

std::wstring WindowsEnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
  return EnvironmentBlock(changes);
}

std::filesystem::path CurrentProgram() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    // A name that does not fit is cut and n equals the buffer's size, so only a smaller n is
    // complete; otherwise the buffer doubles, from 260 to 520 and on.
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name);
    }
    name.resize(name.size() * 2);
  }
}

std::vector<std::string> CommandLineArguments() {
  int count = 0;
  wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) throw std::runtime_error("the command line cannot be read");
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8FromUtf16(reinterpret_cast<const char16_t*>(wide[i])));
  // The array and its strings are one allocation, freed by this single call.
  LocalFree(wide);
  return args;
}

std::pair<std::string, std::string> StateFolderVariable(const std::filesystem::path& folder) {
  // In UTF-8, because EnvironmentBlock widens the values from that.
  return {"LOCALAPPDATA", files::Utf8Of(folder)};
}

std::filesystem::path HistoryFileUnder(const std::filesystem::path& folder) {
  return folder / "Varnholt Updater" / "history.jsonl";
}

}  // namespace varnholt::test
