// What the Windows process runner builds for CreateProcessW, for tests that start programs they keep running.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace varnholt::test {

// args (UTF-8) as one command line that the C runtime's parser reads back unchanged.
std::wstring WindowsCommandLine(const std::vector<std::string>& args);
// Our environment with these variables set or replaced, as CreateProcessW takes it
// with CREATE_UNICODE_ENVIRONMENT.
std::wstring WindowsEnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& changes);

}  // namespace varnholt::test
