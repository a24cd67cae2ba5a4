// Interim implementation: standard error only. The full pipeline (console queue, rotating
// file, exact line format) replaces it.
#include "core/logger.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace kestrune {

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

Logger get_logger(const std::string& name) {
    static std::mutex m;
    std::lock_guard lock(m);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

Logger setup_logger(const std::string& name, std::shared_ptr<LogQueue>, const std::optional<std::filesystem::path>&) {
    return get_logger(name);
}

void log_debug(const Logger& log, const std::string& msg) { log->debug(msg); }
void log_info(const Logger& log, const std::string& msg) { log->info(msg); }
void log_warning(const Logger& log, const std::string& msg) { log->warn(msg); }
void log_error(const Logger& log, const std::string& msg) { log->error(msg); }
void log_critical(const Logger& log, const std::string& msg) { log->critical(msg); }

}  // namespace kestrune
