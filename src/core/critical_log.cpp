/*
 * Appends one JSON line per critical event to logs/critical.log under a base directory; write and
 * both exception overloads swallow every failure. build_record gathers time, level, event, working
 * directory and executable, then adds the caller's fields. exception adds the type, message and a
 * stack listing from traceback_text, and write_record serialises the record and appends it. One
 * mutex guards both the base-directory override and the file append.
 */
#include "core/critical_log.h"

#include "core/platform.h"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <typeinfo>

namespace kestrune::critical_log {

namespace {

std::mutex& state_mutex() {
    static std::mutex m;
    return m;
}

std::optional<std::filesystem::path>& override_dir() {
    static std::optional<std::filesystem::path> dir;
    return dir;
}

std::string path_utf8(const std::filesystem::path& p) {
    // u8string gives UTF-8 on every platform; its characters are copied byte for byte into a plain
    // string.
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::string local_ts(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[32];
    // strftime returns 0 when the text does not fit, which yields an empty timestamp.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::filesystem::path resolved_executable() {
    const auto exe = platform::executable_path();
    if (exe.empty()) return {};
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(exe, ec);
    // A path that cannot be canonicalised is returned unchanged.
    return ec ? exe : resolved;
}

std::string demangle(const char* name) {
#if defined(__GNUG__)
    int status = -1;
    // __cxa_demangle allocates with malloc and returns null on failure; the mangled name is then
    // kept, and free(nullptr) does nothing.
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d != nullptr) ? std::string(d) : std::string(name);
    std::free(d);
    return out;
#else
    // MSVC's names are readable already: "class std::runtime_error".
    std::string out(name);
    // Only the first matching prefix is stripped, and only when it stands at the very start.
    for (const char* prefix : {"class ", "struct "}) {
        const std::string p(prefix);
        if (out.rfind(p, 0) == 0) return out.substr(p.size());
    }
    return out;
#endif
}

void write_record(const Json& record) {
    const std::filesystem::path logs = base_dir() / "logs";
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    // If the logs directory cannot be created, the record is dropped without a trace.
    if (ec) return;
    std::string line = json_dump(record, JsonLayout::spaced);
    line.push_back('\n');
    // The line is built before locking, so only the open and the append run under the mutex, and
    // lines from several threads do not interleave.
    std::lock_guard lock(state_mutex());
    std::ofstream out(logs / "critical.log", std::ios::out | std::ios::app);  // text mode
    if (!out) return;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace

bool is_frozen() {
#if defined(KESTRUNE_PACKAGED) && KESTRUNE_PACKAGED
    return true;
#else
    return false;
#endif
}

std::filesystem::path base_dir() {
    {
        std::lock_guard lock(state_mutex());
        // The override is read under the lock because set_base_dir_override may change it from
        // another thread.
        if (override_dir()) return *override_dir();
    }
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // A packaged build writes beside its resolved executable; if that path is unknown, the working
    // directory is used.
    if (is_frozen()) {
        const auto exe = resolved_executable();
        if (!exe.empty()) return exe.parent_path();
    }
    return cwd;
}

void set_base_dir_override(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(state_mutex());
    override_dir() = std::move(dir);
}

Json build_record(const std::string& event, const std::string& level, const Json& fields,
                  std::chrono::system_clock::time_point now) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    const auto exe = platform::executable_path();
    Json record = Json::object();
    record["ts"] = local_ts(now);
    record["level"] = level;
    record["event"] = event;
    // A working directory that cannot be read is recorded as empty text, and an unknown executable
    // as null.
    record["cwd"] = ec ? std::string() : path_utf8(cwd);
    record["exe"] = exe.empty() ? Json(nullptr) : Json(path_utf8(exe));
    record["frozen"] = is_frozen();
    if (is_frozen()) {
        const auto resolved = resolved_executable();
        // In a packaged build meipass holds the resolved executable's directory; otherwise it is
        // null.
        record["meipass"] = resolved.empty() ? Json(nullptr) : Json(path_utf8(resolved.parent_path()));
    } else {
        record["meipass"] = nullptr;
    }
    if (fields.is_object()) {
        // ordered_json: an existing name keeps its place, a new one goes last.
        for (const auto& [name, value] : fields.items()) record[name] = value;
    }
    return record;
}

std::string exception_type_name(const std::exception& exc) { return demangle(typeid(exc).name()); }

std::string traceback_text(const std::string& exc_type, const std::string& message) {
    std::string text;
    try {
        const auto frames = platform::stack_trace_lines(2);  // this function and its caller
        if (!frames.empty()) {
            text = "Stack where recorded (innermost first):\n";
            for (const auto& f : frames) text += "  " + f + "\n";
        }
    } catch (...) {
        text.clear();
    }
    text += exc_type + ": " + message;
    return text;
}

void write(const std::string& event, const Json& fields, const std::string& level) {
    try {
        write_record(build_record(event, level, fields));
    } catch (...) {
        // The record is lost; the caller goes on.
    }
}

namespace {

void write_exception(const std::string& event, const std::string& type, const std::string& message,
                     const Json& fields) {
    try {
        Json all = Json::object();
        all["exc_type"] = type;
        all["exc"] = message;
        all["traceback"] = traceback_text(type, message);
        if (fields.is_object()) {
            // Caller fields go in after exc_type, exc and traceback, so a field with one of those
            // names replaces it.
            for (const auto& [name, value] : fields.items()) all[name] = value;
        }
        write(event, all, "CRITICAL");
    } catch (...) {
    }
}

}  // namespace

void exception(const std::string& event, const std::exception& exc, const Json& fields) {
    try {
        write_exception(event, exception_type_name(exc), exc.what(), fields);
    } catch (...) {
    }
}

void exception(const std::string& event, const std::exception_ptr& exc, const Json& fields) {
    try {
        if (!exc) {
            // A null exception_ptr still writes a record, with an empty type and message.
            write_exception(event, "", "", fields);
            return;
        }
        try {
            // Rethrowing lets the catch clauses below see the type of the stored exception.
            std::rethrow_exception(exc);
        } catch (const std::exception& e) {
            write_exception(event, exception_type_name(e), e.what(), fields);
        } catch (...) {
            std::string type = "unknown exception";
#if defined(__GNUG__)
            // For a thrown value that is not a std::exception, the GNU runtime can still name its
            // type; elsewhere the fixed text stays.
            if (const std::type_info* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
#endif
            write_exception(event, type, "", fields);
        }
    } catch (...) {
    }
}

}  // namespace kestrune::critical_log
