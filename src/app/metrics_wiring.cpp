/*
 * Prepares what the metrics path sends to the backend: a MetricsConfig from the window's fields,
 * the metrics body built from the terminal's account record and positions, and an identity object.
 * Reads from mt5_adapter are wrapped so that failures become an empty object or array. The
 * healthcheck helpers turn an HTTP status into a verdict and a log line.
 */
#include "app/metrics_wiring.h"

#include "core/log_safe.h"
#include "mt5/mt5_adapter.h"

namespace kestrune {

namespace {

std::string trimmed(const std::string& s) {
    // Only these ASCII blanks are stripped; e.g. " /ingest\t" becomes "/ingest".
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

// The record's member as the terminal gave it, or null when missing.
Json member_or_null(const Json& record, const char* name) {
    // record[name] on a const object is reached only after contains has confirmed the key; the
    // value is returned as a copy.
    if (record.is_object() && record.contains(name)) return record[name];
    return nullptr;
}

}  // namespace

std::optional<MetricsConfig> metrics_config_from_fields(const std::string& backend_url,
                                                        const std::string& metrics_endpoint,
                                                        const std::string& hub_account_key) {
    MetricsConfig cfg;
    cfg.url = trimmed(backend_url);
    // A backend URL of only blanks gives no config at all.
    if (cfg.url.empty()) return std::nullopt;
    const std::string endpoint = trimmed(metrics_endpoint);
    cfg.endpoint = endpoint.empty() ? std::string("/hub/metrics/ingest") : endpoint;
    // The hub account key, not the backend API key, becomes api_key here.
    cfg.api_key = trimmed(hub_account_key);
    cfg.timeout_s = 2.5;
    return cfg;
}

Json build_metricsin(const Json& account, const Json& positions) {
    const Json login = member_or_null(account, "login");
    const Json server = member_or_null(account, "server");
    std::int64_t mt5_login = 0;
    // A numeric login is taken as given, a float is cut toward zero, and text is parsed; "abc" or
    // any other type gives 0.
    if (login.is_number_integer() || login.is_number_unsigned()) {
        mt5_login = login.get<std::int64_t>();
    } else if (login.is_number_float()) {
        mt5_login = static_cast<std::int64_t>(login.get<double>());
    } else if (login.is_string()) {
        try {
            // stoll reads a leading number, so "123abc" gives 123.
            mt5_login = std::stoll(login.get<std::string>());
        } catch (const std::exception&) {
            mt5_login = 0;
        }
    }
    std::string mt5_server;
    if (server.is_string()) {
        mt5_server = server.get<std::string>();
    } else if (!server.is_null()) {
        // A server that is neither text nor null, e.g. a number, is rendered through log_text
        // rather than dropped.
        mt5_server = log_text(server);
    }

    Json body = Json::object();
    body["mt5_login"] = mt5_login;
    body["mt5_server"] = mt5_server;
    body["account_role"] = "MASTER";
    body["balance"] = member_or_null(account, "balance");
    body["equity"] = member_or_null(account, "equity");
    body["margin"] = member_or_null(account, "margin");
    // "margin_free" wins whenever the record has it, even as null.
    if (account.is_object() && account.contains("margin_free")) {
        body["free_margin"] = account["margin_free"];
    } else {
        body["free_margin"] = member_or_null(account, "free_margin");
    }
    body["margin_level"] = member_or_null(account, "margin_level");
    // A positions argument that is not an array becomes an empty list.
    body["positions"] = positions.is_array() ? positions : Json::array();
    body["trade_events"] = Json::array();
    return body;
}

bool metricsin_has_account(const Json& body) {
    // value() returns the default when a member is missing; a body counts only with both a
    // non-zero login and a non-empty server.
    return body.value("mt5_login", std::int64_t{0}) != 0 && !body.value("mt5_server", std::string()).empty();
}

Json metrics_identity(const std::string& session_id, const Json& account) {
    Json id = Json::object();
    id["role"] = "MASTER";
    id["session_id"] = session_id;
    // Unlike build_metricsin, login and server are passed on as given, without conversion.
    id["mt5_login"] = member_or_null(account, "login");
    id["mt5_server"] = member_or_null(account, "server");
    return id;
}

Json _safe_positions_for_metrics(const Logger& log) {
    try {
        Json list = mt5_adapter::positions_metrics_list();
        // A result that is not an array, or any thrown error, gives an empty list; an error is
        // logged as a warning first.
        return list.is_array() ? list : Json::array();
    } catch (const std::exception& e) {
        log_warning(log, std::string("METRICS positions build failed: ") + log_safe(e.what()));
    } catch (...) {
        log_warning(log, "METRICS positions build failed: unknown error");
    }
    return Json::array();
}

Json account_record_or_empty() {
    try {
        Json record = mt5_adapter::account_info();
        // Any throw, or a result that is not an object, gives an empty object.
        return record.is_object() ? record : Json::object();
    } catch (...) {
        return Json::object();
    }
}

BackendVerdict judge_healthcheck(int status) {
    const std::string s = std::to_string(status);
    // Statuses 200 to 399 pass, so redirects count as healthy: 301 gives "OK (status=301)", while
    // 0 and 404 give "Failed".
    if (status != 0 && status >= 200 && status < 400) return {true, "OK (status=" + s + ")"};
    return {false, "Failed (status=" + s + ")"};
}

std::string healthcheck_log_line(int status, const Json& body) {
    return "BACKEND healthcheck -> status=" + std::to_string(status) + " body=" + json_dump(body, JsonLayout::spaced);
}

}  // namespace kestrune
