#include "core/platform.h"

#include <cstdlib>
#include <system_error>

namespace kestrune::platform {

std::filesystem::path executable_path() {
    std::error_code ec;
#if defined(__APPLE__)
    // Good enough for a development build on macOS.
    auto p = std::filesystem::current_path(ec);
#else
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    return ec ? std::filesystem::path() : p;
}

std::string getenv_str(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace kestrune::platform
