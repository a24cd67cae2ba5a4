// What a slave is set to do: the settings record plus the terminal, the master it follows and
// the volume rule, as read from and written to settings.json in its data directory, and the
// command line that overrides them. Pure and thread-safe, except the file functions, which
// touch only the given file.
#pragma once

#include "core/config.h"
#include "core/json.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace kestrune::slave {

struct SlaveConfig {
    SlaveSettings settings;
    std::string terminal;   // terminal path ("*.json": the simulated terminal); empty: default
    std::string master_id;  // empty: the hub's default master
    bool below_min_use_min = false;
    // Reconciliation: copy a master position missed while away only when it opened at most
    // this many seconds ago (negative: any age) and, when above 0, the price now is within
    // this many points of the master's open price.
    int max_open_age_s = 60;
    double max_deviation_points = 0.0;

    friend bool operator==(const SlaveConfig& a, const SlaveConfig& b) {
        const auto& x = a.settings;
        const auto& y = b.settings;
        return x.hub_host == y.hub_host && x.hub_port == y.hub_port &&
               x.multiplier == y.multiplier && x.magic == y.magic &&
               x.symbol_suffix == y.symbol_suffix && x.symbol_prefix == y.symbol_prefix &&
               x.execution_enabled == y.execution_enabled && a.terminal == b.terminal &&
               a.master_id == b.master_id && a.below_min_use_min == b.below_min_use_min &&
               a.max_open_age_s == b.max_open_age_s &&
               a.max_deviation_points == b.max_deviation_points;
    }
};

// The problem with a configuration in words, empty when it can be used: a multiplier that is
// not a positive finite number, a deviation that is negative or not finite, a port
// outside 1..65535, a magic below 0, an empty host, control characters in a text.
std::string config_problem(const SlaveConfig& c);

Json config_to_json(const SlaveConfig& c);
// Members that are missing or of the wrong type keep their defaults; `problems` gets one line
// for each member that was ignored.
SlaveConfig config_from_json(const Json& doc, std::vector<std::string>* problems = nullptr);

// Reads settings.json; a missing file gives the defaults. Throws ValueError naming the file
// for one that is not JSON.
SlaveConfig load_config(const std::filesystem::path& path,
                        std::vector<std::string>* problems = nullptr);
// Writes it (indented, temporary file + rename). Throws OSError.
void save_config(const std::filesystem::path& path, const SlaveConfig& c);

struct CommandLine {
    bool headless = false;
    bool autostart = false;
    bool help = false;
    bool dry_run = false;
    std::optional<std::string> terminal;
    std::optional<std::string> hub_host;
    std::optional<int> hub_port;
    std::vector<std::pair<std::string, int>> more_hubs;  // --hub's further hubs, dialled in turn
    std::optional<std::string> master_id;
    std::optional<double> multiplier;
    std::optional<std::int64_t> magic;
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
    std::optional<std::filesystem::path> data_dir;
    // --tls: TLS to the hub, its certificate checked against the system's CA store or --tls-ca.
    bool tls = false;
    std::optional<std::string> tls_ca;
    std::optional<int> max_open_age_s;
    std::optional<double> max_deviation_points;
};

// Reads the arguments after the program name. Throws ValueError with a one-line reason for an
// unknown option, a missing value or a value that does not parse.
CommandLine parse_command_line(const std::vector<std::string>& args);
std::string command_line_usage();
// The configuration with the command line's values put over it.
SlaveConfig apply_command_line(SlaveConfig c, const CommandLine& cl);

}  // namespace kestrune::slave
