// kestrune-hub: runs a hub server until SIGINT or SIGTERM. Status texts go to standard output,
// one line each, flushed at once; log lines go to standard error.
//
// With --accounts FILE the hub authenticates its clients (the file is read again on SIGHUP; a
// file that cannot be used then leaves the accounts as they were, with one ERROR line); with
// --tls-cert and --tls-key it speaks TLS only. --new-key prints a fresh account key and the hash
// that goes into the accounts file, and exits.
#include "core/errors.h"
#include "core/logger.h"
#include "core/utils.h"
#include "transport/async_tcp_server.h"
#include "transport/cluster_link.h"
#ifdef KESTRUNE_WITH_NATS
#include "cluster/nats_link.h"
#endif
#include "transport/hub_accounts.h"
#include "transport/hub_security.h"
#include "transport/server_config.h"
#include "transport/tcp_server.h"
#include "transport/tls.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

// Printed to standard output for --help, and to standard error after every usage error.
constexpr const char* USAGE =
    "usage: kestrune-hub [--engine async|threaded] [--host H] [--port P] [--max-clients N]\n"
    "                    [--socket-timeout S] [--heartbeat S] [--ttl S] [--out-queue-max N]\n"
    "                    [--no-compat-v1] [--no-resync] [--accounts FILE]\n"
    "                    [--tls-cert FILE --tls-key FILE]\n"
    "                    [--max-msgs-per-s N] [--max-bytes-per-s N] [--max-hellos-per-min N]\n"
    "                    [--cluster nats://HOST:PORT[,nats://...] [--cluster-name NAME]\n"
    "                     [--cluster-credentials FILE]]\n"
    "       kestrune-hub --new-key\n"
    "Limits are per connection (async engine; 0: no limit). Accounts, TLS, limits and the\n"
    "cluster need the async engine. The cluster credentials file holds a NATS token, or\n"
    "user:password, on one line.\n";

// Bad arguments exit with code 2, the same code used below for accounts, TLS and cluster setup
// failures.
[[noreturn]] void usage_error(const std::string& text) {
    std::cerr << "kestrune-hub: " << text << "\n" << USAGE;
    std::exit(2);
}

// Text left after the number is refused: "80x" parses 2 of 3 characters and becomes a usage error.
// Out-of-range numbers throw inside stoll, are caught, and end the same way.
long long parse_int(std::string_view option, const std::string& text) {
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    usage_error("invalid value for " + std::string(option) + ": " + text);
}

// Negative values are refused. "nan" parses but fails v >= 0, so it is refused too.
double parse_seconds(std::string_view option, const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        if (used == text.size() && v >= 0) return v;
    } catch (const std::exception&) {
    }
    usage_error("invalid value for " + std::string(option) + ": " + text);
}

