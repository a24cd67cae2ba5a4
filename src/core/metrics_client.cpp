#include "core/metrics_client.h"

#include "core/text.h"

#include "core/platform.h"

#include "core/http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <locale>

namespace kestrune {

namespace {

// An answer body larger than this is not read to its end: the exchange fails instead.
constexpr std::size_t MAX_ANSWER_BYTES = 8 * 1024 * 1024;

double wall_clock_s() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void real_sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Decodes one UTF-8 code point at s[i]; returns its length (1 for an invalid byte).
std::size_t next_code_point(const std::string& s, std::size_t i, char32_t* cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    *cp = c;
    return n;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
        case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        default: return !v.empty();
    }
}

// Parses an answer body into the result object; nullopt when it is not JSON.
std::optional<Json> answer_object(const std::string& raw_body) {
    const std::string text = raw_body.empty() ? std::string("{}") : utf8_sanitize(raw_body);
    Json v;
    try {
        v = json_parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (v.is_object()) return v;
    Json wrapped = Json::object();
    wrapped["data"] = std::move(v);
    return wrapped;
}

Json failure(const std::string& error) {
    Json o = Json::object();
    o["ok"] = false;
    o["error"] = error;
    return o;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string _clean_header_value(const std::optional<std::string>& v) {
    if (!v) return {};
    std::string s = *v;
    std::replace(s.begin(), s.end(), '\r', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    // Collapse runs of white space (Unicode sense) to one blank, trimming both ends.
    std::string out;
    bool pending_space = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const std::size_t n = next_code_point(s, i, &cp);
        if (is_unicode_space(cp)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

HttpResult _request_json(const std::string& method, const std::string& full_url, const std::string& api_key,
                         double timeout, const Json* body) {
    try {
        const std::string lower = [&] {
            std::string l = full_url.substr(0, 8);
            for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return l;
        }();
        if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
            return {0, failure("invalid URL (only http and https are supported): " + full_url)};
        }
        HttpRequest req;
        req.method = upper(method);
        req.url = full_url;
        req.user_agent = "kestrune/metrics";
        req.headers.emplace_back("Content-Type", "application/json");
        if (!api_key.empty()) req.headers.emplace_back("X-Account-Key", _clean_header_value(api_key));
        std::string text;
        if (body) {
            text = json_dump(*body, JsonLayout::spaced);
            req.body = &text;
        }
        req.timeout_s = timeout;
        req.max_answer_bytes = MAX_ANSWER_BYTES;
        const HttpAnswer ex = http_exchange(req);
        if (!ex.answered) return {0, failure(ex.error.empty() ? std::string("no answer") : ex.error)};
        const int status = ex.status;
        if (status >= 200 && status <= 299) {
            auto obj = answer_object(ex.body);
            if (!obj) {
                Json raw = Json::object();
                raw["raw"] = utf8_sanitize(ex.body);
                return {status, raw};
            }
            return {status, *obj};
        }
        auto obj = answer_object(ex.body);
        if (!obj) {
            std::string error = "HTTP " + std::to_string(status);
            if (!ex.reason.empty()) error += " " + ex.reason;
            return {status, failure(error)};
        }
        return {status, *obj};
    } catch (const std::exception& e) {
        return {0, failure(e.what())};
    } catch (...) {
        return {0, failure("unknown failure")};
    }
}

std::string _metrics_full_url(const std::string& url, const std::string& endpoint) {
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!endpoint.empty() && endpoint.front() == '/') return base + endpoint;
    return base + "/" + endpoint;
}

HttpResult healthcheck(const MetricsConfig& cfg) {
    std::string base = cfg.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (const char* path : {"/health", "/"}) {
        HttpResult r = _request_json("GET", base + path, cfg.api_key, cfg.timeout_s);
        if (r.first != 0) return r;
    }
    return {0, failure("no response")};
}

std::string mask_url_password(const std::string& url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return url;
    const auto colon = authority.find(':');
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, start) + authority.substr(0, colon) + ":***" + authority.substr(at) +
           (end == std::string::npos ? std::string() : url.substr(end));
}

struct MetricsClient::State {
    MetricsConfig cfg;
    Logger log;
    Options opt;
    double ok_log_interval_s = 1800.0;

    mutable std::mutex lock;  // _lock: guards q, dropped, wake, stop_flag, running
    std::condition_variable cv;
    std::deque<Json> q;       // _q
    std::size_t dropped = 0;  // dropped since the worker last reported it
    bool wake = false;        // _ev
    bool stop_flag = false;   // _stop
    bool running = false;     // a worker thread is alive

    // Touched by the worker only.
    double last_ok_log_ts = 0.0;
    bool first_ok_logged = false;
};

namespace {

double read_ok_interval() {
    const std::string v = platform::getenv_str("METRICS_OK_LOG_INTERVAL_S");
    return parse_number_text(v).value_or(1800.0);
}

}  // namespace

MetricsClient::MetricsClient(MetricsConfig cfg, Logger logger) : MetricsClient(std::move(cfg), std::move(logger), Options{}) {}

MetricsClient::MetricsClient(MetricsConfig cfg, Logger logger, Options options)
    : cfg_(std::move(cfg)), st_(std::make_shared<State>()) {
    st_->cfg = cfg_;
    st_->log = logger ? std::move(logger) : get_logger("MetricsClient");
    if (!options.sleep) options.sleep = real_sleep;
    if (!options.now) options.now = wall_clock_s;
    if (!options.post) {
        options.post = [](const MetricsConfig& c, const Json& body) {
            return _request_json("POST", _metrics_full_url(c.url, c.endpoint), c.api_key, c.timeout_s, &body);
        };
    }
    st_->opt = std::move(options);
    st_->ok_log_interval_s = read_ok_interval();
}

MetricsClient::~MetricsClient() { stop(); }

void MetricsClient::start() {
    {
        std::lock_guard lk(st_->lock);
        if (st_->running) return;
        st_->stop_flag = false;
        st_->running = true;
    }
    try {
        std::thread worker([st = st_] {
            platform::set_current_thread_name("metrics_worker");
            _run(st);
        });
        worker.detach();
    } catch (const std::exception& e) {
        std::lock_guard lk(st_->lock);
        st_->running = false;
        log_error(st_->log, std::string("METRICS worker could not start: ") + e.what());
        return;
    }
    log_info(st_->log, "METRICS enabled -> " + mask_url_password(cfg_.url) + cfg_.endpoint);
}

void MetricsClient::stop() {
    std::lock_guard lk(st_->lock);
    st_->stop_flag = true;
    st_->wake = true;
    st_->cv.notify_all();
}

void MetricsClient::enqueue_metricsin(const Json& metrics) {
    Json copy = metrics.is_object() ? metrics : Json::object();
    std::lock_guard lk(st_->lock);
    if (st_->opt.max_pending > 0) {
        while (st_->q.size() >= st_->opt.max_pending) {
            st_->q.pop_front();
            ++st_->dropped;
        }
    }
    st_->q.push_back(std::move(copy));
    st_->wake = true;
    st_->cv.notify_all();
}

void MetricsClient::enqueue(const std::string& event, const Json&, const Json&) {
    try {
        log_debug(st_->log, "METRICS drop non-MetricsIn event=" + event);
    } catch (...) {
    }
}

std::size_t MetricsClient::pending() const {
    std::lock_guard lk(st_->lock);
    return st_->q.size();
}

bool MetricsClient::running() const {
    std::lock_guard lk(st_->lock);
    return st_->running;
}

double MetricsClient::ok_log_interval_s() const { return st_->ok_log_interval_s; }

void MetricsClient::_run(std::shared_ptr<State> st) {
    double backoff = 0.5;
    auto finish = [&] {
        std::lock_guard lk(st->lock);
        st->running = false;
    };
    for (;;) {
        {
            std::unique_lock lk(st->lock);
            if (st->stop_flag) break;
            st->cv.wait_for(lk, std::chrono::duration<double>(st->opt.wake_poll_s), [&] { return st->wake; });
            st->wake = false;
        }
        for (;;) {
            Json snapshot;
            std::size_t dropped = 0;
            {
                std::lock_guard lk(st->lock);
                if (st->stop_flag) {
                    st->running = false;
                    return;
                }
                if (st->q.empty()) break;
                snapshot = std::move(st->q.front());
                st->q.pop_front();
                dropped = std::exchange(st->dropped, 0);
            }
            if (dropped > 0) {
                log_warning(st->log, "METRICS queue full (" + std::to_string(st->opt.max_pending) + "): dropped " +
                                         std::to_string(dropped) + " oldest snapshot(s)");
            }
            HttpResult r;
            try {
                r = st->opt.post(st->cfg, snapshot);
            } catch (const std::exception& e) {
                r = {0, failure(e.what())};
            }
            const int status = r.first;
            if (status >= 200 && status <= 299) {
                std::string ident = "(unknown)";
                if (snapshot.contains("mt5_login") && truthy(snapshot["mt5_login"])) {
                    ident = log_text(snapshot["mt5_login"]) + "@" +
                            (snapshot.contains("mt5_server") ? log_text(snapshot["mt5_server"]) : "null");
                }
                const double now = st->opt.now();
                if (!st->first_ok_logged) {
                    log_info(st->log, "METRICS connected -> account=" + ident + " status=" + std::to_string(status));
                    st->first_ok_logged = true;
                    st->last_ok_log_ts = now;
                } else if (now - st->last_ok_log_ts >= st->ok_log_interval_s) {
                    log_info(st->log,
                             "METRICS heartbeat ok -> last_account=" + ident + " status=" + std::to_string(status));
                    st->last_ok_log_ts = now;
                }
                backoff = 0.5;
                continue;
            }
            const Json& obj = r.second;
            const std::string err = obj.is_object() && obj.contains("error") ? log_text(obj["error"]) : "null";
            log_warning(st->log, "METRICS -> failed status=" + std::to_string(status) + " err=" + err + " (will retry)");
            {
                std::lock_guard lk(st->lock);
                st->q.push_front(std::move(snapshot));
            }
            st->opt.sleep(std::min(5.0, backoff));
            backoff = std::min(5.0, backoff * 1.8);
            break;
        }
    }
    finish();
}

}  // namespace kestrune
