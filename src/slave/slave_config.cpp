/*
 * Converts the slave's configuration between its struct, JSON and the settings file, checks it,
 * and turns the command line into optional overrides. Loading runs the file text through
 * json_parse and then config_from_json. That function copies each correctly typed member over the
 * defaults and then checks the whole result with config_problem, so one failed check discards
 * every member read. Saving runs the other way, through config_to_json and write_file_replacing.
 * parse_command_line only records what was given. apply_command_line then writes those values over
 * a loaded configuration and leaves everything absent untouched.
 */
#include "slave/slave_config.h"

#include "core/files.h"
#include "core/text.h"

#include "copier/copy_book.h"
#include "core/errors.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace kestrune::slave {
namespace {

// Flags any byte below 0x20, or equal to 0x7f. Going through unsigned char keeps bytes of
// multi-byte UTF-8 text from turning negative and being flagged.
bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Writes out only when the key is present, not null and of the kind T needs; otherwise out keeps
// its earlier value. Any T other than string, bool or double needs an integer JSON number, so a
// floating value for hub_port is refused, while an integer for multiplier is accepted.
template <typename T>
void take(const Json& doc, const char* key, T& out, std::vector<std::string>* problems) {
    auto it = doc.find(key);
    // A null member counts as absent and adds no problem line.
    if (it == doc.end() || it->is_null()) return;
    bool ok = false;
    if constexpr (std::is_same_v<T, std::string>) {
        ok = it->is_string();
    } else if constexpr (std::is_same_v<T, bool>) {
        ok = it->is_boolean();
    } else if constexpr (std::is_same_v<T, double>) {
        ok = it->is_number();
    } else {
        ok = it->is_number_integer();
    }
    if (ok) {
        out = it->get<T>();
    } else if (problems) {
        problems->push_back(std::string("settings: \"") + key + "\" ignored (wrong type)");
    }
}

}  // namespace

// Checks run in a fixed order and only the first failure is reported. For example, multiplier 0
// together with port 0 gives only the multiplier message. The isfinite tests come first because
// NaN <= 0.0 is false, so NaN would otherwise pass.
std::string config_problem(const SlaveConfig& c) {
    const auto& s = c.settings;
    if (!std::isfinite(s.multiplier) || s.multiplier <= 0.0)
        return "multiplier must be a positive number";
    if (s.hub_port < 1 || s.hub_port > 65535) return "hub port must be from 1 to 65535";
    if (s.magic < 0) return "magic must not be negative";
    if (!std::isfinite(c.max_deviation_points) || c.max_deviation_points < 0.0)
        return "max_deviation_points must be a number from 0 up";
    // terminal and master_id may be empty, but hub_host may not. All five texts are still scanned
    // for control characters.
    if (s.hub_host.empty()) return "hub host is empty";
    for (const std::string* t :
         {&s.hub_host, &s.symbol_prefix, &s.symbol_suffix, &c.terminal, &c.master_id})
        if (has_control(*t)) return "settings must not hold control characters";
    return {};
}

Json config_to_json(const SlaveConfig& c) {
    const auto& s = c.settings;
    return Json{{"hub_host", s.hub_host},
                {"hub_port", s.hub_port},
                {"multiplier", s.multiplier},
                {"magic", s.magic},
                {"symbol_suffix", s.symbol_suffix},
                {"symbol_prefix", s.symbol_prefix},
                {"execution_enabled", s.execution_enabled},
                {"terminal", c.terminal},
                {"master_id", c.master_id},
                {"below_min_use_min", c.below_min_use_min},
                {"max_open_age_s", c.max_open_age_s},
                {"max_deviation_points", c.max_deviation_points}};
}

