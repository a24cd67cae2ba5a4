// Log lines and status texts kept by a test: a thread-safe list of texts, a spdlog sink and a
// logger that fill it, and waiting on a condition with a deadline.
#pragma once

#include "core/logger.h"

#include <spdlog/sinks/base_sink.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `timeout` has passed.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A thread-safe list of texts (log lines "LEVEL | message", or statuses).
class Lines {
  public:
    void add(std::string line) {
        std::lock_guard lock(m_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(m_);
        return lines_;
    }
    std::size_t count(const std::string& part) const {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }
    std::size_t count_exact(const std::string& line) const {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l == line;
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    bool wait_for(const std::string& part, std::size_t n = 1,
                  std::chrono::milliseconds timeout = 10s) const {
        return wait_until([&] { return count(part) >= n; }, timeout);
    }
    bool wait_exact(const std::string& line, std::size_t n = 1,
                    std::chrono::milliseconds timeout = 10s) const {
        return wait_until([&] { return count_exact(line) >= n; }, timeout);
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return lines_.size();
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// A sink that adds each line to a Lines as "LEVEL | message".
class LinesSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit LinesSink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto name = spdlog::level::to_string_view(msg.level);
        std::string level(name.data(), name.size());
        for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        lines_->add(level + " | " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

  private:
    std::shared_ptr<Lines> lines_;
};

// A logger of its own (not registered) whose lines land in `lines`.
inline Logger capture_logger(const std::shared_ptr<Lines>& lines,
                             const std::string& name = "test") {
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<LinesSink>(lines));
    logger->set_level(spdlog::level::info);
    return logger;
}

}  // namespace kestrune::testing
