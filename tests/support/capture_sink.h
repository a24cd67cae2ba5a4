// Captures the messages of a spdlog logger, for tests that check log lines. Add it to a logger
// before any other thread logs through it.
#pragma once

#include "core/logger.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::test {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Line {
        int level;  // 10 DEBUG ... 50 CRITICAL
        std::string msg;
    };

    std::vector<Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // How many lines have exactly this message (any level when `level` is 0).
    int count(const std::string& msg, int level = 0) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
            return l.msg == msg && (level == 0 || l.level == level);
        }));
    }
    // The messages in order, optionally only those that start with `prefix`.
    std::vector<std::string> messages(const std::string& prefix = "") {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.msg.rfind(prefix, 0) == 0) out.push_back(l.msg);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
        static const int levels[] = {10, 10, 20, 30, 40, 50, 0};
        lines_.push_back({levels[static_cast<int>(m.level)], std::string(m.payload.data(), m.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Line> lines_;
};

// Adds a capture sink to `log` and returns it.
inline std::shared_ptr<CaptureSink> capture(const Logger& log) {
    auto sink = std::make_shared<CaptureSink>();
    std::vector<spdlog::sink_ptr> handlers = logger_handlers(log);
    handlers.push_back(sink);
    set_logger_handlers(log, std::move(handlers));
    return sink;
}

}  // namespace kestrune::test
