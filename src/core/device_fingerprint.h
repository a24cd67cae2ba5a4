// The device fingerprint: SHA-256 of the computer's hardware and system
// identifiers joined with "|". Computing it never fails and never throws.
//
// Blocking: on Windows it runs two wmic commands, each limited to WMIC_TIME_LIMIT (so that
// a hanging command cannot hold up start-up). Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

inline constexpr std::chrono::milliseconds WMIC_TIME_LIMIT{5000};

// Runs a command line through the system shell: its standard output, or nothing when it
// could not be started, failed or ran out of time.
using CommandRunner = std::function<std::optional<std::string>(const std::string& command_line)>;

// Where the identifiers come from. Every member may be left empty (it then counts as an empty
// identifier). default_fingerprint_sources() reads the real computer.
struct FingerprintSources {
    std::function<std::string()> system_name;           // "Windows" when lower-cased begins with "win"
    std::function<std::string()> machine_guid;          // Windows only
    std::function<std::string()> bios_uuid;             // Windows only
    std::function<std::string()> disk_serial;           // Windows only
    std::function<std::string()> host_name;
    std::function<std::string()> machine;
    std::function<std::string()> processor;
    std::function<std::string()> computer_name;         // environment "COMPUTERNAME"
    std::function<std::string()> platform_description;  // for the fallback text
};
FingerprintSources default_fingerprint_sources();

// The fingerprint of this computer: 64 lower-case hexadecimal digits.
std::string generate_device_fingerprint();
// The same from the given sources.
std::string generate_device_fingerprint(const FingerprintSources& sources);

// The text that is hashed: the identifiers list (in order) read from `sources`, blank ones
// dropped, the rest trimmed and joined with "|"; "unknown|{platform description}" when none
// is left.
std::string fingerprint_text(const FingerprintSources& sources);
// The join of step 4 alone: blank identifiers dropped, the rest trimmed, joined with "|".
std::string join_identifiers(const std::vector<std::string>& identifiers);

// Whether an operating-system name means Windows (lower-cased, it begins with "win").
bool is_windows_name(std::string_view system_name);

// SHA-256 of the text's UTF-8 bytes, 64 lower-case hex digits; bytes that are not valid UTF-8
// are left out first.
std::string _sha256_hex(std::string_view text);

// The machine GUID from the registry, trimmed; empty off Windows or on any failure.
std::string _win_machine_guid();

// The first value line of a command's output: decoded as UTF-8 dropping invalid bytes, split
// at LF, CR and CR LF, each line trimmed; empty lines and lines holding `header` (any letter
// case) skipped. Empty when the command fails or nothing is left. The default runner uses
// the system shell with WMIC_TIME_LIMIT.
std::string _wmic_first_value(const std::string& command_line, std::string_view header,
                              const CommandRunner& run = {});
// The parsing part of _wmic_first_value, on captured output.
std::string _first_value_line(std::string_view output, std::string_view header);

std::string _win_bios_uuid(const CommandRunner& run = {});
std::string _win_disk_serial(const CommandRunner& run = {});

}  // namespace kestrune
