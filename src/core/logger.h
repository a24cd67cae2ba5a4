// The logging pipeline: one process-wide logger per name, each line formatted
// "%Y-%m-%d %H:%M:%S,mmm | LEVEL | message" and sent, in order, to standard error, the
// console queue (when given) and the rotating log file (when given).
//
// Any thread may log. Loggers are spdlog loggers; use the helpers below (or
// logger->info(...) etc. with an already finished message text).
#pragma once

#include <spdlog/logger.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune {

using Logger = std::shared_ptr<spdlog::logger>;

// Level numbers of the system.
enum LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// One queued console line: its level number and the whole formatted line.
struct LogRecordItem {
    int level = INFO;
    std::string msg;
};

// Unbounded FIFO of console lines: many producer threads, one consumer (the GUI thread).
// push never blocks on the consumer.
class LogQueue {
public:
    void push(LogRecordItem item);
    // The oldest item, or nothing when the queue is empty. Never waits.
    std::optional<LogRecordItem> try_pop();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<LogRecordItem> items_;
};

// Configures the process-wide logger `name`: threshold INFO, handlers replaced by standard
// error, then the queue `q` (when given), then the rotating file `log_file` (when given; its
// directory is created; a file that cannot be opened is left out silently). Returns it.
Logger setup_logger(const std::string& name = "kestrune", std::shared_ptr<LogQueue> q = nullptr,
                    const std::optional<std::filesystem::path>& log_file = std::nullopt);

// The process-wide logger `name`. One that was never set up gets a standard error handler
// with the system's line format (components given no logger use their class name).
Logger get_logger(const std::string& name);

// Shorthands that take one finished message text.
void log_debug(const Logger& log, const std::string& msg);
void log_info(const Logger& log, const std::string& msg);
void log_warning(const Logger& log, const std::string& msg);
void log_error(const Logger& log, const std::string& msg);
void log_critical(const Logger& log, const std::string& msg);

}  // namespace kestrune