#ifdef _WIN32
std::atomic<int> g_signal{0};
// The handler only stores the signal number, and wait_for_signal polls it.
void on_signal(int sig) { g_signal.store(sig); }
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrune;
    ServerConfig cfg;
    std::string engine = "async";
    long long out_queue_max = cfg.out_queue_max;
    HubSecurity security;
    std::string accounts_file;
    bool limits_given = false;
    ClusterSettings cluster;
    bool cluster_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // value() advances i, so an option's value is never read as the next option. A missing
        // value is a usage error.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--engine") {
            engine = value();
        } else if (arg == "--host") {
            cfg.host = value();
        } else if (arg == "--port") {
            const long long p = parse_int(arg, value());
            if (p < 0 || p > 65535) {
                usage_error("invalid value for --port: " + std::to_string(p) +
                            " (a port from 1 to 65535, or 0 for a free one)");
            }
            cfg.port = static_cast<int>(p);
        } else if (arg == "--max-clients") {
            cfg.max_clients = static_cast<int>(parse_int(arg, value()));
        } else if (arg == "--socket-timeout") {
            cfg.socket_timeout_s = parse_seconds(arg, value());
        } else if (arg == "--heartbeat") {
            cfg.heartbeat_interval_s = parse_seconds(arg, value());
            // A zero interval would send heartbeats without pause.
            if (cfg.heartbeat_interval_s <= 0) usage_error("invalid value for --heartbeat: must be more than 0");
        } else if (arg == "--ttl") {
            cfg.client_ttl_s = parse_seconds(arg, value());
        } else if (arg == "--out-queue-max") {
            // The upper bound keeps the later cast to int in range. Negative values pass here and
            // become 0 at the cast.
            out_queue_max = parse_int(arg, value());
            if (out_queue_max > 1000000000) usage_error("invalid value for --out-queue-max: " + std::to_string(out_queue_max));
        } else if (arg == "--accounts") {
            accounts_file = value();
        } else if (arg == "--tls-cert") {
            security.tls_cert_file = value();
        } else if (arg == "--tls-key") {
            security.tls_key_file = value();
        } else if (arg == "--max-msgs-per-s") {
            // The limits go through parse_seconds, so they accept fractions and refuse negatives.
            security.limits.messages_per_s = parse_seconds(arg, value());
            limits_given = true;
        } else if (arg == "--max-bytes-per-s") {
            security.limits.bytes_per_s = parse_seconds(arg, value());
            limits_given = true;
        } else if (arg == "--max-hellos-per-min") {
            security.limits.hellos_per_min = parse_seconds(arg, value());
            limits_given = true;
        } else if (arg == "--cluster") {
            cluster_given = true;
            cluster.urls.clear();
            const std::string list = value();
            std::size_t from = 0;
            for (;;) {
                const std::size_t comma = list.find(',', from);
                const std::string url = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                if (!url.empty()) cluster.urls.push_back(url);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else if (arg == "--cluster-name") {
            cluster.name = value();
        } else if (arg == "--cluster-credentials") {
            cluster.credentials_file = value();
        } else if (arg == "--new-key") {
            // Exits at once, before the options after it and the cross-checks below are looked at.
            const std::string key = new_account_key();
            std::cout << "key: " << key << "\nkey_sha256: " << sha256_hex(key) << "\n";
            return 0;
        } else if (arg == "--no-compat-v1") {
            cfg.compat_broadcast_for_v1 = false;
        } else if (arg == "--no-resync") {
            cfg.resync = false;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << USAGE;
            return 0;
        } else {
            usage_error("unknown option: " + std::string(arg));
        }
    }
    // These checks run after the loop, so the order of the options does not matter.
    if (engine != "async" && engine != "threaded") usage_error("invalid value for --engine: " + engine);
    if (security.tls_cert_file.empty() != security.tls_key_file.empty())
        usage_error("--tls-cert and --tls-key go together");
    if (security.tls() && !kestrune::tls_available())
        usage_error("--tls-cert: " + kestrune::tls_unavailable_text());
    if (engine == "threaded" && (!accounts_file.empty() || security.tls() || limits_given))
        usage_error("--accounts, --tls-cert, --tls-key and the limits need the async engine");
    // The name is compared with ClusterSettings' default, so --cluster-name given without
    // --cluster but equal to that default is not caught.
    if (!cluster_given && (cluster.name != ClusterSettings{}.name || !cluster.credentials_file.empty()))
        usage_error("--cluster-name and --cluster-credentials go with --cluster");
    if (cluster_given && engine == "threaded") usage_error("--cluster needs the async engine");
    std::unique_ptr<ClusterLink> cluster_link;
    // The link is built before any server exists, so a cluster setup that fails ends with code 2
    // before anything listens.
    if (cluster_given) {
#ifdef KESTRUNE_WITH_NATS
        try {
            cluster_link = make_nats_link(cluster, get_logger("cluster"));
        } catch (const std::exception& e) {
            std::cerr << "kestrune-hub: " << e.what() << "\n";
            return 2;
        }
#else
        std::cerr << "kestrune-hub: this build has no NATS support (built without libnats-dev); --cluster is not available\n";
        return 2;
#endif
    }
    const Logger hub_log = get_logger("kestrune-hub");
    // At startup an unreadable accounts file stops the hub with code 2. On SIGHUP it only logs an
    // error.
    if (!accounts_file.empty()) {
        try {
            security.accounts = std::make_shared<const Accounts>(Accounts::load_file(accounts_file));
        } catch (const std::exception& e) {
            std::cerr << "kestrune-hub: " << e.what() << "\n";
            return 2;
        }
        log_info(hub_log, "accounts: " + std::to_string(security.accounts->size()) + " from " + accounts_file);
    }

#ifndef _WIN32
    // Every thread the server starts inherits this mask, so only sigwait below sees the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // This must run before the server starts any thread. Otherwise a signal could be delivered to
    // one of those threads and end the process by its default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // SIGHUP re-reads the accounts file (when there is one) and waits on.
    const auto wait_for_signal = [&signals](const std::function<void()>& on_hangup) {
        for (;;) {
            int sig = 0;
            // A failed sigwait simply waits again. SIGINT and SIGTERM return, which leads to
            // shutdown.
            if (sigwait(&signals, &sig) != 0) continue;
            if (sig != SIGHUP) return;
            if (on_hangup) on_hangup();
        }
    };
#else
    // No SIGHUP is handled here, so on_hangup is never called on this platform.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    const auto wait_for_signal = [](const std::function<void()>&) {
        while (g_signal.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
#endif

    // Each status line is flushed at once, so a process reading standard output sees it without
    // buffering delay.
    const auto print_status = [](const std::string& text) {
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    if (engine == "async") {
        // A negative queue limit from --out-queue-max is stored as 0.
        cfg.out_queue_max = static_cast<int>(out_queue_max < 0 ? 0 : out_queue_max);
        std::atomic<bool> listening{false};
        AsyncTCPServer server(
            cfg,
            [&](const std::string& text) {
                // Only a status beginning with "listening " marks the server as ready. The flag is
                // atomic because the wait loop below reads it from this thread.
                if (text.rfind("listening ", 0) == 0) listening = true;
                print_status(text);
            },
            nullptr);
        // A throw from set_security ends with code 2 before the server is started.
        try {
            server.set_security(security);
        } catch (const std::exception& e) {
            std::cerr << "kestrune-hub: " << e.what() << "\n";
            return 2;
        }
        if (cluster_link) server.set_cluster(std::move(cluster_link));
        server.start();
        // The server thread reports a failure to listen on standard error and ends.
        while (!listening && !server.wait_ended(0.02)) {
        }
        // The server thread ended without ever reporting that it was listening.
        if (!listening) {
            std::cerr << "kestrune-hub: cannot listen on " << cfg.host << ":" << cfg.port << "\n";
            return 1;
        }
        // The hangup handler replaces the accounts only on success. A throw from load_file skips
        // set_accounts, so the previous accounts stay in force.
        wait_for_signal([&] {
            if (accounts_file.empty()) return;
            try {
                auto next = std::make_shared<const Accounts>(Accounts::load_file(accounts_file));
                const std::size_t n = next->size();
                server.set_accounts(std::move(next));
                log_info(hub_log, "accounts reloaded: " + std::to_string(n) + " from " + accounts_file);
            } catch (const std::exception& e) {
                log_error(hub_log, std::string("accounts not reloaded, the previous ones stay: ") + e.what());
            }
        });
        // The wait is bounded at 30 seconds, so a stuck shutdown still lets the process exit.
        server.stop();
        server.wait_ended(30.0);
        return 0;
    }

    // The threaded engine takes no security or cluster settings; the checks above refuse those
    // options for it.
    TCPServer server(cfg, print_status);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "kestrune-hub: " << e.what() << "\n";
        return 1;
    }
    // No hangup handler is passed, because the threaded engine never has an accounts file to
    // re-read.
    wait_for_signal({});
    server.stop();
    return 0;
}
