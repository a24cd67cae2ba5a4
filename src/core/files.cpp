#include "core/files.h"

#include "core/errors.h"
#include "core/utils.h"

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace kestrune {

void write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                          std::string_view what) {
    const std::string name = what.empty() ? path.string() : std::string(what) + " " + path.string();
    std::filesystem::path tmp = path;
    tmp += ".tmp-" + uuid4().substr(0, 8);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
            throw OSError("cannot write " + name);
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
#ifdef _WIN32
    // Windows refuses to replace a file that a reader holds open at this moment (a sharing
    // violation, reported as access denied). Readers hold it only while they read it: try
    // again for up to two seconds before giving up.
    for (int i = 0; ec == std::errc::permission_denied && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ec.clear();
        std::filesystem::rename(tmp, path, ec);
    }
#endif
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw OSError("cannot write " + name + ": " + ec.message());
    }
}

}  // namespace kestrune
