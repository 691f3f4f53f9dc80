// Folders and files on Windows: wide calls on \\?\ paths (no 260-character
// limit), every handle shared for read, write and delete, reparse points
// opened as themselves and refused, a lock on one byte far past any data.
#include "files/folder.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <cwctype>
#include <utility>

#include "files/system_error.h"
#include "text/utf16.h"

namespace varnholt::files {

namespace {

// Does the work behind FileHandle and Folder with wide Win32 calls. A UTF-8 path goes through
// SystemPath, and a name in a folder through Inside, which builds a full path from m_path; the
// folder's own handle is not used to look names up. OpenAppend and OpenRead share OpenRegular,
// which opens first and judges the open handle afterwards. System failures pass through Failed,
// refusals made here through Refused or BadName. TryLock and WriteAll lock two neighbouring bytes,
// so the two kinds of lock do not meet.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Directories open only with backup semantics; a link is opened as itself.
constexpr DWORD AS_ITSELF = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// Mandatory range locks would stop readers: the lock sits where no data ever is.
constexpr DWORD LOCK_OFFSET_LOW = 0xFFFFFFFEu;
// With the low half this is offset 0x7FFFFFFFFFFFFFFE, so a one-byte lock ends at
// 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit offset. WriteAll takes the byte just before it.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFFu;
// One WriteFile or ReadFile at most; a DWORD count, and well within it.
constexpr std::size_t MOST_AT_ONCE = std::size_t{1} << 30;

HANDLE Handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t Native(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// wchar_t has 16 bits on Windows, so the units are the same. The pointer is good only while text
// lives and is unchanged.
const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::optional<std::u16string> Wide(const std::string& utf8) { return Utf16FromUtf8(utf8); }

// The full path with the \\?\ prefix that lifts the length limit; the
// prefix also turns off the name mending (trailing dots, device names)
// that a plain path gets.
std::optional<std::u16string> SystemPath(const std::string& utf8) {
  std::optional<std::u16string> wide = Wide(utf8);
  if (!wide || wide->empty()) return std::nullopt;
  for (char16_t& c : *wide) {
    if (c == u'/') c = u'\\';
  }
  // A path that already has a prefix goes through as it is; a second one would spoil it.
  if (wide->rfind(u"\\\\?\\", 0) == 0 || wide->rfind(u"\\\\.\\", 0) == 0) return wide;
  // This call returns the size with the closing null, the next one the length without it: C:\a
  // gives 5, then 4, and resize drops the null. A length of needed or more means the answer grew
  // between the calls, for instance because the current folder changed.
  const DWORD needed = GetFullPathNameW(W(*wide), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::u16string full(needed, u'\0');
  const DWORD length = GetFullPathNameW(W(*wide), needed, reinterpret_cast<wchar_t*>(full.data()), nullptr);
  if (length == 0 || length >= needed) return std::nullopt;
  full.resize(length);
  // \\server\share loses its two backslashes and becomes \\?\UNC\server\share, while C:\a becomes
  // \\?\C:\a.
  if (full.rfind(u"\\\\", 0) == 0) return u"\\\\?\\UNC\\" + full.substr(2);
  return u"\\\\?\\" + full;
}

// Link, NotRegular and InUse do not come from here: the callers set them once they know more than
// the error code says.
FileError Failed(DWORD code) {
  FileError error;
  error.code = static_cast<int>(code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      error.kind = FileError::Kind::Missing;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      error.kind = FileError::Kind::Taken;
      break;
    case ERROR_DIRECTORY:
      error.kind = FileError::Kind::NotFolder;
      break;
    default:
      error.kind = FileError::Kind::Other;
  }
  error.why = SystemErrorText(static_cast<int>(code));
  return error;
}

FileError Refused(FileError::Kind kind, std::string why) {
  FileError error;
  error.kind = kind;
  error.why = std::move(why);
  return error;
}

FileError BadName() { return Refused(FileError::Kind::Other, "the name is not valid UTF-8"); }

// What an open handle is: a reparse point (never followed), a folder, a
// file on disk, or something else (a pipe, a console).
EntryKind KindOfHandle(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return EntryKind::Device;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return EntryKind::Unknown;
  // Tested before the folder bit, because a junction carries both; the other way round it would
  // pass for a plain folder.
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  return EntryKind::Regular;
}

// A name that is a reparse point by its attributes: Wine shows a host's
// symbolic link to a folder so, and opens its target whatever the flags.
bool NamedLink(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(W(path));
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing name would look
  // like a link.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens a name as itself; only a regular file is kept.
FileHandle OpenRegular(const std::u16string& path, DWORD access, DWORD disposition, FileError& error) {
  error = {};
  // Backup semantics let a folder open too, so that it is refused below as not a regular file
  // instead of failing with an access error. A link opens as itself, so even OPEN_ALWAYS does not
  // create its target.
  const HANDLE handle =
      CreateFileW(W(path), access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL, nullptr, disposition,
                  FILE_ATTRIBUTE_NORMAL | AS_ITSELF, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = Failed(GetLastError());
    return {};
  }
  // Takes the handle over before the checks, so that each refusal below closes it by returning.
  FileHandle file(Native(handle));
  const EntryKind kind = KindOfHandle(handle);
  if (kind == EntryKind::Link || NamedLink(path)) {
    error = Refused(FileError::Kind::Link, std::string("it is ") + Describe(EntryKind::Link));
    return {};
  }
  if (kind != EntryKind::Regular) {
    error = Refused(FileError::Kind::NotRegular, "not a regular file");
    return {};
  }
  return file;
}

std::optional<FileId> IdOfHandle(HANDLE handle) {
  FILE_ID_INFO info{};
  // The 128-bit id is asked for first; where the file system does not give it, the older 64-bit
  // index below stands in.
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
    FileId id{info.VolumeSerialNumber, 0, 0};
    // The two copies must cover the identifier exactly: bytes 0 to 7 go into low, 8 to 15 into
    // high.
    static_assert(sizeof info.FileId.Identifier == 2 * sizeof(std::uint64_t));
    std::memcpy(&id.low, info.FileId.Identifier, sizeof id.low);
    std::memcpy(&id.high, info.FileId.Identifier + sizeof id.low, sizeof id.high);
    return id;
  }
  BY_HANDLE_FILE_INFORMATION basic{};
  if (!GetFileInformationByHandle(handle, &basic)) return std::nullopt;
  // The index comes in two 32-bit halves: high 1 and low 2 make 0x100000002. The widening has to
  // come before the shift, or the high half would be lost.
  return FileId{basic.dwVolumeSerialNumber,
                (std::uint64_t{basic.nFileIndexHigh} << 32) | basic.nFileIndexLow, 0};
}

// Flags decide what a link means: IdOf passes AS_ITSELF and gets the link's own identity, IdOfPath
// leaves out the reparse flag and gets the target's. Both carry backup semantics, so folders have
// an identity too.
std::optional<FileId> IdOfName(const std::u16string& path, DWORD flags) {
  const HANDLE handle =
      CreateFileW(W(path), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileId> id = IdOfHandle(handle);
  CloseHandle(handle);
  return id;
}

}  // namespace

// Describe in folder.cpp puts this into its sentences, and the refusals here reach it through
// Describe.
const char* LinkNoun() { return "a symbolic link or junction"; }

// INVALID_HANDLE_VALUE is -1, the same as an empty m_native; some Win32 calls report failure with
// a null handle instead, so 0 counts as closed as well.
bool FileHandle::IsOpen() const { return m_native != -1 && m_native != 0; }

bool FileHandle::Close() {
  if (!IsOpen()) return true;
  // m_native is emptied before CloseHandle runs, so the destructor cannot close the same value
  // again, even after a failure.
  return CloseHandle(Handle(std::exchange(m_native, -1))) != 0;
}

bool FileHandle::WriteAll(std::string_view bytes, std::string& error) {
  // Write would cut the count to MOST_AT_ONCE, and the shortfall would then be reported as a full
  // disk.
  if (bytes.size() > MOST_AT_ONCE) {
    error = "too much for one write";
    return false;
  }
  // Appenders wait for each other on a byte of their own far past any data
  // (TryLock's stays free): the system puts a FILE_APPEND_DATA write at the
  // end, but Wine finds the end first and writes there after, so two
  // appenders could land on one offset. A holder that dies lets go.
  OVERLAPPED appending{};
  appending.Offset = LOCK_OFFSET_LOW - 1;
  appending.OffsetHigh = LOCK_OFFSET_HIGH;
  // Without LOCKFILE_FAIL_IMMEDIATELY this waits until another appender lets go, where TryLock
  // would return at once.
  const bool locked = LockFileEx(Handle(m_native), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &appending) != 0;
  const long written = Write(bytes.data(), bytes.size());
  // Read before the unlock, which can replace the last error with its own.
  const int code = LastSystemError();
  if (locked) UnlockFileEx(Handle(m_native), 0, 1, 0, &appending);
  if (written < 0) {
    error = SystemErrorText(code);
    return false;
  }
  if (static_cast<std::size_t>(written) != bytes.size()) {
    error = "the disk is full";
    return false;
  }
  return true;
}

long FileHandle::Write(const char* bytes, std::size_t size) {
  DWORD written = 0;
  // The cap keeps the result within long, which has 32 bits on Windows: 2^30 is below 2^31 - 1. A
  // larger size comes back as a short count, and the caller goes on with the rest.
  const DWORD count = static_cast<DWORD>(size < MOST_AT_ONCE ? size : MOST_AT_ONCE);
  if (!WriteFile(Handle(m_native), bytes, count, &written, nullptr)) return -1;
  return static_cast<long>(written);
}

std::ptrdiff_t FileHandle::Read(std::uint8_t* into, std::size_t size, std::string& error) {
  DWORD got = 0;
  const DWORD count = static_cast<DWORD>(size < MOST_AT_ONCE ? size : MOST_AT_ONCE);
  if (!ReadFile(Handle(m_native), into, count, &got, nullptr)) {
    error = SystemErrorText(LastSystemError());
    return -1;
  }
  // At the end of a file ReadFile succeeds with a count of 0, which is the value the header
  // promises there.
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t FileHandle::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t size,
                                  std::string& error) const {
  OVERLAPPED at{};
  // The offset travels in two halves: 0x100000002 becomes Offset 2 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD count = static_cast<DWORD>(size < MOST_AT_ONCE ? size : MOST_AT_ONCE);
  if (!ReadFile(Handle(m_native), into, count, &got, &at)) {
    const DWORD code = GetLastError();
    // With an explicit offset, a read at or past the end fails with this code instead of
    // succeeding with 0; it is turned back into the 0 that Read gives.
    if (code == ERROR_HANDLE_EOF) return 0;
    error = SystemErrorText(static_cast<int>(code));
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::optional<std::uint64_t> FileHandle::Position() const {
  LARGE_INTEGER at{};
  // A move by 0 from the current place changes nothing and reports where that is.
  if (!SetFilePointerEx(Handle(m_native), LARGE_INTEGER{}, &at, FILE_CURRENT)) return std::nullopt;
  return static_cast<std::uint64_t>(at.QuadPart);
}

std::optional<FileId> FileHandle::Id() const { return IdOfHandle(Handle(m_native)); }

bool FileHandle::TryLock() {
  OVERLAPPED at{};
  at.Offset = LOCK_OFFSET_LOW;
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  // The system allows a lock past the end of the file and does not grow the file for it. False
  // covers a lock held elsewhere as well as a failed call.
  return LockFileEx(Handle(m_native), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// The range must be the very one TryLock took; a different offset or length would release nothing.
void FileHandle::Unlock() {
  OVERLAPPED at{};
  at.Offset = LOCK_OFFSET_LOW;
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  UnlockFileEx(Handle(m_native), 0, 1, 0, &at);
}

void FileHandle::SetHidden(bool hidden) {
  FILE_BASIC_INFO info{};
  // The times share this structure with the attributes, so the current values are read first and
  // written back with the change.
  if (!GetFileInformationByHandleEx(Handle(m_native), FileBasicInfo, &info, sizeof info)) return;
  const DWORD before = info.FileAttributes;
  info.FileAttributes = hidden ? (before | FILE_ATTRIBUTE_HIDDEN) : (before & ~DWORD{FILE_ATTRIBUTE_HIDDEN});
  // An attribute value of 0 means "leave as it is" to the system. When HIDDEN was the only
  // attribute, clearing it gives 0, and NORMAL has to be written for the change to take effect.
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (info.FileAttributes != before) SetFileInformationByHandle(Handle(m_native), FileBasicInfo, &info, sizeof info);
}

Folder::Opened Folder::Open(const std::string& path, bool followLink) {
  Opened opened;
  const std::optional<std::u16string> wide = SystemPath(path);
  if (!wide) {
    opened.error = BadName();
    return opened;
  }
  // With followLink the handle is the target's, so KindOfHandle sees a folder; without it a link
  // opens as itself and is refused below.
  const DWORD flags = followLink ? FILE_FLAG_BACKUP_SEMANTICS : AS_ITSELF;
  const HANDLE handle = CreateFileW(W(*wide), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL,
                                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    opened.error = Failed(GetLastError());
    return opened;
  }
  // The name is asked about only when links are refused; with followLink a link's own attributes
  // would turn away a good target.
  const EntryKind kind = !followLink && NamedLink(*wide) ? EntryKind::Link : KindOfHandle(handle);
  if (kind != EntryKind::Folder) {
    // No Folder owns the handle yet, so it has to be closed by hand.
    CloseHandle(handle);
    opened.error = kind == EntryKind::Link
                       ? Refused(FileError::Kind::Link, std::string("it is ") + Describe(EntryKind::Link))
                       : Refused(FileError::Kind::NotFolder, "not a folder");
    return opened;
  }
  opened.folder.reset(new Folder(path, Native(handle)));
  return opened;
}

Folder::~Folder() { CloseHandle(Handle(m_native)); }

std::string Folder::Shown(std::string_view name) const {
  std::string shown = m_path;
  // Either separator at the end counts, so a path given as C:/ does not get a second one.
  if (shown.empty() || (shown.back() != '\\' && shown.back() != '/')) shown += '\\';
  return shown.append(name);
}

namespace {

// The system's form of a name in folder.
std::optional<std::u16string> Inside(const std::string& folder, const std::string& name) {
  std::optional<std::u16string> path = SystemPath(folder);
  const std::optional<std::u16string> leaf = Wide(name);
  if (!path || !leaf || leaf->empty()) return std::nullopt;
  if (path->back() != u'\\') *path += u'\\';
  return *path + *leaf;
}

}  // namespace

std::vector<std::string> Folder::Names(std::string& error) const {
  std::vector<std::string> names;
  const std::optional<std::u16string> pattern = Inside(m_path, "*");
  if (!pattern) {
    error = BadName().why;
    return names;
  }
  WIN32_FIND_DATAW found{};
  // FindExInfoBasic leaves out the short 8.3 names, which are not used here.
  const HANDLE search =
      FindFirstFileExW(W(*pattern), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // No match at all is an empty folder, not an error: the root of a drive has no . and ..
    // entries to be found.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) error = SystemErrorText(LastSystemError());
    return names;
  }
  // The first search call has already filled found, so the entry is used before the next one is
  // fetched.
  do {
    const std::string name = Utf8FromUtf16(reinterpret_cast<const char16_t*>(found.cFileName));
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

std::optional<FileId> Folder::IdOf(const std::string& name) const {
  const std::optional<std::u16string> path = Inside(m_path, name);
  if (!path) return std::nullopt;
  return IdOfName(*path, AS_ITSELF);
}

FileHandle Folder::CreateNew(const std::string& name, bool hidden, FileError& error) const {
  error = {};
  const std::optional<std::u16string> path = Inside(m_path, name);
  if (!path) {
    error = BadName();
    return {};
  }
  const DWORD attributes = hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  // CREATE_NEW checks and creates in one step, and an existing name comes back as Taken through
  // Failed. The hidden attribute goes in with the creation, so the file is at no moment visible
  // without it.
  const HANDLE handle = CreateFileW(W(*path), GENERIC_WRITE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, CREATE_NEW,
                                    attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = Failed(GetLastError());
    return {};
  }
  return FileHandle(Native(handle));
}

FileHandle Folder::OpenAppend(const std::string& name, FileError& error) const {
  const std::optional<std::u16string> path = Inside(m_path, name);
  if (!path) {
    error = BadName();
    return {};
  }
  // Append data without write data: every WriteFile lands at the end, as one.
  return OpenRegular(*path, FILE_APPEND_DATA | FILE_READ_DATA, OPEN_ALWAYS, error);
}

FileHandle Folder::OpenRead(const std::string& name, FileError& error) const {
  const std::optional<std::u16string> path = Inside(m_path, name);
  if (!path) {
    error = BadName();
    return {};
  }
  // OPEN_EXISTING creates nothing, so an absent name comes back as Missing.
  return OpenRegular(*path, GENERIC_READ, OPEN_EXISTING, error);
}

bool Folder::Remove(const std::string& name, FileError& error) const {
  const std::optional<std::u16string> path = Inside(m_path, name);
  if (!path) {
    error = BadName();
    return false;
  }
  // Acts on a link itself, not on its target, and fails on a folder.
  if (DeleteFileW(W(*path))) return true;
  error = Failed(GetLastError());
  return false;
}

bool Folder::Rename(const std::string& from, const std::string& to, FileError& error) const {
  const std::optional<std::u16string> source = Inside(m_path, from);
  const std::optional<std::u16string> target = Inside(m_path, to);
  if (!source || !target) {
    error = BadName();
    return false;
  }
  // Without the replace flag an existing target would make the move fail.
  if (MoveFileExW(W(*source), W(*target), MOVEFILE_REPLACE_EXISTING)) return true;
  const DWORD code = GetLastError();
  // The general answer is filled in first; the case below changes kind and why but leaves the
  // system's number in code.
  error = Failed(code);
  // Windows will not replace a name another handle holds open.
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
    error.kind = FileError::Kind::InUse;
    error.why = "it is in use by another program";
  }
  return false;
}

std::string MakeFolders(const std::string& path) {
  const std::optional<std::u16string> full = SystemPath(path);
  if (!full) return "cannot create " + path + ": " + BadName().why;
  // Past the root: \\?\C:\ or \\?\UNC\server\share\.
  std::size_t root = 4;
  if (full->rfind(u"\\\\?\\UNC\\", 0) == 0) {
    // Position 8 is where the server name starts after \\?\UNC\. The first find stops at the
    // backslash behind the server, the second at the one behind the share, neither of which can be
    // created as a folder.
    root = full->find(u'\\', full->find(u'\\', 8) + 1);
  } else if (full->size() > 6 && (*full)[5] == u':') {
    root = 7;
  }
  // For \\?\C:\a\b the search starts at 7 and finds the backslash at 8, so \\?\C:\a is made first
  // and the whole path in the last round. That round returns before slash + 1 could wrap round to
  // 0.
  for (std::size_t slash = full->find(u'\\', root);; slash = full->find(u'\\', slash + 1)) {
    const std::u16string part = full->substr(0, slash);
    // A part no longer than root is the drive or share itself, and one ending in a backslash comes
    // from a doubled or closing separator; both are passed over.
    if (part.size() > root && part.back() != u'\\' && !CreateDirectoryW(W(part), nullptr)) {
      const DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS) {
        return "cannot create " + Utf8FromUtf16(part.substr(part.rfind(u"\\\\?\\", 0) == 0 ? 4 : 0)) + ": " +
               SystemErrorText(static_cast<int>(code));
      }
    }
    if (slash == std::u16string::npos) return {};
  }
}

std::optional<FileId> IdOfPath(const std::string& path) {
  const std::optional<std::u16string> full = SystemPath(path);
  if (!full) return std::nullopt;
  return IdOfName(*full, FILE_FLAG_BACKUP_SEMANTICS);
}

namespace {

// Names Windows takes for a device in any folder, and device paths.
bool IsDeviceName(const std::string& path) {
  if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return true;
  const std::size_t slash = path.find_last_of("\\/");
  std::string stem = path.substr(slash == std::string::npos ? 0 : slash + 1);
  // An extension or a stream name does not hide a device: C:\x\nul.txt is cut to nul and matches
  // once it is in capitals. Spaces before the dot go as well, so "NUL .txt" matches too.
  stem = stem.substr(0, stem.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::towupper(static_cast<unsigned char>(c)));
  static const std::array<const char*, 6> named = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : named) {
    if (stem == device) return true;
  }
  // COM1..COM9 and LPT1..LPT9.
  return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// What the attributes of a name say it is, not following a link.
EntryKind KindOfName(const std::u16string& path, std::string& why) {
  const DWORD attributes = GetFileAttributesW(W(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // A missing parent counts as Missing too, not just a missing last name.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::Missing;
    why = SystemErrorText(static_cast<int>(code));
    return EntryKind::Unknown;
  }
  // The link bit comes first, as in KindOfHandle, because a junction has the folder bit as well.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Device;
  return EntryKind::Regular;
}

}  // namespace

EntryKind Folder::KindOf(const std::string& name, std::string& why) const {
  const std::optional<std::u16string> path = Inside(m_path, name);
  if (!path) {
    why = BadName().why;
    return EntryKind::Unknown;
  }
  return KindOfName(*path, why);
}

EntryKind KindOfPath(const std::string& path, std::string& why) {
  if (IsDeviceName(path)) return EntryKind::Device;
  const std::optional<std::u16string> full = SystemPath(path);
  if (!full) {
    why = BadName().why;
    return EntryKind::Unknown;
  }
  return KindOfName(*full, why);
}

std::uint64_t CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace varnholt::files
