// SlaveController: everything the slave application decides and does, without a widget. The
// window renders its state and forwards clicks; the headless mode drives it alone on a Qt core
// event loop.
//
// A run: start() attaches to the terminal, reads the copy book (a book that cannot be read
// stops the start: copying on from an empty book would copy open positions again), checks it
// against the terminal's positions and dials the hub. Every "connected" sends "HELLO" as
// "SLAVE" and repeats it until "HELLO_ACK"; every "HELLO_ACK" asks for the masters list and
// subscribes to the chosen master (the hub's default master when none is chosen), repeating the
// subscription until the hub accepts it. Trading events and the master's position snapshots
// ("SNAPSHOT", reconciled) go to the Copier; every other kind is ignored without an answer. The client dials again by itself after any failure.
//
// Threading: GUI thread only (the thread that owns this QObject). The hub client's callbacks
// run on its reader thread and only queue a report, which this thread then handles. Terminal
// calls block this thread (the simulated terminal answers in microseconds). No operation lets
// an exception out: failures become log lines and the status text.
#pragma once

#include "copier/copier.h"
#include "core/json.h"
#include "core/logger.h"
#include "slave/slave_config.h"
#include "transport/tcp_client.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::slave {

struct SlaveOptions {
    // settings.json, mapping.json, the copy book and logs/slave.log live here.
    std::filesystem::path data_dir;
    // The console queue (null: no console, as in the headless mode).
    std::shared_ptr<LogQueue> log_q;
    bool log_file = true;
    // Reads the environment (account key, build id); tests pass their own.
    std::function<std::string(const char*)> env;
    int hello_repeat_ms = 2000;
    int subscribe_retry_ms = 1000;
    int start_retry_ms = 1000;  // autostart: pause between attempts while the terminal is away
    // The hub client's settings besides host and port.
    ClientConfig client_defaults;
};

// One master of the hub's list.
struct MasterEntry {
    std::string master_id;
    std::string addr;
};

class SlaveController : public QObject {
    Q_OBJECT
  public:
    SlaveController(SlaveOptions options, QObject* parent = nullptr);
    ~SlaveController() override;

    const SlaveConfig& config() const { return config_; }
    // Takes effect at the next start(). Refused with a warning while running.
    bool set_config(const SlaveConfig& c);
    const std::map<std::string, std::string>& mapping() const { return mapping_; }
    // Checks and saves the mapping file; false (with the reason logged) when refused.
    bool set_mapping(const std::map<std::string, std::string>& mapping);

    // Returns whether copying runs now.
    bool start();
    void stop();
    // start(), repeated every start_retry_ms until it succeeds.
    void autostart();

    bool running() const { return running_; }
    bool terminal_connected() const { return terminal_connected_; }
    bool hello_acked() const { return hello_acked_; }
    bool subscribed() const { return subscribed_; }
    const std::string& following() const { return following_; }
    const std::vector<MasterEntry>& masters() const { return masters_; }
    std::string status_text() const;
    const Logger& log() const { return log_; }
    // The book of the current run (null before the first start).
    const copier::CopyBook* book() const { return book_.get(); }
    const std::filesystem::path& data_dir() const { return options_.data_dir; }
    std::filesystem::path settings_path() const { return options_.data_dir / "settings.json"; }
    std::filesystem::path mapping_path() const { return options_.data_dir / "mapping.json"; }
    std::uint64_t events_handled() const { return events_handled_; }

    // ---- Internal operations (public for tests) -------------------------------------------
    void _on_hub_status(std::uint64_t client_id, const std::string& status);
    void _on_message(std::uint64_t client_id, const Json& msg,
                     std::chrono::system_clock::time_point arrival);
    bool _send_hello();
    void _subscribe();

  signals:
    void status_changed();
    void masters_changed();
    // The copy book changed (an event was handled or a run started).
    void book_changed();

  private:
    struct HubReport {
        std::uint64_t client_id = 0;
        bool is_message = false;
        std::string status;
        Json msg;
        std::chrono::system_clock::time_point arrival;
    };
    void _post_report(HubReport report);
    void _take_report();
    bool _send(const std::string& event, Json payload);
    void _hello_cycle(std::uint64_t cycle);
    void _subscribe_cycle(std::uint64_t cycle);
    Json _hello_payload();

    SlaveOptions options_;
    Logger log_;
    SlaveConfig config_;
    std::map<std::string, std::string> mapping_;
    std::string mapping_error_;  // why the mapping file could not be read; empty when it could
    std::string session_id_;
    std::string device_fingerprint_;
    std::string app_build_id_;
    std::string account_key_;

    std::mutex inbox_mutex_;
    std::deque<HubReport> inbox_;

    bool running_ = false;
    bool terminal_connected_ = false;
    bool autostarting_ = false;
    std::unique_ptr<copier::CopyBook> book_;
    std::unique_ptr<copier::CopyTerminal> terminal_;
    std::unique_ptr<copier::CopyTerminal> dry_terminal_;
    std::unique_ptr<copier::Copier> copier_;
    std::unique_ptr<TCPClient> client_;
    std::uint64_t client_id_ = 0;

    std::string hub_status_ = "disconnected";
    std::uint64_t cycle_ = 0;  // one per "connected"; timers of older cycles end quietly
    bool hello_acked_ = false;
    bool subscribed_ = false;
    bool subscribe_refusal_logged_ = false;
    std::string default_master_id_;
    std::string following_;  // the master id of the accepted subscription
    std::vector<MasterEntry> masters_;
    std::uint64_t events_handled_ = 0;
};

}  // namespace kestrune::slave
