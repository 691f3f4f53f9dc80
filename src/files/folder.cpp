// What a name is, in the words the messages use on every platform.
#include "files/folder.h"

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

}  // namespace varnholt::files
