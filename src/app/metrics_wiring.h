// The master's side of metrics, without widgets: the configuration taken from the window's
// fields, the MetricsIn snapshot body, the identity of lifecycle notices, the 2 s throttle and
// the judgement of a health check. MasterController drives these on the GUI thread.
#pragma once

#include "core/json.h"
#include "core/logger.h"
#include "core/metrics_client.h"

#include <optional>
#include <string>

namespace kestrune {

inline constexpr double METRICS_MIN_INTERVAL_S = 2.0;

// The backend configuration from the fields as typed: Backend URL and Endpoint trimmed (the
// default endpoint when Endpoint is blank), the hub Account Key as the backend key, 2.5 s.
// Nothing when the Backend URL is blank.
std::optional<MetricsConfig> metrics_config_from_fields(const std::string& backend_url,
                                                        const std::string& metrics_endpoint,
                                                        const std::string& hub_account_key);

// The MetricsIn body from the terminal's account record (empty when it could not be read) and
// the positions array: members in the backend's order, "margin_free" preferred over
// "free_margin" whenever the record has it.
Json build_metricsin(const Json& account, const Json& positions);

// Whether a body may be queued: a login other than 0 and a server other than "".
bool metricsin_has_account(const Json& body);

// The identity of a lifecycle notice: "role", "session_id", "mt5_login", "mt5_server".
Json metrics_identity(const std::string& session_id, const Json& account);

// The positions for a snapshot: the terminal's list, or an empty array after the WARNING
// "METRICS positions build failed: {e}". Never throws.
Json _safe_positions_for_metrics(const Logger& log);

// The account record for a snapshot or a notice: empty when it cannot be read. Never throws.
Json account_record_or_empty();

// At most one snapshot per METRICS_MIN_INTERVAL_S, except a forced one.
class MetricsThrottle {
public:
    bool due(double now, bool force) const { return force || now - last_ts_ >= METRICS_MIN_INTERVAL_S; }
    void queued(double now) { last_ts_ = now; }
    double last_ts() const { return last_ts_; }

private:
    double last_ts_ = 0.0;  // _last_metrics_ts
};

// What "Test backend" shows for a health-check status: an information box "OK (status=N)"
// for 200..399, otherwise a warning box "Failed (status=N)". Both titled "Backend".
struct BackendVerdict {
    bool ok;
    std::string text;
};
BackendVerdict judge_healthcheck(int status);

// "BACKEND healthcheck -> status={status} body={js}" with the body on one line.
std::string healthcheck_log_line(int status, const Json& body);

}  // namespace kestrune
