#include "core/logger.h"

#include "core/utf8.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <system_error>

namespace kestrune {

// --- LogQueue ---

void LogQueue::push(LogRecordItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
}

std::optional<LogRecordItem> LogQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    LogRecordItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::size_t LogQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<LogRecordItem> LogQueue::take_all() {
    std::deque<LogRecordItem> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(items_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

// --- Line format ---

const char* level_name(int level) {
    if (level >= CRITICAL) return "CRITICAL";
    if (level >= ERROR) return "ERROR";
    if (level >= WARNING) return "WARNING";
    if (level >= INFO) return "INFO";
    return "DEBUG";
}

int level_number(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return DEBUG;
        case spdlog::level::info: return INFO;
        case spdlog::level::warn: return WARNING;
        case spdlog::level::err: return ERROR;
        default: return CRITICAL;
    }
}

namespace {

// "%Y-%m-%d %H:%M:%S" of the local time, cached per thread for the second last formatted:
// localtime is the costly part of a line.
void append_local_seconds(std::string& out, std::time_t secs) {
    thread_local std::time_t cached_secs = -1;
    thread_local char cached[32] = {};
    thread_local std::size_t cached_len = 0;
    if (secs != cached_secs) {
        std::tm tm{};
#if defined(_WIN32)
        localtime_s(&tm, &secs);
#else
        localtime_r(&secs, &tm);
#endif
        cached_len = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
        cached_secs = secs;
    }
    out.append(cached, cached_len);
}

bool is_ascii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string format_record(const spdlog::details::log_msg& msg) {
    return format_log_line(msg.time, level_number(msg.level),
                           std::string_view(msg.payload.data(), msg.payload.size()));
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point t, int level, std::string_view msg) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    const auto secs = floor<seconds>(since);
    const auto ms = duration_cast<milliseconds>(since - secs).count();  // truncated, 0..999
    const char* name = level_name(level);

    std::string out;
    out.reserve(32 + msg.size());
    append_local_seconds(out, static_cast<std::time_t>(secs.count()));
    out.push_back(',');
    out.push_back(static_cast<char>('0' + ms / 100));
    out.push_back(static_cast<char>('0' + ms / 10 % 10));
    out.push_back(static_cast<char>('0' + ms % 10));
    out.append(" | ");
    out.append(name);
    out.append(" | ");
    if (is_ascii(msg)) {
        out.append(msg);
    } else {
        out.append(utf8::repair(msg, "\xEF\xBF\xBD"));
    }
    return out;
}

// --- StderrHandler ---

void StderrHandler::sink_it_(const spdlog::details::log_msg& msg) {
    try {
        held_ += format_record(msg);
        held_.push_back('\n');
        // In a batch, INFO and below wait (up to 64 KiB); anything graver goes out at once, with
        // whatever waited before it.
        if (batch_.load(std::memory_order_relaxed) > 0 && msg.level <= spdlog::level::info &&
            held_.size() < 64 * 1024)
            return;
        write_held_();
    } catch (...) {
        // A line that cannot be written is lost; logging goes on.
        held_.clear();
    }
}

void StderrHandler::write_held_() {
    if (!held_.empty()) std::fwrite(held_.data(), 1, held_.size(), out_);
    held_.clear();
    std::fflush(out_);
}

void StderrHandler::flush_() {
    try {
        write_held_();
    } catch (...) {
        held_.clear();
    }
}

// --- TkLogHandler ---

void TkLogHandler::sink_it_(const spdlog::details::log_msg& msg) {
    try {
        if (q_) q_->push(LogRecordItem{level_number(msg.level), format_record(msg)});
    } catch (...) {
        // The console loses this line silently.
    }
}

// --- RotatingFileHandler ---

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {}

std::shared_ptr<RotatingFileHandler> RotatingFileHandler::open(const std::filesystem::path& path,
                                                              std::uintmax_t max_bytes, int backup_count) {
    try {
        if (path.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec) return nullptr;
        }
        auto handler = std::make_shared<RotatingFileHandler>(path, max_bytes, backup_count);
        if (!handler->open_file_()) return nullptr;
        return handler;
    } catch (...) {
        return nullptr;
    }
}

bool RotatingFileHandler::open_file_() {
    file_.close();
    file_.clear();
    file_.open(path_, std::ios::out | std::ios::app);
    if (!file_.is_open()) {
        file_.clear();
        return false;
    }
    std::error_code ec;
    regular_file_ = std::filesystem::is_regular_file(path_, ec);
    sync_size_();
    return true;
}

// The size is kept in memory between lines (no system call per line) and read from the file
// when it is opened and after a failed write.
void RotatingFileHandler::sync_size_() {
    file_.seekp(0, std::ios::end);
    const auto pos = file_.tellp();
    size_ = pos < 0 ? 0 : static_cast<std::uintmax_t>(static_cast<std::streamoff>(pos));
    file_.clear();
}

std::filesystem::path RotatingFileHandler::backup_name_(int i) const {
    std::filesystem::path p = path_;
    p += "." + std::to_string(i);
    return p;
}

// Closes the file, shifts the backups and reopens a new empty file. Stops at the first
// failure, leaving the file closed (the next line reopens it).
bool RotatingFileHandler::rotate_() {
    file_.close();
    file_.clear();
    std::error_code ec;
    if (backup_count_ > 0) {
        for (int i = backup_count_ - 1; i >= 1; --i) {
            const auto source = backup_name_(i);
            const auto dest = backup_name_(i + 1);
            if (std::filesystem::exists(source, ec)) {
                std::filesystem::remove(dest, ec);
                if (ec) return false;
                std::filesystem::rename(source, dest, ec);
                if (ec) return false;
            }
        }
        const auto first = backup_name_(1);
        std::filesystem::remove(first, ec);
        if (ec) return false;
        if (std::filesystem::exists(path_, ec)) {
            std::filesystem::rename(path_, first, ec);
            if (ec) return false;
        }
    }
    return open_file_();
}

void RotatingFileHandler::sink_it_(const spdlog::details::log_msg& msg) {
    try {
        const std::string line = format_record(msg);
        if (!file_.is_open() && !open_file_()) return;
        // The file's size counts bytes, the new line its characters and one for the break.
        if (regular_file_ && max_bytes_ > 0 && size_ + utf8::code_points(line) + 1 >= max_bytes_) {
            if (!rotate_()) return;
        }
        file_.write(line.data(), static_cast<std::streamsize>(line.size()));
        file_.put('\n');
        // In a batch, INFO and below stay in the stream's buffer until the batch ends.
        if (batch_.load(std::memory_order_relaxed) == 0 || msg.level > spdlog::level::info) file_.flush();
        if (!file_) {
            // The line is lost (perhaps in part): take the size from the file again.
            file_.clear();
            sync_size_();
            return;
        }
        size_ += line.size() + 1;
#if defined(_WIN32)
        // Text mode writes each line break as CR LF.
        size_ += static_cast<std::uintmax_t>(std::count(line.begin(), line.end(), '\n')) + 1;
#endif
    } catch (...) {
        file_.clear();
    }
}

void RotatingFileHandler::flush_() {
    try {
        file_.flush();
        file_.clear();
    } catch (...) {
    }
}

// --- LogBatch ---

LogBatch::LogBatch(const Logger& log) {
    if (!log) return;
    for (const auto& sink : logger_handlers(log)) {
        if (auto h = std::dynamic_pointer_cast<StderrHandler>(sink)) {
            h->begin_batch();
            stderr_.push_back(std::move(h));
        } else if (auto f = std::dynamic_pointer_cast<RotatingFileHandler>(sink)) {
            f->begin_batch();
            files_.push_back(std::move(f));
        }
    }
}

LogBatch::~LogBatch() {
    for (auto& h : stderr_) h->end_batch();
    for (auto& f : files_) f->end_batch();
}

// --- Loggers ---

namespace {

// A logger whose handler list can be replaced while other threads log with it: each record
// goes through the list as it was when the record was made.
class PipelineLogger final : public spdlog::logger {
public:
    explicit PipelineLogger(std::string name) : spdlog::logger(std::move(name)) {
        handlers_ = std::make_shared<const std::vector<spdlog::sink_ptr>>();
        set_error_handler([](const std::string&) {});  // handlers swallow their own failures
    }

