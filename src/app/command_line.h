// The master's command line. Every option is optional; with none the window opens as usual.
//   --headless            no window: the same logic on a Qt core event loop
//   --terminal PATH       the terminal field ("*.json": the simulated terminal with that file)
//   --expected-login N    the expected login field
//   --hub HOST:PORT       the Host and Port fields ("[::1]:5005" for an IPv6 address)
//   --snap-ms N           the Snapshot interval field
//   --autostart           Connect MT5, Connect HUB, then Start as soon as Start's checks pass
//   --tls                 the TLS check box (TLS to the hub)
//   --tls-ca FILE         the CA file field (the hub's certificate is checked against it)
// The hub account key is never taken from here (process lists would show it): it comes from
// the environment. Pure and thread-safe.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace kestrune {

struct CommandLine {
    bool headless = false;
    bool autostart = false;
    bool help = false;
    std::optional<std::string> terminal;
    std::optional<std::string> expected_login;
    std::optional<std::string> hub_host;
    std::optional<std::string> hub_port;
    std::vector<std::pair<std::string, int>> more_hubs;  // --hub's further hubs, dialled in turn
    std::optional<std::string> snap_ms;
    bool tls = false;
    std::optional<std::string> tls_ca;
};

// Reads the arguments after the program name. Throws ValueError with a one-line reason for an
// unknown option, a missing value, a HOST:PORT without a port from 0 to 65535, or a
// non-numeric --snap-ms. Field values are taken as typed otherwise (a non-numeric expected
// login is refused by Connect MT5, as in the window).
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage text printed by --help and after an error.
std::string command_line_usage();

}  // namespace kestrune
