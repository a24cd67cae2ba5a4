// MasterController: everything the master application decides and does, without a widget.
// The window (MasterApp) renders its fields and status and forwards clicks to it; the headless
// mode drives it alone on a Qt core event loop.
//
// It owns the state of one run: the fields, the terminal connection flag, the hub client and
// its registration, the polling chain of the event detector and the previous snapshot.
//
// Threading: GUI thread only (the thread that owns this QObject). The hub client's callbacks
// arrive on the client's reader thread and are posted here before they touch any state; the
// timers are one-shot timers of this object. Terminal queries and sends block this thread
// (briefly: the simulated terminal answers in microseconds, a send at most the socket
// time-out). No operation lets an exception out: failures become log lines or message boxes.
#pragma once

#include "app/credential_store.h"
#include "app/dialogs.h"
#include "app/hub_registration.h"
#include "app/master_settings.h"
#include "app/metrics_wiring.h"
#include "app/scheduler.h"
#include "app/snapshot_sender.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/metrics_client.h"
#include "mt5/mt5_adapter.h"
#include "transport/tcp_client.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune {

// One-shot timers of a QObject (they die with it).
class QtScheduler : public Scheduler {
public:
    explicit QtScheduler(QObject* context) : context_(context) {}
    void after(int ms, std::function<void()> fn) override;

private:
    QObject* context_;
};

// What a run is built from. The defaults are the application's own; tests shorten durations
// and keep files in a temporary directory.
struct MasterOptions {
    // The console queue: given to the logger (null: no console, as in the headless mode).
    std::shared_ptr<LogQueue> log_q;
    // The directory under which "logs/master.log" and "data/master_settings.json" live.
    std::filesystem::path work_dir = std::filesystem::current_path();
    // Whether the logger writes "logs/master.log" (tests leave it out).
    bool log_file = true;
    // The environment that gives the defaults.
    EnvReader env = process_env();
    // Where the backend API key is kept; null: the system's credential store.
    std::shared_ptr<CredentialStore> credentials;
    HubRegistration::Timing registration = HubRegistration::DEFAULT_TIMING;
    // Start's first tick comes this much after the click.
    int first_tick_ms = 10;
    // Autostart tries Connect MT5 again after a failure, first after the shorter pause, then
    // after twice the last, at most the longer.
    int mt5_retry_min_ms = 1000;
    int mt5_retry_max_ms = 30000;
    // The hub client's settings besides host and port.
    ClientConfig client_defaults;
    // Seams of the metrics client (tests post to a fake backend without real pauses).
    MetricsClient::Options metrics;
    // Wall-clock seconds, for the metrics throttle.
    std::function<double()> clock;
};

class MasterController : public QObject {
    Q_OBJECT
public:
    enum class Field {
        mt5_terminal,
        expected_login,
        hub_host,
        hub_port,
        hub_account_key,
        snap_ms,
        backend_url,
        backend_api_key,
        metrics_endpoint,
        hub_tls_ca,
    };

    // Runs the construction of the master: logger "master", session id, device fingerprint,
    // build id, field defaults from the environment, then the saved settings and the hub mode
    // preset. `dialogs` must outlive this object.
    MasterController(MasterOptions options, DialogService& dialogs, QObject* parent = nullptr);
    ~MasterController() override;

    // ---- Fields (what the user typed) ------------------------------------------------------
    const MasterFields& fields() const { return fields_; }
    // As if typed: no preset, no save.
    void set_field(Field field, const std::string& text);
    // A write of the Mode drop-down: runs the hub mode preset.
    void set_hub_mode(const std::string& mode);
    void set_metrics_enabled(bool on);
    // The "TLS" check box (no save: Connect HUB saves).
    void set_hub_tls(bool on);

    // ---- Button handlers ------------------------------------------------------------------
    void browse_mt5();
    void connect_mt5();
    void connect_hub();
    void start();
    void stop();
    void clear_logs();
    // The "Enable Metrics" check box's command, after the box changed: saves the settings.
    void _on_toggle_metrics();
    // The "Test backend" button.
    void test_backend();

    // Presses Connect MT5 and Connect HUB, then Start as soon as Start's checks pass (it
    // checks every `retry_ms` until they do). When Connect MT5 fails it is tried again, without
    // a message box, after pauses growing from mt5_retry_min_ms to mt5_retry_max_ms, until it
    // succeeds; each retry writes one log line.
    void autostart(int retry_ms = 200);

