// System-wide constants and the slave's settings record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrune {

inline constexpr const char* APP_NAME = "Kestrune (HEDGING)";
inline constexpr const char* DEFAULT_HUB_HOST = "127.0.0.1";
inline constexpr int DEFAULT_HUB_PORT = 5005;
inline constexpr int DEFAULT_SNAPSHOT_MS = 500;
inline constexpr double DEFAULT_MULTIPLIER = 1.0;
inline constexpr std::int64_t DEFAULT_MAGIC = 777001;
// Largest frame payload in bytes (2 MiB); binds writers and readers alike.
inline constexpr std::size_t MAX_FRAME_BYTES = 2097152;

// The directories and files that depend on where the application is installed. Computed once
// per process, on first use, which also creates the data directory.
struct ConfigPaths {
    std::filesystem::path root_dir;       // the application's root directory
    std::filesystem::path data_dir;       // DATA_DIR: root_dir / "data"
    std::filesystem::path mapping_file;   // MAPPING_FILE: data_dir / "mapping.json"
    std::filesystem::path settings_file;  // SETTINGS_FILE: data_dir / "settings.json"
    // Empty when the data directory exists; otherwise why it could not be created. The
    // application goes on without it and logs this text once as a warning.
    std::string data_dir_error;
};

// The root directory is, in this order: the directory named by the environment variable
// "KESTRUNE_ROOT"; the parent of the executable's directory when that directory is called
// "bin" (an installed build, or build/bin of the build tree); the executable's directory.
// Thread-safe; never throws.
const ConfigPaths& config();

// The rule above as a pure function, for tests: `exe` is the executable's path.
std::filesystem::path root_dir_for(const std::filesystem::path& exe, const std::string& env_root);
// Creates `data_dir` with its parents; returns the error text, empty on success.
std::string ensure_data_dir(const std::filesystem::path& data_dir);

// The settings record of a slave application. Any subset of fields may be given; the rest
// keep these defaults.
struct SlaveSettings {
    std::string hub_host = DEFAULT_HUB_HOST;
    int hub_port = DEFAULT_HUB_PORT;
    double multiplier = DEFAULT_MULTIPLIER;
    std::int64_t magic = DEFAULT_MAGIC;
    std::string symbol_suffix;
    std::string symbol_prefix;
    bool execution_enabled = true;
};

}  // namespace kestrune
