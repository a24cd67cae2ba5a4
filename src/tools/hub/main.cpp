// kestrune-hub: runs a hub server until SIGINT or SIGTERM. Status texts go to standard output,
// one line each, flushed at once; log lines go to standard error.
#include "core/errors.h"
#include "core/logger.h"
#include "transport/async_tcp_server.h"
#include "transport/server_config.h"
#include "transport/tcp_server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

constexpr const char* USAGE =
    "usage: kestrune-hub [--engine async|threaded] [--host H] [--port P] [--max-clients N]\n"
    "                    [--socket-timeout S] [--heartbeat S] [--ttl S] [--out-queue-max N]\n"
    "                    [--no-compat-v1] [--no-resync]\n";

[[noreturn]] void usage_error(const std::string& text) {
    std::cerr << "kestrune-hub: " << text << "\n" << USAGE;
    std::exit(2);
}

long long parse_int(std::string_view option, const std::string& text) {
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    usage_error("invalid value for " + std::string(option) + ": " + text);
}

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
void on_signal(int sig) { g_signal.store(sig); }
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrune;
    ServerConfig cfg;
    std::string engine = "async";
    long long out_queue_max = cfg.out_queue_max;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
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
            out_queue_max = parse_int(arg, value());
            if (out_queue_max > 1000000000) usage_error("invalid value for --out-queue-max: " + std::to_string(out_queue_max));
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
    if (engine != "async" && engine != "threaded") usage_error("invalid value for --engine: " + engine);

#ifndef _WIN32
    // Every thread the server starts inherits this mask, so only sigwait below sees the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const auto wait_for_signal = [&signals] {
        int sig = 0;
        while (sigwait(&signals, &sig) != 0) {
        }
    };
#else
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    const auto wait_for_signal = [] {
        while (g_signal.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
#endif

    const auto print_status = [](const std::string& text) {
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    if (engine == "async") {
        cfg.out_queue_max = static_cast<int>(out_queue_max < 0 ? 0 : out_queue_max);
        std::atomic<bool> listening{false};
        AsyncTCPServer server(
            cfg,
            [&](const std::string& text) {
                if (text.rfind("listening ", 0) == 0) listening = true;
                print_status(text);
            },
            nullptr);
        server.start();
        // The server thread reports a failure to listen on standard error and ends.
        while (!listening && !server.wait_ended(0.02)) {
        }
        if (!listening) {
            std::cerr << "kestrune-hub: cannot listen on " << cfg.host << ":" << cfg.port << "\n";
            return 1;
        }
        wait_for_signal();
        server.stop();
        server.wait_ended(30.0);
        return 0;
    }

    TCPServer server(cfg, print_status);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "kestrune-hub: " << e.what() << "\n";
        return 1;
    }
    wait_for_signal();
    server.stop();
    return 0;
}
