// The operating-system services that the core needs and the standard library does not give.
// One implementation per platform: platform_posix.cpp, platform_win.cpp.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune::platform {

// Absolute path of the running executable, links resolved; empty when it cannot be found.
std::filesystem::path executable_path();

// The value of an environment variable; empty when unset.
std::string getenv_str(const char* name);

}  // namespace kestrune::platform
