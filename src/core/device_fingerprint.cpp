/*
 * Builds the device fingerprint. Each FingerprintSources member is read through read_source, which
 * turns an absent or throwing source into empty text. fingerprint_text calls the three
 * Windows-only sources only when the system name starts with "win", then reads the host, machine,
 * processor and computer names, and joins the non-blank ones with "|". generate_device_fingerprint
 * hashes that text to hex, falling back first to a fixed text and then to 64 zeros. The wmic
 * helpers run a command, through a given runner or the platform shell with WMIC_TIME_LIMIT, and
 * keep the first output line that is not the column header.
 */
#include "core/device_fingerprint.h"

#include "core/platform.h"
#include "core/utf8.h"
#include "core/utils.h"

namespace kestrune {

namespace {

// Besides the usual ASCII white space, bytes 0x1c to 0x1f (the file, group, record and unit
// separators) count as space, so trim strips them too.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (c >= '\x1c' && c <= '\x1f');
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only ASCII letters change; every other byte, including UTF-8 multi-byte sequences,
        // passes through unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A source's value; a missing source or one that throws gives the empty text.
std::string read_source(const std::function<std::string()>& source) {
    if (!source) return {};
    try {
        return source();
    } catch (...) {
        return {};
    }
}

std::optional<std::string> run_with_limit(const std::string& command_line) {
    return platform::run_shell_command(command_line, WMIC_TIME_LIMIT);
}

}  // namespace

// rfind at position 0 matches only at the start: "Windows" and "win32" count, "Darwin" does not.
bool is_windows_name(std::string_view system_name) { return lower_ascii(system_name).rfind("win", 0) == 0; }

std::string _sha256_hex(std::string_view text) { return sha256_hex(utf8::repair(text, "")); }

std::string _win_machine_guid() {
    try {
        // Any exception from the registry read gives empty text, the same as an empty GUID, so
        // join_identifiers just drops it.
        return std::string(trim(platform::win_machine_guid_raw()));
    } catch (...) {
        return {};
    }
}

std::string _first_value_line(std::string_view output, std::string_view header) {
    const std::string text = utf8::repair(output, "");
    const std::string header_lower = lower_ascii(header);
    std::size_t start = 0;
    // The `<=` lets an empty text enter once: end is 0, the line is empty, and the break below
    // then returns empty.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trim(std::string_view(text).substr(start, end - start));
        // Any line containing the header text anywhere is skipped, not only an exact match. For
        // "UUID\r\nABC-1\r\n", the "UUID" line is passed over and "ABC-1" is returned.
        if (!line.empty() && lower_ascii(line).find(header_lower) == std::string::npos) {
            return std::string(line);
        }
        // The last line has been examined and nothing follows it.
        if (end >= text.size()) break;
        // CR LF is one line break.
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return {};
}

std::string _wmic_first_value(const std::string& command_line, std::string_view header, const CommandRunner& run) {
    try {
        // An empty runner selects the platform shell with the time limit. An exception from either
        // runner, or no output, gives empty text.
        const auto output = run ? run(command_line) : run_with_limit(command_line);
        if (!output) return {};
        return _first_value_line(*output, header);
    } catch (...) {
        return {};
    }
}

std::string _win_bios_uuid(const CommandRunner& run) {
    return _wmic_first_value("wmic csproduct get uuid", "UUID", run);
}

std::string _win_disk_serial(const CommandRunner& run) {
    return _wmic_first_value("wmic diskdrive get serialnumber", "SerialNumber", run);
}

// Each lambda calls the platform only when it is read, so building the sources costs nothing.
// fingerprint_text decides which ones run; the wmic commands run only for a Windows system name.
FingerprintSources default_fingerprint_sources() {
    FingerprintSources s;
    s.system_name = [] { return platform::system_name(); };
    s.machine_guid = [] { return _win_machine_guid(); };
    s.bios_uuid = [] { return _win_bios_uuid(); };
    s.disk_serial = [] { return _win_disk_serial(); };
    s.host_name = [] { return platform::host_name(); };
    s.machine = [] { return platform::machine_name(); };
    s.processor = [] { return platform::processor_description(); };
    s.computer_name = [] { return platform::getenv_str("COMPUTERNAME"); };
    s.platform_description = [] { return platform::platform_description(); };
    return s;
}

std::string join_identifiers(const std::vector<std::string>& identifiers) {
    std::string out;
    for (const auto& id : identifiers) {
        const std::string_view t = trim(id);
        // Identifiers that trim to nothing are skipped, so no empty fields or doubled "|" appear:
        // {" a ", "", "b"} gives "a|b".
        if (t.empty()) continue;
        if (!out.empty()) out.push_back('|');
        out.append(t);
    }
    return out;
}

std::string fingerprint_text(const FingerprintSources& sources) {
    std::vector<std::string> ids;
    // The Windows-only sources come first and are not called at all for other system names, so the
    // identifier order differs between platforms.
    if (is_windows_name(read_source(sources.system_name))) {
        ids.push_back(read_source(sources.machine_guid));
        ids.push_back(read_source(sources.bios_uuid));
        ids.push_back(read_source(sources.disk_serial));
    }
    ids.push_back(read_source(sources.host_name));
    ids.push_back(read_source(sources.machine));
    ids.push_back(read_source(sources.processor));
    ids.push_back(read_source(sources.computer_name));
    std::string text = join_identifiers(ids);
    // The fallback keeps the "unknown|" prefix even when the description is empty as well, giving
    // just "unknown|".
    if (text.empty()) text = "unknown|" + read_source(sources.platform_description);
    return text;
}

std::string generate_device_fingerprint(const FingerprintSources& sources) {
    try {
        return _sha256_hex(fingerprint_text(sources));
    } catch (...) {
        // Only the digest itself could fail (out of memory, a broken crypto library).
        try {
            return _sha256_hex("unknown|");
        } catch (...) {
            // Used only when hashing itself fails twice; 64 zeros keep the promised length of 64
            // hex digits.
            return std::string(64, '0');
        }
    }
}

std::string generate_device_fingerprint() { return generate_device_fingerprint(default_fingerprint_sources()); }

}  // namespace kestrune