SlaveConfig config_from_json(const Json& doc, std::vector<std::string>* problems) {
    SlaveConfig c;
    // A document that is not an object, such as an array or a number, gives the defaults with one
    // problem line.
    if (!doc.is_object()) {
        if (problems) problems->push_back("settings: not a JSON object; defaults used");
        return c;
    }
    auto& s = c.settings;
    take(doc, "hub_host", s.hub_host, problems);
    take(doc, "hub_port", s.hub_port, problems);
    take(doc, "multiplier", s.multiplier, problems);
    take(doc, "magic", s.magic, problems);
    take(doc, "symbol_suffix", s.symbol_suffix, problems);
    take(doc, "symbol_prefix", s.symbol_prefix, problems);
    take(doc, "execution_enabled", s.execution_enabled, problems);
    take(doc, "terminal", c.terminal, problems);
    take(doc, "master_id", c.master_id, problems);
    take(doc, "below_min_use_min", c.below_min_use_min, problems);
    take(doc, "max_open_age_s", c.max_open_age_s, problems);
    take(doc, "max_deviation_points", c.max_deviation_points, problems);
    // The check runs after every member is taken. So one bad value, such as hub_port 70000,
    // discards the valid members too and returns the defaults.
    const std::string problem = config_problem(c);
    if (!problem.empty()) {
        if (problems) problems->push_back("settings: " + problem + "; defaults used");
        return SlaveConfig{};
    }
    return c;
}

SlaveConfig load_config(const std::filesystem::path& path, std::vector<std::string>* problems) {
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked because the error_code is
    // swallowed, gives the defaults with no problem line.
    if (!std::filesystem::exists(path, ec)) return SlaveConfig{};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    Json doc;
    try {
        doc = json_parse(text.str());
    } catch (const std::exception& e) {
        // The parse error comes back as ValueError carrying the file's path, so the caller can
        // name the file.
        throw ValueError("settings file " + path.string() + ": " + e.what());
    }
    return config_from_json(doc, problems);
}

void save_config(const std::filesystem::path& path, const SlaveConfig& c) {
    // A trailing newline follows the indented JSON.
    write_file_replacing(path, json_dump(config_to_json(c), JsonLayout::indented) + "\n");
}

std::string command_line_usage() {
    return "usage: kestrune-slave [--headless] [--terminal PATH] [--hub HOST:PORT[,HOST:PORT...]] [--master-id "
           "ID]\n"
           "                      [--multiplier X] [--magic N] [--prefix P] [--suffix S] "
           "[--dry-run]\n"
           "                      [--data-dir DIR] [--autostart] [--tls [--tls-ca FILE]]\n"
           "                      [--max-open-age S] [--max-deviation POINTS]\n"
           "The hub account key comes from the environment (HUB_ACCOUNT_KEY).\n";
}

