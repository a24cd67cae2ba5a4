/*
 * Runs the master's work without widgets: it keeps the typed fields, connects the terminal adapter
 * and a hub TCP client, and polls the terminal's positions on a chain of one-shot timers to detect
 * events and send them and snapshots to the hub. Hub client callbacks arrive on another thread,
 * queue as HubReport entries in a mutex-guarded inbox, and are handled one by one on this object's
 * thread, where stale client ids are dropped. HubRegistration sends HELLO through _send_hello and
 * holds the session token; SnapshotSender decides when a snapshot is due. The optional metrics
 * client gets lifecycle notices and throttled account snapshots. Start runs only once
 * start_refusal finds nothing to object to, and autostart retries Connect MT5 and Start until they
 * succeed.
 */
#include "app/master_controller.h"

#include "app/detector.h"
#include "app/field_text.h"
#include "app/master_messages.h"
#include "core/config.h"
#include "core/critical_log.h"
#include "core/device_fingerprint.h"
#include "core/errors.h"
#include "core/log_safe.h"
#include "core/utils.h"
#include "transport/messages.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace kestrune {

namespace {

// The opening sentence of the "Auth" dialog; the hub's escaped reason follows it on a line of its
// own.
const char* const AUTH_DENIED_SENTENCE =
    "El HUB rechazó la conexión por motivos de autenticación.";

// Trimmed text, or nothing when only blanks remain: "  " gives nullopt, so an empty field reaches
// the adapter and the log as absent.
std::optional<std::string> blank_to_none(const std::string& text) {
    std::string s = strip_blanks(text);
    if (s.empty()) return std::nullopt;
    return s;
}

// A JSON null for an absent value, so critical-log records hold null rather than an empty string.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// `context_` is the timer's receiver, so a pending callback is dropped when that object is
// destroyed and never runs on a dead controller.
void QtScheduler::after(int ms, std::function<void()> fn) {
    // Precise: Qt makes timers of 2 s and more coarse, which may fire up to 5 % early (a
    // HELLO repeated after 1.9 s instead of 2).
    QTimer::singleShot(ms, Qt::PreciseTimer, context_, std::move(fn));
}

// Member order matters: `registration_` comes after `scheduler_` and `log_`, which it takes by
// reference, and its two lambdas read `client_` only when called, never during construction.
MasterController::MasterController(MasterOptions options, DialogService& dialogs, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      dialogs_(dialogs),
      scheduler_(this),
      log_(setup_logger("master", options_.log_q,
                        options_.log_file
                            ? std::optional<std::filesystem::path>(options_.work_dir / "logs" /
                                                                   "master.log")
                            : std::nullopt)),
      session_id_(uuid4()),
      device_fingerprint_(generate_device_fingerprint()),
      app_build_id_(app_build_id_from(options_.env)),
      fields_(default_fields(options_.env)),
      settings_path_(options_.work_dir / "data" / "master_settings.json"),
      credentials_(options_.credentials ? options_.credentials
                                        : std::shared_ptr<CredentialStore>(
                                              make_system_credential_store())),
      registration_({[this] { return client_ && client_->is_connected(); },
                     [this] { return _send_hello(); }},
                    scheduler_, log_, options_.registration) {
    // A data directory problem from the configuration is logged and does not stop construction.
    if (const std::string& problem = config().data_dir_error; !problem.empty()) {
        log_warning(log_, problem);
    }
    // Saved settings overwrite the environment defaults before the interval and the hub mode
    // preset are derived from them.
    _load_master_settings();
    // The saved interval becomes the fallback when it is a whole number; otherwise the default 500
    // stays.
    last_valid_snap_ms_ = parse_whole(fields_.snap_ms).value_or(last_valid_snap_ms_);
    // The preset runs after loading, so it acts on the saved mode rather than the default one.
    apply_mode(fields_);
    // Tests may inject a clock; without one the metrics throttle uses wall-clock seconds since the
    // epoch.
    if (!options_.clock) {
        options_.clock = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
    // Metrics left on at the last save start with the application (silently without a URL).
    if (fields_.metrics_enabled) {
        // With no usable config, for example an empty backend URL, nothing starts and nothing is
        // logged.
        if (const auto cfg = _metrics_cfg()) _start_metrics(*cfg);
    }
}

MasterController::~MasterController() {
    // Give the reader thread a moment to end with us; the client's destructor then waits for a
    // callback in progress, and after it no report can arrive.
    if (client_) client_->shutdown(1.0);
    // The reset happens here, while the inbox, logger and registration still exist, instead of
    // during member destruction.
    client_.reset();
}

// ---- Fields ----------------------------------------------------------------------------------

void MasterController::set_field(Field field, const std::string& text) {
    // Only the stored text changes: no preset, no save, no signal, since the widget already shows
    // what was typed.
    switch (field) {
        case Field::mt5_terminal: fields_.mt5_terminal = text; break;
        case Field::expected_login: fields_.expected_login = text; break;
        case Field::hub_host: fields_.hub_host = text; break;
        case Field::hub_port: fields_.hub_port = text; break;
        case Field::hub_account_key: fields_.hub_account_key = text; break;
        case Field::snap_ms: fields_.snap_ms = text; break;
        case Field::backend_url: fields_.backend_url = text; break;
        case Field::backend_api_key: fields_.backend_api_key = text; break;
        case Field::metrics_endpoint: fields_.metrics_endpoint = text; break;
        case Field::hub_tls_ca: fields_.hub_tls_ca = text; break;
    }
}

void MasterController::set_hub_mode(const std::string& mode) {
    fields_.hub_mode = mode;
    // The preset may rewrite other fields, so the view is told to redraw them.
    apply_mode(fields_);
    emit fields_changed();
}

// The metrics client is not touched here; _on_toggle_metrics applies the change.
void MasterController::set_metrics_enabled(bool on) { fields_.metrics_enabled = on; }

void MasterController::set_hub_tls(bool on) { fields_.hub_tls = on; }

void MasterController::_load_master_settings() {
    // Each problem that loading reports becomes its own escaped warning line; loading still goes
    // on.
    for (const std::string& problem :
         load_master_settings(settings_path_, fields_, credentials_.get())) {
        log_warning(log_,
                    "settings " + log_safe(settings_path_.string()) + ": " + log_safe(problem));
    }
}

void MasterController::_save_master_settings() {
    // A failed save is only logged, so the click that caused it still proceeds.
    if (const auto problem = save_master_settings(settings_path_, fields_, credentials_.get())) {
        log_warning(log_, "settings: " + log_safe(*problem));
    }
}

int MasterController::next_interval_ms() {
    // A whole number in the field becomes the new fallback; other text keeps the last one. Field
    // "50" gives max(100, 50) = 100; then "abc" keeps 50 and still gives 100; "750" gives 750.
    if (const std::optional<int> v = parse_whole(fields_.snap_ms)) last_valid_snap_ms_ = *v;
    return std::max(100, last_valid_snap_ms_);
}

// ---- Buttons ---------------------------------------------------------------------------------

void MasterController::browse_mt5() {
    // The filter pairs are the dialog's label and pattern; the first pair matches the terminal
    // executable by name.
    const std::optional<std::string> path = dialogs_.open_file(
        "Select terminal64.exe",
        {{"MetaTrader 5", "terminal64.exe"}, {"Executable", "*.exe"}, {"All files", "*.*"}});
    // A cancelled dialog leaves the field unchanged.
    if (!path) return;
    fields_.mt5_terminal = *path;
    emit fields_changed();
}

void MasterController::connect_mt5() {
    // The failure text is dropped here: an interactive connect has already shown it in a message
    // box.
    _connect_mt5(true);
}

std::optional<std::string> MasterController::_connect_mt5(bool interactive) {
    // Blank fields go to the adapter as absent rather than as empty strings.
    const std::optional<std::string> term = blank_to_none(fields_.mt5_terminal);
    const std::optional<std::string> login = blank_to_none(fields_.expected_login);
    // The click is recorded before the attempt, so the critical log holds it even if connecting
    // throws.
    critical_log::write("ui_click_connect_mt5", Json::object({{"terminal_path", text_or_null(term)},
                                                              {"expected_login", text_or_null(login)}}));
    std::optional<std::string> failure;
    // An interactive call hands the adapter the master's logger; a retry passes a default Logger,
    // and the retry loop writes its own single line instead.
    try {
        // A retry of autostart says what happened in one line of its own.
        const bool ok = mt5_adapter::connect(interactive ? log_ : Logger(), term, login);
        connected_mt5_ = ok;
        // The adapter's last error is read right after the attempt and is recorded even when the
        // connection succeeded.
        const std::string le = last_error_text(mt5_adapter::get_last_error_safe());
        critical_log::write("mt5_connect_result",
                            Json::object({{"ok", ok},
                                          {"terminal_path", text_or_null(term)},
                                          {"expected_login", text_or_null(login)},
                                          {"last_error", le}}));
        // The status line is refreshed before any message box, so it already shows the result
        // while the box is open.
        _refresh_status();
        if (!ok) {
            failure = "MT5 initialize failed. last_error=" + le;
            if (interactive) dialogs_.error("MT5 error", *failure);
        }
    } catch (const std::exception& e) {
        const std::string le = last_error_text(mt5_adapter::get_last_error_safe());
        critical_log::exception("mt5_connect_exception", e,
                                Json::object({{"terminal_path", text_or_null(term)},
                                              {"expected_login", text_or_null(login)},
                                              {"last_error", le}}));
        // The adapter shuts any earlier session down before it tries again, so after a
        // failure no terminal session is left, whatever the flag said before the click.
        connected_mt5_ = false;
        _refresh_status();
        failure = e.what();
        if (interactive) dialogs_.error("MT5 error", e.what());
    }
    // Connected after the hub: the hub registered this master under its connection address
    // (or under the account attached before), so it is told the account now, or slaves that
    // follow login@server would get nothing until the next reconnection.
    if (connected_mt5_ && client_ && client_->is_connected()) {
        log_info(log_, "MT5 connected after HUB: registering again");
        registration_.on_connected();
    }
    return failure;
}

void MasterController::connect_hub() {
    // A typo must not cost a working connection: the address is checked before the current
    // client is stopped or anything is saved.
    if (const auto problem = hub_address_problem(fields_.hub_host, fields_.hub_port)) {
        log_warning(log_, "Connect HUB refused: " + log_safe(*problem));
        dialogs_.error("HUB error", *problem);
        return;
    }
    try {
        // The old client is stopped before the new one is built; it is only released at the
        // assignment below, after the new client exists.
        if (client_) client_->stop();
        ClientConfig cfg = options_.client_defaults;
        cfg.host = fields_.hub_host;  // exactly as typed
        // hub_address_problem passed above, and the dereference relies on that check.
        cfg.port = *parse_port(fields_.hub_port);
        cfg.tls = fields_.hub_tls;
        cfg.tls_ca_file = strip_blanks(fields_.hub_tls_ca);
        // Settings are saved only once the address is valid, together with the TLS choice.
        _save_master_settings();

        // The id is computed here but stored only after the client is built, so a throwing
        // constructor leaves `client_id_` matching the client still held.
        const std::uint64_t id = client_id_ + 1;
        // Reports travel to this object's thread through the inbox, tagged with the client
        // they came from; one posted wake-up per report takes them out in order.
        auto on_message = [this, id](const Json& msg) { _post_report({id, true, {}, msg}); };
        auto on_status = [this, id](const std::string& s) { _post_report({id, false, s, {}}); };
        auto next = std::make_unique<TCPClient>(std::move(cfg), std::move(on_message),
                                                std::move(on_status), log_);
        client_id_ = id;
        client_ = std::move(next);
        // The snapshot sender is told that the link changed before the new client starts
        // connecting.
        snapshots_.on_connection_change();
        client_->connect();
    } catch (const std::exception& e) {
        dialogs_.error("HUB error", e.what());
    }
}

void MasterController::start() {
    // Start needs a terminal connection, a hub client and an acknowledged HELLO; start_refusal
    // returns the title and text of the warning when something is missing.
    if (const auto refusal = start_refusal(connected_mt5_, client_ != nullptr, hello_acked())) {
        dialogs_.warning(refusal->title, refusal->text);
        return;
    }
    running_ = true;
    log_info(log_, "MASTER started");
    // The notice reports the field's whole number, or the last valid one when the field holds
    // none.
    _metrics_notice("master.started", Json{{"snap_ms", parse_whole(fields_.snap_ms).value_or(last_valid_snap_ms_)}});
    // A new chain replaces any chain still pending (a second Start, or a Start soon after a
    // Stop), so the terminal is never polled by two chains side by side.
    _schedule_tick(options_.first_tick_ms, ++chain_);
}

void MasterController::stop() {
    // No timer is cancelled: the pending firing sees `running_` false in _tick and returns without
    // scheduling another, so the chain ends there.
    running_ = false;
    log_info(log_, "MASTER stopped");
    _metrics_notice("master.stopped", Json::object());
}

void MasterController::clear_logs() { emit clear_logs_requested(); }

// ---- Metrics --------------------------------------------------------------------------------

std::optional<MetricsConfig> MasterController::_metrics_cfg() const {
    // Nothing is returned when the fields give no usable configuration, for example an empty
    // backend URL.
    return metrics_config_from_fields(fields_.backend_url, fields_.metrics_endpoint, fields_.hub_account_key);
}

void MasterController::_start_metrics(const MetricsConfig& cfg) {
    try {
        // `metrics_` is assigned only after start succeeds, so a failure leaves metrics null and
        // logs one error.
        auto client = std::make_unique<MetricsClient>(cfg, log_, options_.metrics);
        client->start();
        metrics_ = std::move(client);
    } catch (const std::exception& e) {
        log_error(log_, std::string("METRICS init error: ") + log_safe(e.what()));
    }
}

// The settings are saved first, so the check box state persists even when metrics cannot start.
void MasterController::_on_toggle_metrics() {
    _save_master_settings();
    const bool enabled = fields_.metrics_enabled;
    const std::optional<MetricsConfig> cfg = _metrics_cfg();
    // Enabling with no config leaves any running client as it is and only warns.
    if (enabled && !cfg) {
        log_warning(log_, "METRICS enabled but BACKEND_URL is empty. Fill Backend URL first.");
        return;
    }
    if (!enabled) {
        if (metrics_) {
            metrics_->stop();
            metrics_.reset();
        }
        log_info(log_, "METRICS disabled");
        return;
    }
    try {
        // A running client is stopped and replaced, so a changed URL or endpoint takes effect.
        if (metrics_) metrics_->stop();
        metrics_.reset();
        _start_metrics(*cfg);
        // The forced snapshot sends the account state at once instead of waiting for the throttle.
        _maybe_send_metrics_snapshot(true);
    } catch (const std::exception& e) {
        log_error(log_, std::string("METRICS init error: ") + log_safe(e.what()));
    }
}

void MasterController::_maybe_send_metrics_snapshot(bool force) {
    // A snapshot needs metrics on, a running client and a connected terminal.
    if (!fields_.metrics_enabled || !metrics_ || !connected_mt5_) return;
    const double now = options_.clock();
    // Forced calls, from the metrics toggle, bypass the interval, depending on MetricsThrottle.
    if (!metrics_throttle_.due(now, force)) return;
    const Json account = account_record_or_empty();
    // The positions are read (and a failure logged) even when the snapshot is then skipped.
    const Json body = build_metricsin(account, _safe_positions_for_metrics(log_));
    // A body without an account, as when account info could not be read, is skipped and the
    // throttle is not advanced.
    if (!metricsin_has_account(body)) return;
    try {
        metrics_->enqueue_metricsin(body);
        // The throttle advances only after a successful enqueue, so a failed one is tried again on
        // the next tick.
        metrics_throttle_.queued(now);
    } catch (const std::exception& e) {
        log_warning(log_, std::string("METRICS snapshot enqueue failed: ") + log_safe(e.what()));
    }
}

void MasterController::test_backend() {
    const std::optional<MetricsConfig> cfg = _metrics_cfg();
    if (!cfg) {
        // Exceptions from the dialog service are swallowed, because operations of this class must
        // not let one escape.
        try {
            dialogs_.warning("Backend", "Backend URL is empty.");
        } catch (...) {
        }
        return;
    }
    // The health check runs on this thread and blocks until it answers.
    const auto [status, body] = healthcheck(*cfg);
    log_info(log_, healthcheck_log_line(status, body));
    const BackendVerdict verdict = judge_healthcheck(status);
    try {
        if (verdict.ok) {
            dialogs_.info("Backend", verdict.text);
        } else {
            dialogs_.warning("Backend", verdict.text);
        }
    } catch (...) {
    }
}

Json MasterController::_metrics_identity() {
    // Without a terminal connection the identity carries an empty account object.
    return metrics_identity(session_id_, connected_mt5_ ? account_record_or_empty() : Json::object());
}

void MasterController::_metrics_notice(const std::string& event, const Json& payload) {
    // Without metrics on and a running client the notice is dropped; enqueue errors are swallowed.
    if (!fields_.metrics_enabled || !metrics_) return;
    try {
        metrics_->enqueue(event, _metrics_identity(), payload);
    } catch (...) {
    }
}

Json MasterController::_hub_notice_payload() const {
    Json hub = Json::object();
    hub["host"] = fields_.hub_host;
    // A port that is not a whole number is reported as 0.
    hub["port"] = parse_whole(fields_.hub_port).value_or(0);
    return Json{{"hub", hub}};
}

void MasterController::autostart(int retry_ms) {
    // Both connect steps run on every call, and the hub connect proceeds even when the terminal
    // failed.
    const std::optional<std::string> failure = _connect_mt5(true);
    connect_hub();
    // Only one retry chain exists at a time: a second autostart during retries does not start
    // another.
    if (failure && !mt5_retrying_) {
        mt5_retrying_ = true;
        _autostart_mt5(options_.mt5_retry_min_ms, 1);
    }
    // Likewise only one Start-attempt loop runs at a time.
    if (autostarting_) return;
    autostarting_ = true;
    _autostart_attempt(retry_ms);
}

void MasterController::_autostart_mt5(int pause_ms, int attempt) {
    scheduler_.after(pause_ms, [this, pause_ms, attempt] {
        // A successful click in the meantime ends the chain without another attempt.
        if (connected_mt5_) {  // connected by a click meanwhile
            mt5_retrying_ = false;
            return;
        }
        const std::optional<std::string> failure = _connect_mt5(false);
        if (!failure) {
            mt5_retrying_ = false;
            log_info(log_, "autostart: MT5 connected at retry " + std::to_string(attempt));
            return;
        }
        // The pause doubles up to the cap. With 1000 and 30000: 1000, 2000, 4000, 8000, 16000,
        // then min(32000, 30000) = 30000 from then on. If the max is below the min, the min
        // becomes the cap.
        const int next =
            std::min(pause_ms * 2, std::max(options_.mt5_retry_max_ms, options_.mt5_retry_min_ms));
        log_warning(log_, "autostart: Connect MT5 retry " + std::to_string(attempt) +
                              " failed: " + log_safe(*failure) + "; next in " +
                              format_double(next / 1000.0) + " s");
        _autostart_mt5(next, attempt + 1);
    });
}

void MasterController::_autostart_attempt(int retry_ms) {
    // No refusal means Start's checks pass; start() then runs, and any refusal is re-checked every
    // `retry_ms`.
    if (!start_refusal(connected_mt5_, client_ != nullptr, hello_acked())) {
        autostarting_ = false;
        start();
        return;
    }
    scheduler_.after(retry_ms, [this, retry_ms] { _autostart_attempt(retry_ms); });
}

// ---- Detector --------------------------------------------------------------------------------

void MasterController::_tick(std::uint64_t chain) {
    // A firing from a replaced chain, or one after Stop or an auth denial, ends here without
    // rescheduling.
    if (chain != chain_ || !running_) return;
    ++tick_count_;
    try {
        // The master's own slave positions are removed before comparison, so they raise no events.
        PositionSnapshot cur = without_slave_positions(mt5_adapter::positions_snapshot());
        // Comparing the counter before and after detection tells _send_snapshot whether this tick
        // produced events.
        const std::uint64_t emitted = events_emitted_;
        _detect_events(prev_, cur);
        prev_ = std::move(cur);
        // Until the first tick, `prev_` has not been read from the terminal, and snapshots are
        // withheld.
        prev_valid_ = true;
        _send_snapshot(events_emitted_ != emitted);
        _maybe_send_metrics_snapshot(false);
    } catch (const std::exception& e) {
        log_error(log_, std::string("snapshot error: ") + log_safe(e.what()));
    }
    // The next firing is scheduled even after a snapshot error, so one failure does not end
    // polling.
    _schedule_tick(next_interval_ms(), chain);
}

void MasterController::_schedule_tick(int ms, std::uint64_t chain) {
    // The counter counts scheduled firings not yet run; it drops when each one fires, even for a
    // stale chain.
    ++pending_ticks_;
    scheduler_.after(ms, [this, chain] {
        --pending_ticks_;
        _tick(chain);
    });
}

void MasterController::_detect_events(const PositionSnapshot& prev, const PositionSnapshot& cur) {
    // Each detected event is logged with its line and then sent through _emit, in the order
    // detect_events reports them.
    detect_events(prev, cur, [this](const std::string& line, const char* event, Json payload) {
        log_info(log_, line);
        _emit(event, std::move(payload));
    });
}

void MasterController::_send_snapshot(bool produced_events) {
    if (!client_ || !running_ || !prev_valid_) return;
    // SnapshotSender decides whether a snapshot is due from the previous positions, whether events
    // occurred and the time; nothing means no send.
    std::optional<Json> payload = snapshots_.after_tick(prev_, produced_events, options_.clock());
    if (!payload) return;
    bool ok = false;
    try {
        ok = client_->send(build_event_envelope(EV_SNAPSHOT, std::move(*payload), session_id_,
                                                session_token(), fresh_stamp()));
    } catch (...) {
        ok = false;
    }
    // A failed send is reported back so the sender can try again later.
    if (!ok) snapshots_.send_failed();
}

void MasterController::_emit(const std::string& event, Json payload) {
    // The count rises even without a client, so the tick still knows events were detected.
    ++events_emitted_;
    if (!client_) return;
    bool ok = false;
    Json env;
    try {
        env = build_event_envelope(event, std::move(payload), session_id_, session_token(), fresh_stamp());
        ok = client_->send(env);
    } catch (...) {
        ok = false;
    }
    // If building the envelope threw, `env` is still not an object and no "hub.tx" notice is sent.
    if (env.is_object()) {
        _metrics_notice("hub.tx", Json{{"event", event},
                                       {"ok", ok},
                                       {"msg_id", env.value("msg_id", Json())},
                                       {"payload", env.value("payload", Json::object())}});
    }
    if (!ok) log_warning(log_, "HUB not connected; event not sent");
}

// ---- Hub session -----------------------------------------------------------------------------

void MasterController::_post_report(HubReport report) {
    {
        std::lock_guard lock(inbox_mutex_);
        // The lock covers only the push; the wake-up is posted outside it.
        inbox_.push_back(std::move(report));
    }
    // The queued call runs later on this object's thread; one wake-up per report keeps reports in
    // arrival order.
    QMetaObject::invokeMethod(this, &MasterController::_take_report, Qt::QueuedConnection);
}

void MasterController::_take_report() {
    HubReport r;
    {
        std::lock_guard lock(inbox_mutex_);
        // A wake-up that finds the inbox empty does nothing.
        if (inbox_.empty()) return;
        r = std::move(inbox_.front());
        inbox_.pop_front();
    }
    // The report is handled after the lock is released, so the reader thread can keep queuing
    // meanwhile.
    if (r.is_message) {
        _on_message(r.client_id, r.msg);
    } else {
        _on_hub_status(r.client_id, r.status);
    }
}

void MasterController::_on_hub_status(std::uint64_t client_id, const std::string& s) {
    // Reports from a client that a later Connect HUB replaced are dropped here.
    if (client_id != client_id_) return;  // a client that "Connect HUB" has replaced
    _refresh_status(s);
    snapshots_.on_connection_change();
    if (s == "connected") {
        registration_.on_connected();
        _metrics_notice("hub.connected", _hub_notice_payload());
    } else if (s.rfind("disconnected", 0) == 0) {
        _metrics_notice("hub.disconnected", _hub_notice_payload());
    }
}

void MasterController::_on_message(std::uint64_t client_id, const Json& msg) {
    if (client_id != client_id_) return;
    const HubMessage m = read_hub_message(msg);
    switch (m.kind) {
        case HubMessage::Kind::auth_denied:
            // The reason is the hub's text: escaped, so that it can neither end the log line
            // nor add lines of its own to the dialog.
            log_error(log_, "AUTH_DENIED: " + log_safe(m.reason));
            try {
                dialogs_.error(
                    "Auth", std::string(AUTH_DENIED_SENTENCE) + "\nMotivo: " + log_safe(m.reason));
            } catch (...) {
            }
            _metrics_notice("hub.auth_denied", Json{{"reason", m.reason}, {"msg", msg}});
            // Polling stops: the next firing of the chain ends in _tick.
            running_ = false;
            break;
        case HubMessage::Kind::hello_ack:
            registration_.on_hello_ack(m.token);
            log_info(log_, "HELLO acknowledged");
            // The hub's capabilities come from payload.hub_caps, or null when either member is
            // missing.
            snapshots_.on_hello_ack(member_or_null(member_or_null(msg, "payload"), "hub_caps"));
            // A snapshot is offered right after the acknowledgement instead of waiting for the
            // next tick.
            _send_snapshot(false);
            _metrics_notice("hub.hello_ack", Json{{"msg", msg}});
            break;
        case HubMessage::Kind::malformed:
            log_warning(log_, "ignored malformed message from HUB: " + m.problem);
            break;
        case HubMessage::Kind::other:
            break;
    }
}

bool MasterController::_send_hello() {
    // Returning false here lets HubRegistration treat the HELLO as unsent.
    if (!client_ || !client_->is_connected()) return false;
    HelloInputs in;
    // Without a terminal connection, or when reading from the adapter throws, the HELLO carries
    // empty account and terminal objects.
    if (connected_mt5_) {
        try {
            in.account = mt5_adapter::account_info();
            in.terminal = mt5_adapter::terminal_info();
        } catch (...) {
            in.account = Json::object();
            in.terminal = Json::object();
        }
    }
    in.session_id = session_id_;
    in.account_key = fields_.hub_account_key;
    in.device_fingerprint = device_fingerprint_;
    in.app_build_id = app_build_id_;
    in.pid = QCoreApplication::applicationPid();
    bool ok = false;
    try {
        ok = client_->send(build_hello(in, fresh_stamp()));
    } catch (...) {
        ok = false;
    }
    if (!ok) log_warning(log_, "HELLO send failed (not connected yet)");
    return ok;
}

void MasterController::_refresh_status(const std::optional<std::string>& hub) {
    const std::string hub_state =
        hub ? *hub : (client_ && client_->is_connected() ? "connected" : "disconnected");
    status_text_ = std::string("MT5: ") + (connected_mt5_ ? "connected" : "disconnected") +
                   " | HUB: " + hub_state;
    emit status_changed(QString::fromStdString(status_text_));
}

}  // namespace kestrune
