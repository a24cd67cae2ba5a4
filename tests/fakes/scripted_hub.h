// A hub on 127.0.0.1 that a test scripts: it records every message it receives, answers
// "HELLO" as told (acknowledge, with or without a token, or stay silent), and lets the test
// send messages or raw bytes to the connected client, drop the connection, or stop listening
// and listen again on the same port. One client connection at a time.
#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "transport/frame.h"
#include "transport/frame_blocking.h"
#include "transport/socket.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

class ScriptedHub {
public:
    enum class HelloAnswer { ack, silent };

    explicit ScriptedHub(int port = 0) { listen(port); }
    ~ScriptedHub() { shutdown(); }

    int port() const { return port_; }

    void set_hello_answer(HelloAnswer a, std::optional<std::string> token = std::nullopt) {
        std::lock_guard lock(m_);
        answer_ = a;
        token_ = std::move(token);
    }

    // The "hub_caps" of its "HELLO_ACK" (null: the member is left out).
    void set_hub_caps(Json caps) {
        std::lock_guard lock(m_);
        caps_ = std::move(caps);
    }

    // Every message received so far, in order.
    std::vector<Json> received() {
        std::lock_guard lock(m_);
        return received_;
    }
    // The "event" of every message received so far.
    std::vector<std::string> events() {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& msg : received_) out.push_back(msg.value("event", std::string()));
        return out;
    }
    int count(const std::string& event) {
        int n = 0;
        for (const auto& e : events()) n += e == event;
        return n;
    }
    int connections() const { return connections_.load(); }
    bool client_connected() {
        std::lock_guard lock(m_);
        return conn_ && !conn_->closed();
    }

    void send(const Json& msg) { send_raw(encode_frame(msg)); }
    void send_raw(const std::string& bytes) {
        std::shared_ptr<Socket> c;
        {
            std::lock_guard lock(m_);
            c = conn_;
        }
        if (c) {
            try {
                c->send_all(bytes.data(), bytes.size());
            } catch (...) {
            }
        }
    }
    // Closes the current client connection.
    void drop() {
        std::lock_guard lock(m_);
        if (conn_) conn_->close();
    }
    // Stops listening and drops the client: dials are refused until listen_again().
    void go_down() {
        stop_accepting();
        drop();
    }
    void listen_again() { listen(port_); }

    void shutdown() {
        stop_accepting();
        drop();
        std::vector<std::thread> readers;
        {
            std::lock_guard lock(m_);
            readers.swap(readers_);
        }
        for (auto& t : readers) t.join();
    }

private:
    void listen(int port) {
        listener_ = Listener::listen("127.0.0.1", port);
        port_ = listener_->local_port();
        accepting_ = true;
        acceptor_ = std::thread([this, l = listener_.get()] { accept_loop(l); });
    }

    void stop_accepting() {
        if (!acceptor_.joinable()) return;
        accepting_ = false;
        listener_->close();
        acceptor_.join();
        listener_.reset();
    }

    void accept_loop(Listener* l) {
        while (accepting_) {
            std::shared_ptr<Socket> s;
            try {
                s = l->accept(0.05);
            } catch (...) {
                return;
            }
            if (!s) continue;
            s->set_timeout(0.05);
            {
                std::lock_guard lock(m_);
                if (conn_) conn_->close();
                conn_ = s;
                readers_.emplace_back([this, s] { read_loop(s); });
            }
            ++connections_;
        }
    }

    void read_loop(std::shared_ptr<Socket> s) {
        while (!s->closed()) {
            Json msg;
            try {
                msg = recv_frame(*s);
            } catch (const TimeoutError&) {
                continue;
            } catch (...) {
                s->close();
                return;
            }
            std::optional<Json> reply;
            {
                std::lock_guard lock(m_);
                received_.push_back(msg);
                if (msg.value("event", std::string()) == "HELLO" && answer_ == HelloAnswer::ack) {
                    Json payload = Json::object({{"role", "MASTER"}, {"active_master", nullptr}});
                    if (token_) payload["session_token"] = *token_;
                    if (!caps_.is_null()) payload["hub_caps"] = caps_;
                    reply = Json::object({{"version", 2}, {"event", "HELLO_ACK"}, {"ts", "t"},
                                          {"msg_id", "m"}, {"payload", payload}});
                }
            }
            if (reply) {
                try {
                    send_frame(*s, *reply);
                } catch (...) {
                }
            }
        }
    }

    std::mutex m_;
    Json caps_;
    std::unique_ptr<Listener> listener_;
    std::thread acceptor_;
    std::atomic<bool> accepting_{false};
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::shared_ptr<Socket> conn_;
    std::vector<std::thread> readers_;
    std::vector<Json> received_;
    HelloAnswer answer_ = HelloAnswer::ack;
    std::optional<std::string> token_;
};

}  // namespace kestrune::test