// Arguments are read left to right. A repeated option overwrites the earlier value, and a repeated
// --hub replaces the whole hub list. The pairing of --tls-ca with --tls is checked only after all
// arguments are read.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // value() takes the next argument even when it starts with "--", so "--terminal
        // --headless" sets the terminal to "--headless".
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw ValueError(a + " needs a value");
            return args[++i];
        };
        if (a == "--headless") {
            cl.headless = true;
        } else if (a == "--autostart") {
            cl.autostart = true;
        } else if (a == "--dry-run") {
            cl.dry_run = true;
        } else if (a == "-h" || a == "--help") {
            cl.help = true;
        } else if (a == "--terminal") {
            cl.terminal = value();
        } else if (a == "--hub") {
            // HOST:PORT, or several of them joined by commas: the hubs of one cluster, dialled
            // in turn after a failure; the first fills the settings' hub.
            const std::string list = value();
            std::vector<std::pair<std::string, int>> hubs;
            std::size_t from = 0;
            // Example: "a:1,[::1]:2" gives (a,1) then (::1,2). Splitting at the last colon lets a
            // bracketed IPv6 host keep its own colons. The brackets are removed only when
            // something lies between them.
            for (;;) {
                const std::size_t comma = list.find(',', from);
                const std::string v = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                const auto colon = v.rfind(':');
                // colon == 0 refuses an empty host such as ":80". An empty entry, from a doubled
                // or trailing comma, has no colon and is refused too.
                if (colon == std::string::npos || colon == 0)
                    throw ValueError("--hub expects HOST:PORT, got " + v);
                std::string host = v.substr(0, colon);
                if (host.size() > 2 && host.front() == '[' && host.back() == ']')
                    host = host.substr(1, host.size() - 2);
                int port = 0;
                try {
                    std::size_t used = 0;
                    port = std::stoi(v.substr(colon + 1), &used);
                    // stoi stops at the first non-digit, so "80x" would read as 80. Comparing the
                    // consumed length sets port to 0 and so raises the range error. A stoi
                    // exception (no digits, overflow) also leaves port at 0.
                    if (used != v.size() - colon - 1) port = 0;
                } catch (const std::exception&) {
                }
                if (port < 1 || port > 65535) throw ValueError("--hub: invalid port in " + v);
                hubs.emplace_back(host, port);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            // hubs is never empty here, because each loop pass either throws or pushes an entry.
            // The first entry fills hub_host and hub_port, and the rest become more_hubs.
            cl.hub_host = hubs.front().first;
            cl.hub_port = hubs.front().second;
            cl.more_hubs.assign(hubs.begin() + 1, hubs.end());
        } else if (a == "--master-id") {
            cl.master_id = value();
        } else if (a == "--multiplier") {
            const std::string v = value();
            // Text that does not parse becomes 0.0 and so hits the positive-number error.
            const double x = parse_number_text(v).value_or(0.0);
            if (!std::isfinite(x) || x <= 0.0)
                throw ValueError("--multiplier must be a positive number, got " + v);
            cl.multiplier = x;
        } else if (a == "--magic") {
            const std::string v = value();
            // -1 marks every failure: trailing characters, a stoll exception and a negative value
            // all end in the same error.
            long long n = -1;
            try {
                std::size_t used = 0;
                n = std::stoll(v, &used);
                if (used != v.size()) n = -1;
            } catch (const std::exception&) {
            }
            if (n < 0) throw ValueError("--magic must be a whole number from 0 up, got " + v);
            cl.magic = n;
        } else if (a == "--prefix") {
            cl.prefix = value();
        } else if (a == "--suffix") {
            cl.suffix = value();
        } else if (a == "--data-dir") {
            cl.data_dir = value();
        } else if (a == "--tls") {
            cl.tls = true;
        } else if (a == "--tls-ca") {
            cl.tls_ca = value();
        } else if (a == "--max-open-age") {
            const std::string v = value();
            const auto x = parse_number_text(v);
            // Negative ages are accepted, meaning any age per SlaveConfig. The 1e9 bound keeps the
            // cast to int in range, and 2.5 is refused as not whole.
            if (!x || !std::isfinite(*x) || *x != std::floor(*x) || std::fabs(*x) > 1e9)
                throw ValueError("--max-open-age must be a whole number of seconds, got " + v);
            cl.max_open_age_s = static_cast<int>(*x);
        } else if (a == "--max-deviation") {
            const std::string v = value();
            const auto x = parse_number_text(v);
            // 0 is allowed; per SlaveConfig, the price check applies only above 0.
            if (!x || !std::isfinite(*x) || *x < 0.0)
                throw ValueError("--max-deviation must be a number of points from 0 up, got " + v);
            cl.max_deviation_points = *x;
        } else {
            throw ValueError("unknown argument: " + a);
        }
    }
    // Checked after the loop, so the two options may come in either order.
    if (cl.tls_ca && !cl.tls) throw ValueError("--tls-ca needs --tls");
    return cl;
}

// Takes the configuration by value and returns the changed copy. --dry-run can only turn execution
// off, never on. TLS, further hubs and the data directory are not in SlaveConfig; main passes them
// through SlaveOptions instead.
SlaveConfig apply_command_line(SlaveConfig c, const CommandLine& cl) {
    auto& s = c.settings;
    if (cl.terminal) c.terminal = *cl.terminal;
    if (cl.hub_host) s.hub_host = *cl.hub_host;
    if (cl.hub_port) s.hub_port = *cl.hub_port;
    if (cl.master_id) c.master_id = *cl.master_id;
    if (cl.multiplier) s.multiplier = *cl.multiplier;
    if (cl.magic) s.magic = *cl.magic;
    if (cl.prefix) s.symbol_prefix = *cl.prefix;
    if (cl.suffix) s.symbol_suffix = *cl.suffix;
    if (cl.dry_run) s.execution_enabled = false;
    if (cl.max_open_age_s) c.max_open_age_s = *cl.max_open_age_s;
    if (cl.max_deviation_points) c.max_deviation_points = *cl.max_deviation_points;
    return c;
}

}  // namespace kestrune::slave
