// Where the tool keeps its history and recordings for this user: the XDG
// state folder on Linux, the local application data folder on Windows.
#pragma once

#include <string>

namespace varnholt::history {

// The folder of the history (recordings go in a folder inside it); empty
// when the environment names none.
std::string StateFolder();

// Why StateFolder() is empty, in the platform's own words.
const char* NoStateFolderReason();

}  // namespace varnholt::history
