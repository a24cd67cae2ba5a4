// The logging pipeline: one process-wide logger per name, each line formatted
// "%Y-%m-%d %H:%M:%S,mmm | LEVEL | message" and sent, in order, to standard error, the
// console queue (when given) and the rotating log file (when given).
//
// Any thread may log. Loggers are spdlog loggers; use the helpers below (or
// logger->info(...) etc. with an already finished message text).
//
// Handlers are spdlog sinks: StderrHandler, TkLogHandler (the console queue) and
// RotatingFileHandler. Each formats the record itself with format_log_line and writes it under
// a lock of its own; none ever throws into the logger. Messages holding invalid UTF-8 have
// each bad byte replaced by U+FFFD, so every handler sees valid UTF-8.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/details/null_mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // Every queued item, oldest first, leaving the queue empty. Never waits on producers
    // longer than one push.
    std::vector<LogRecordItem> take_all();

private:
    mutable std::mutex mutex_;
    std::deque<LogRecordItem> items_;
};

// Size limit of the log file and number of its backups (".1" newest .. ".5").
inline constexpr std::uintmax_t LOG_MAX_BYTES = 1000000;
inline constexpr int LOG_BACKUP_COUNT = 5;

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" for 10..50 (a number between two levels
// takes the lower one's name; below 10 "DEBUG", above 50 "CRITICAL").
const char* level_name(int level);
// The system's level number of an spdlog level (trace and debug 10, ..., critical 50).
int level_number(spdlog::level::level_enum level);

// The log line without its line break: "%Y-%m-%d %H:%M:%S,mmm | LEVEL | message", local time,
// milliseconds truncated. Invalid UTF-8 in `msg` becomes U+FFFD. Thread-safe.
std::string format_log_line(std::chrono::system_clock::time_point t, int level, std::string_view msg);

// Writes each line and a line break to a stream (standard error by default) and flushes it.
class StderrHandler final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StderrHandler(std::FILE* out = stderr) : out_(out) {}

    // See LogBatch.
    void begin_batch() { ++batch_; }
    void end_batch() {
        --batch_;
        flush();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

private:
    void write_held_();

    std::FILE* out_;
    std::atomic<int> batch_{0};
    std::string held_;  // lines gathered during a batch, each with its line break
};

// Puts a LogRecordItem (level number, whole line) on the console queue. Never waits on the
// consumer; a failure loses that line silently. The queue has its own lock.
class TkLogHandler final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit TkLogHandler(std::shared_ptr<LogQueue> q) : q_(std::move(q)) {}
    const std::shared_ptr<LogQueue>& queue() const { return q_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::shared_ptr<LogQueue> q_;
};

// The rotating log file. Before a line is written, when the file's size in bytes (as this
// handler has written it since opening the file; other writers' appends are not seen) plus the
// characters (code points) of the line and its line break reach `max_bytes`, the file is
// rotated: backups path.1 .. path.{backup_count}, ".1" newest, the oldest generation lost.
// The file is in text mode (CR LF on Windows) and flushed after every line. A line whose
// write or rotation fails is lost; the next line reopens the file when it had to be closed.
class RotatingFileHandler final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Creates the path's directory (with parents) and opens the file for appending; nullptr
    // when either fails. Never throws.
    static std::shared_ptr<RotatingFileHandler> open(const std::filesystem::path& path,
                                                     std::uintmax_t max_bytes = LOG_MAX_BYTES,
                                                     int backup_count = LOG_BACKUP_COUNT);
    const std::filesystem::path& path() const { return path_; }

    RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);  // use open()

    // See LogBatch.
    void begin_batch() { ++batch_; }
    void end_batch() {
        --batch_;
        flush();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

private:
    bool open_file_();
    bool rotate_();
    void sync_size_();
    std::filesystem::path backup_name_(int i) const;

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    std::ofstream file_;
    std::uintmax_t size_ = 0;  // bytes in the file
    bool regular_file_ = true;  // only regular files rotate (never /dev/null and the like)
    std::atomic<int> batch_{0};
};

// While a LogBatch of `log` lives, the standard error and file handlers of `log` gather the
// lines of INFO and below in memory and write them in one go when the batch ends (or when 64 KiB
// have gathered, or before a line above INFO), instead of one write and flush per line. Lines
// keep their order, whichever thread logs them, and none is dropped: they wait at most as long
// as the batch lives, so a batch should cover one short run of work (one read's messages).
class LogBatch {
public:
    explicit LogBatch(const Logger& log);
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

private:
    std::vector<std::shared_ptr<StderrHandler>> stderr_;
    std::vector<std::shared_ptr<RotatingFileHandler>> files_;
};

// The handlers of `log`, in order (a snapshot). For tests and diagnostics.
std::vector<spdlog::sink_ptr> logger_handlers(const Logger& log);

// Replaces the handlers of `log` (any logger from setup_logger or get_logger) in one step;
// safe while other threads log with it.
void set_logger_handlers(const Logger& log, std::vector<spdlog::sink_ptr> handlers);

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
