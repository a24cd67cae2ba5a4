// kestrune-listen: an operator's tap on a hub. Registers as a slave, subscribes to a master
// when given its id, and prints every trading event it receives as one compact JSON line on
// standard output. Statuses and everything else go to standard error. Runs until SIGINT or
// SIGTERM, dialling again after every failure, and asking again (after a pause) for a
// subscription that the hub refused because the master has not registered yet.
//
// With --tls every connection is a TLS one, the hub's certificate checked against the system's
// CA store or --tls-ca FILE. For a hub that authenticates its clients the account key comes
// from the environment (HUB_ACCOUNT_KEY), never from the command line.
#include "core/json.h"
#include "core/log_safe.h"
#include "core/utils.h"
#include "transport/messages.h"
#include "transport/tcp_client.h"
#include "transport/tls.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <chrono>

#ifdef _WIN32
#include <process.h>
#include <atomic>
#include <thread>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

constexpr const char* USAGE =
    "usage: kestrune-listen HOST:PORT[,HOST:PORT...] [--master-id ID] [--proto 1|2] [--tls [--tls-ca FILE]]\n"
    "       kestrune-listen --hub HOST:PORT[,HOST:PORT...] ...\n"
    "Several hubs (of one cluster) are dialled in turn after a failure.\n"
    "The hub account key comes from the environment (HUB_ACCOUNT_KEY).\n";

[[noreturn]] void usage_error(const std::string& text) {
    std::cerr << "kestrune-listen: " << text << "\n" << USAGE;
    std::exit(2);
}

std::mutex g_err_mutex;

void err_line(const std::string& text) {
    std::lock_guard lock(g_err_mutex);
    std::cerr << text << std::endl;
}

long long process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

#ifdef _WIN32
std::atomic<int> g_signal{0};
void on_signal(int sig) { g_signal.store(sig); }
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrune;
    std::optional<std::string> endpoint;
    std::optional<std::string> master_id;
    int proto = PROTOCOL_VERSION;
    bool tls = false;
    std::string tls_ca;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--master-id") {
            master_id = value();
        } else if (arg == "--proto") {
            const std::string p = value();
            if (p != "1" && p != "2") usage_error("invalid value for --proto: " + p);
            proto = p == "1" ? 1 : 2;
        } else if (arg == "--hub") {
            if (endpoint) usage_error("the hub is given twice");
            endpoint = value();
        } else if (arg == "--tls") {
            tls = true;
        } else if (arg == "--tls-ca") {
            tls_ca = value();
        } else if (arg == "-h" || arg == "--help") {
            std::cout << USAGE;
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && !endpoint) {
            endpoint = std::string(arg);
        } else {
            usage_error("unknown argument: " + std::string(arg));
        }
    }
    if (!endpoint) usage_error("HOST:PORT is required");
    if (!tls_ca.empty() && !tls) usage_error("--tls-ca needs --tls");
    if (tls && !kestrune::tls_available()) usage_error("--tls: " + kestrune::tls_unavailable_text());
    std::string account_key;
    if (const char* k = std::getenv("HUB_ACCOUNT_KEY")) account_key = k;
    // HOST:PORT, or several joined by commas: the hubs of one cluster, dialled in turn.
    std::vector<std::pair<std::string, int>> hubs;
    for (std::size_t from = 0;;) {
        const std::size_t comma = endpoint->find(',', from);
        const std::string one = endpoint->substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const auto colon = one.rfind(':');
        if (colon == std::string::npos || colon == 0) usage_error("expected HOST:PORT, got " + one);
        std::string host = one.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        int port = 0;
        try {
            std::size_t used = 0;
            port = std::stoi(one.substr(colon + 1), &used);
            if (used != one.size() - colon - 1 || port <= 0 || port > 65535) throw std::out_of_range("port");
        } catch (const std::exception&) {
            usage_error("invalid port in " + one + ": a whole number from 1 to 65535");
        }
        hubs.emplace_back(host, port);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }

#ifndef _WIN32
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#else
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#endif

    ClientConfig cfg;
    cfg.host = hubs.front().first;
    cfg.port = hubs.front().second;
    cfg.more_hubs.assign(hubs.begin() + 1, hubs.end());
    cfg.tls = tls;
    cfg.tls_ca_file = tls_ca;
    TCPClient* client_ptr = nullptr;  // set before connect(); the callbacks run only after it

    // A refused subscription (the master has not registered yet) is asked again after a pause
    // by the main thread; every HELLO_ACK asks at once.
    using Clock = std::chrono::steady_clock;
    constexpr auto SUBSCRIBE_RETRY = std::chrono::seconds(1);
    std::mutex retry_mutex;
    std::optional<Clock::time_point> retry_at;
    const auto send_subscribe = [&] {
        Json sub = Json::object();
        sub["version"] = PROTOCOL_VERSION;
        sub["event"] = EV_SUBSCRIBE;
        sub["ts"] = utc_iso();
        sub["msg_id"] = uuid4();
        sub["source"] = ROLE_SLAVE;
        sub["payload"] = Json::object({{"master_id", *master_id}});
        client_ptr->send(sub);
    };
    const auto retry_subscription_when_due = [&] {
        {
            std::lock_guard lock(retry_mutex);
            if (!retry_at || Clock::now() < *retry_at) return;
            retry_at.reset();
        }
        if (client_ptr->is_connected()) send_subscribe();
    };

    const auto on_message = [&](const Json& msg) {
        std::string kind;
        try {
            kind = message_kind(msg);
        } catch (const std::exception& e) {
            err_line(std::string("ignored message: ") + log_safe(e.what()));
            return;
        }
        if (is_trading_event(kind)) {
            const std::string line = json_dump(msg) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            return;
        }
        const Json& payload = member_or_null(msg, "payload");
        if (kind == EV_HELLO_ACK) {
            err_line("registered as " + log_safe(log_text(member_or_null(payload, "role"))));
            if (master_id) {
                {
                    std::lock_guard lock(retry_mutex);
                    retry_at.reset();
                }
                send_subscribe();
            }
        } else if (kind == EV_AUTH_DENIED) {
            err_line("refused by the hub: " + log_safe(log_text(member_or_null(payload, "reason"))));
        } else if (kind == EV_SUBSCRIBE_ACK) {
            err_line("subscribe " + log_safe(json_dump(payload)));
            if (master_id && member_or_null(payload, "ok") == Json(false)) {
                err_line("subscription refused; asking again in 1 s");
                std::lock_guard lock(retry_mutex);
                retry_at = Clock::now() + SUBSCRIBE_RETRY;
            }
        }
    };
    const auto on_status = [&](const std::string& status) {
        err_line(log_safe(status));
        if (status != "connected") return;
        Json hello = Json::object();
        // The older protocol carries no version at all.
        if (proto >= 2) hello["version"] = proto;
        hello["event"] = EV_HELLO;
        hello["ts"] = utc_iso();
        hello["msg_id"] = uuid4();
        hello["source"] = ROLE_SLAVE;
        if (!account_key.empty()) {
            hello["account_key"] = account_key;
            hello["auth"] = Json::object({{"account_key", account_key}});
        }
        Json payload = Json::object();
        payload["role"] = ROLE_SLAVE;
        payload["app"] = "kestrune-listen";
        payload["pid"] = process_id();
        hello["payload"] = std::move(payload);
        client_ptr->send(hello);
    };

    TCPClient client(cfg, on_message, on_status);
    client_ptr = &client;
    client.connect();

#ifndef _WIN32
    // Woken every 100 ms to ask a refused subscription again when its pause is over.
    const timespec tick{0, 100 * 1000 * 1000};
    while (sigtimedwait(&signals, nullptr, &tick) < 0) retry_subscription_when_due();
#else
    while (g_signal.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        retry_subscription_when_due();
    }
#endif
    // Let the reader thread end before the process tears down what it uses.
    client.shutdown(cfg.socket_timeout_s + 1.0);
    return 0;
}
