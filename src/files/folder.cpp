// What a name is, in the words the messages use on every platform.
#include "files/folder.h"

#include <utility>

namespace varnholt::files {

// The platform's word for a link: a junction is one too on Windows.
const char* LinkNoun();

const char* Describe(EntryKind kind) {
  switch (kind) {
    case EntryKind::Regular: return "a regular file";
    case EntryKind::Folder: return "a folder";
    case EntryKind::Link: return LinkNoun();
    case EntryKind::Fifo: return "a FIFO (named pipe)";
    case EntryKind::Device: return "a device";
    case EntryKind::Socket: return "a socket";
    case EntryKind::Missing: return "missing";
    case EntryKind::Other:
    case EntryKind::Unknown: break;
  }
  return "not a regular file";
}

// A handle is closed once, by whichever owner holds it last.
FileHandle::~FileHandle() { Close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept : m_native(std::exchange(other.m_native, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    m_native = std::exchange(other.m_native, -1);
  }
  return *this;
}

}  // namespace varnholt::files