    void set_handlers(std::vector<spdlog::sink_ptr> handlers) {
        auto list = std::make_shared<const std::vector<spdlog::sink_ptr>>(std::move(handlers));
        std::lock_guard lock(mutex_);
        handlers_ = list;
        sinks_ = *list;  // what sinks() shows; never read while logging
    }

    std::vector<spdlog::sink_ptr> handlers() const { return *snapshot(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto list = snapshot();  // held for the loop: the list may be replaced meanwhile
        for (const auto& sink : *list) {
            if (!sink->should_log(msg.level)) continue;
            try {
                sink->log(msg);
            } catch (...) {
            }
        }
    }

    void flush_() override {
        const auto list = snapshot();
        for (const auto& sink : *list) {
            try {
                sink->flush();
            } catch (...) {
            }
        }
    }

private:
    std::shared_ptr<const std::vector<spdlog::sink_ptr>> snapshot() const {
        std::lock_guard lock(mutex_);
        return handlers_;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<spdlog::sink_ptr>> handlers_;
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// The logger `name`, created with no handlers when it does not exist yet; `created` tells.
Logger find_or_create(const std::string& name, bool* created) {
    *created = false;
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<PipelineLogger>(name);
    logger->set_level(spdlog::level::info);
    try {
        spdlog::register_logger(logger);
    } catch (...) {
        // Registered meanwhile through spdlog's own functions: use that one.
        if (auto existing = spdlog::get(name)) return existing;
    }
    *created = true;
    return logger;
}

}  // namespace

std::vector<spdlog::sink_ptr> logger_handlers(const Logger& log) {
    if (!log) return {};
    if (auto* p = dynamic_cast<PipelineLogger*>(log.get())) return p->handlers();
    return log->sinks();
}

void set_logger_handlers(const Logger& log, std::vector<spdlog::sink_ptr> handlers) {
    if (!log) return;
    if (auto* p = dynamic_cast<PipelineLogger*>(log.get())) {
        p->set_handlers(std::move(handlers));
    } else {
        // A logger made through spdlog's own functions: not safe against concurrent logging.
        log->sinks() = std::move(handlers);
    }
}

Logger get_logger(const std::string& name) {
    std::lock_guard lock(registry_mutex());
    bool created = false;
    Logger logger = find_or_create(name, &created);
    if (created) set_logger_handlers(logger, {std::make_shared<StderrHandler>()});
    return logger;
}

Logger setup_logger(const std::string& name, std::shared_ptr<LogQueue> q,
                    const std::optional<std::filesystem::path>& log_file) {
    std::lock_guard lock(registry_mutex());
    bool created = false;
    Logger logger = find_or_create(name, &created);
    logger->set_level(spdlog::level::info);
    std::vector<spdlog::sink_ptr> handlers;
    handlers.push_back(std::make_shared<StderrHandler>());
    if (q) handlers.push_back(std::make_shared<TkLogHandler>(std::move(q)));
    if (log_file) {
        if (auto file = RotatingFileHandler::open(*log_file)) handlers.push_back(std::move(file));
    }
    set_logger_handlers(logger, std::move(handlers));
    return logger;
}

void log_debug(const Logger& log, const std::string& msg) { log->debug(msg); }
void log_info(const Logger& log, const std::string& msg) { log->info(msg); }
void log_warning(const Logger& log, const std::string& msg) { log->warn(msg); }
void log_error(const Logger& log, const std::string& msg) { log->error(msg); }
void log_critical(const Logger& log, const std::string& msg) { log->critical(msg); }

}  // namespace kestrune