    // ---- State, for the view and for tests ------------------------------------------------
    const Logger& log() const { return log_; }
    const std::string& session_id() const { return session_id_; }
    const std::optional<std::string>& session_token() const { return registration_.session_token(); }
    const std::string& device_fingerprint() const { return device_fingerprint_; }
    const std::string& app_build_id() const { return app_build_id_; }
    bool hello_acked() const { return registration_.hello_acked(); }
    bool connected_mt5() const { return connected_mt5_; }
    bool running() const { return running_; }
    // The running metrics client; null while metrics are off.
    const MetricsClient* metrics() const { return metrics_.get(); }
    bool has_client() const { return client_ != nullptr; }
    const TCPClient* client() const { return client_.get(); }
    const PositionSnapshot& prev() const { return prev_; }
    const std::string& status_text() const { return status_text_; }
    const std::filesystem::path& settings_path() const { return settings_path_; }
    // The interval that the next tick will wait: max(100, Snapshot interval), the last whole
    // number the field held when it holds none now.
    int next_interval_ms();
    // How many ticks ran, and how many firings are pending (one while copying runs).
    std::uint64_t tick_count() const { return tick_count_; }
    int pending_ticks() const { return pending_ticks_; }

    // ---- Internal operations (public for tests) -------------------------------------------
    void _tick(std::uint64_t chain);
    void _detect_events(const PositionSnapshot& prev, const PositionSnapshot& cur);
    void _emit(const std::string& event, Json payload);
    // Sends the "SNAPSHOT" that is due after a tick (or an acknowledgement), if any.
    void _send_snapshot(bool produced_events);
    void _on_hub_status(std::uint64_t client_id, const std::string& s);
    void _on_message(std::uint64_t client_id, const Json& msg);
    bool _send_hello();
    void _refresh_status(const std::optional<std::string>& hub = std::nullopt);
    void _maybe_send_metrics_snapshot(bool force = false);
    std::optional<MetricsConfig> _metrics_cfg() const;
    Json _metrics_identity();
    // Hands a lifecycle notice to the metrics client while metrics are on.
    void _metrics_notice(const std::string& event, const Json& payload);
    void _load_master_settings();
    void _save_master_settings();

signals:
    // A field changed other than by typing (settings, preset, file dialog).
    void fields_changed();
    // The status line's new text.
    void status_changed(const QString& text);
    // "Clear logs" was pressed.
    void clear_logs_requested();

private:
    // One report of the hub client, on its way from the reader thread to this thread.
    struct HubReport {
        std::uint64_t client_id = 0;
        bool is_message = false;
        std::string status;
        Json msg;
    };
    // Any thread: queues a report and posts one wake-up for it.
    void _post_report(HubReport report);
    // This thread: handles the oldest queued report.
    void _take_report();
    void _autostart_attempt(int retry_ms);
    void _autostart_mt5(int pause_ms, int attempt);
    // Connect MT5; the failure's text, nothing on success. `interactive`: a click, which shows
    // the failure in a message box and lets the adapter log; otherwise the caller logs.
    std::optional<std::string> _connect_mt5(bool interactive);
    void _schedule_tick(int ms, std::uint64_t chain);
    void _start_metrics(const MetricsConfig& cfg);
    Json _hub_notice_payload() const;

    std::uint64_t client_id_ = 0;  // the id of `client_`; reports of other ids are stale
    std::mutex inbox_mutex_;        // guards inbox_, the one hand-over from the reader thread
    std::deque<HubReport> inbox_;

    MasterOptions options_;
    DialogService& dialogs_;
    QtScheduler scheduler_;
    Logger log_;
    std::string session_id_;
    std::string device_fingerprint_;
    std::string app_build_id_;
    MasterFields fields_;
    std::filesystem::path settings_path_;
    std::shared_ptr<CredentialStore> credentials_;

    bool connected_mt5_ = false;
    bool running_ = false;
    std::unique_ptr<TCPClient> client_;
    std::unique_ptr<MetricsClient> metrics_;
    MetricsThrottle metrics_throttle_;
    HubRegistration registration_;
    PositionSnapshot prev_;
    bool prev_valid_ = false;  // a tick has compared the terminal's positions this run
    SnapshotSender snapshots_;
    std::uint64_t events_emitted_ = 0;  // detected and handed to _emit
    std::string status_text_ = "MT5: disconnected | HUB: disconnected";

    std::uint64_t chain_ = 0;  // the live polling chain; firings of older chains end quietly
    int last_valid_snap_ms_ = 500;
    std::uint64_t tick_count_ = 0;
    int pending_ticks_ = 0;
    bool autostarting_ = false;
    bool mt5_retrying_ = false;  // autostart's Connect MT5 retry chain is pending
};

}  // namespace kestrune
