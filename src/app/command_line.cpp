/*
 * Parses the master's arguments into a CommandLine and supplies the usage text. parse_command_line
 * walks the arguments once, from left to right. Flags set booleans. Options that take a value
 * consume the next argument. --hub is split into a first hub and further hubs. The
 * tls_ca-needs-tls rule is checked only after every argument has been read.
 */
#include "app/command_line.h"

#include "app/field_text.h"
#include "core/errors.h"

namespace kestrune {

// Options are matched in turn. A repeated option overwrites the earlier value, so the last one
// wins.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Advances the shared index past the value, so the loop's own increment lands on the next
        // option. A value-taking option given last throws.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw ValueError("option " + a + " needs a value");
            return args[++i];
        };
        // Checks the untrimmed text, then stores it with blanks stripped. For example, " 250 " is
        // stored as "250".
        auto whole = [&](const std::string& v) {
            if (!parse_whole(v)) throw ValueError("option " + a + " needs a whole number, not '" + v + "'");
            return strip_blanks(v);
        };
        if (a == "--headless") {
            cl.headless = true;
        } else if (a == "--autostart") {
            cl.autostart = true;
        } else if (a == "--help" || a == "-h") {
            // Only sets the flag: parsing goes on, so a bad option after --help still throws.
            cl.help = true;
        } else if (a == "--terminal") {
            cl.terminal = value();
        } else if (a == "--expected-login") {
            cl.expected_login = value();
        } else if (a == "--snap-ms") {
            cl.snap_ms = whole(value());
        } else if (a == "--hub") {
            // HOST:PORT, or several joined by commas: the hubs of one cluster, dialled in turn
            // after a failure; the first fills the hub fields as if typed.
            const std::string list = value();
            // Each comma-separated piece is parsed alone. An empty piece, as in "a,,b" or a
            // trailing comma, has no colon and is refused.
            std::size_t from = 0;
            bool first = true;
            for (;;) {
                const std::size_t comma = list.find(',', from);
                const std::string v = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                // Splits at the last colon so an IPv6 host keeps its own colons. For "[::1]:5005"
                // the host is "[::1]", which is unbracketed below to "::1", and the port is
                // "5005".
                const std::size_t colon = v.rfind(':');
                // A colon in first place means the host is empty.
                if (colon == std::string::npos || colon == 0) {
                    throw ValueError("option --hub needs HOST:PORT, not '" + v + "'");
                }
                std::string host = v.substr(0, colon);
                if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
                    host = host.substr(1, host.size() - 2);
                }
                const std::string port = v.substr(colon + 1);
                const std::optional<int> p = parse_port(port);
                if (!p)
                    throw ValueError("option --hub needs a port from 1 to 65535, not '" + port + "'");
                // A host made only of blanks is refused, but a valid host is stored as typed,
                // blanks included.
                if (strip_blanks(host).empty())
                    throw ValueError("option --hub needs a host, not '" + v + "'");
                if (first) {
                    cl.hub_host = host;
                    // Stores the port as parse_port's number turned back to text, not the text as
                    // typed.
                    cl.hub_port = std::to_string(*p);
                    // Clearing here means a second --hub replaces the further hubs of an earlier
                    // one instead of adding to them.
                    cl.more_hubs.clear();
                } else {
                    cl.more_hubs.emplace_back(host, *p);
                }
                first = false;
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else if (a == "--tls") {
            cl.tls = true;
        } else if (a == "--tls-ca") {
            cl.tls_ca = value();
        } else {
            // Any argument that is not a known option is refused, including a value without its
            // option.
            throw ValueError("unknown option '" + a + "'");
        }
    }
    // Checked after the loop, so --tls-ca may come before or after --tls.
    if (cl.tls_ca && !cl.tls) throw ValueError("option --tls-ca needs --tls");
    return cl;
}

std::string command_line_usage() {
    // The text ends with a newline and names the environment variable that holds the account key.
    return "usage: kestrune-master [--headless] [--terminal PATH] [--expected-login N]\n"
           "                       [--hub HOST:PORT[,HOST:PORT...]] [--snap-ms N] [--autostart]\n"
           "                       [--tls [--tls-ca FILE]]\n"
           "The hub account key comes from the environment (HUB_ACCOUNT_KEY).\n";
}

}  // namespace kestrune
