// Paths are UTF-8 everywhere in the tool; the system takes them in its own
// form. std::filesystem::path built from a narrow string would go through
// the ANSI code page on Windows and lose every character outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varnholt::files {

std::filesystem::path PathOf(std::string_view utf8);
std::string Utf8Of(const std::filesystem::path& path);

}  // namespace varnholt::files
