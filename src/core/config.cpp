/*
 * Works out, once per process, where the application's root, data directory and data files live,
 * and creates the data directory. root_dir_for and ensure_data_dir hold the rules, and config
 * applies them in order and caches the result.
 */
#include "core/config.h"

#include "core/platform.h"

namespace kestrune {

namespace fs = std::filesystem;

fs::path root_dir_for(const fs::path& exe, const std::string& env_root) {
    if (!env_root.empty()) return fs::path(env_root);
    fs::path dir = exe.parent_path();
    // An executable path with no directory part falls back to the working directory; if that also
    // fails, dir stays empty.
    if (dir.empty()) {
        std::error_code ec;
        dir = fs::current_path(ec);
    }
    if (dir.filename() == "bin") return dir.parent_path();
    return dir;
}

std::string ensure_data_dir(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return "cannot create data directory " + data_dir.string() + ": " + ec.message();
    // create_directories reports no error when the path already exists, so a plain file sitting at
    // that path is caught only here.
    if (!fs::is_directory(data_dir, ec)) return "data directory is not a directory: " + data_dir.string();
    return {};
}

const ConfigPaths& config() {
    // A function-local static is initialised once, and concurrent first callers wait for it.
    static const ConfigPaths paths = [] {
        ConfigPaths p;
        std::error_code ec;
        fs::path exe = platform::executable_path();
        p.root_dir = root_dir_for(exe, platform::getenv_str("KESTRUNE_ROOT"));
        fs::path abs = fs::weakly_canonical(p.root_dir, ec);
        // When canonicalisation fails, the root is kept as computed.
        if (!ec) p.root_dir = abs;
        p.data_dir = p.root_dir / "data";
        p.mapping_file = p.data_dir / "mapping.json";
        p.settings_file = p.data_dir / "settings.json";
        p.data_dir_error = ensure_data_dir(p.data_dir);
        return p;
    }();
    return paths;
}

}  // namespace kestrune
