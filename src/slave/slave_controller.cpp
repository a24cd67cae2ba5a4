/*
 * Runs one slave's copying session on the Qt thread. The constructor loads the settings and the
 * symbol mapping from the data directory. start() connects the terminal and builds the copy book,
 * the copier and a TCP client to the hub; stop() tears the copier and client down. The client's
 * callbacks touch no state directly: they queue HubReports in a mutex-guarded inbox and post
 * _take_report to this object. There, hub statuses and messages drive the handshake: hello is
 * repeated until acknowledged, then subscribe is retried until a positive ack. Trading events and
 * snapshots from the followed master then go to the copier. The client_id_ and cycle_ counters
 * make reports and timers left from an earlier connection or phase drop themselves.
 */
#include "slave/slave_controller.h"

#include "core/device_fingerprint.h"
#include "core/log_safe.h"
#include "core/platform.h"
#include "core/utils.h"
#include "mt5/mt5_adapter.h"
#include "transport/messages.h"

#include <QMetaObject>
#include <QTimer>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kestrune::slave {
namespace {

constexpr const char* DEFAULT_BUILD_ID = "slave-v1";

// Sent to the hub as "pid" in the hello payload.
long long process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

// Strips spaces, tabs, CR and LF from both ends. Text made only of those becomes empty, which the
// callers treat as unset.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The result has an entry for every listed key whatever the record holds, so the hub always sees
// the same set of members.
Json pick(const Json& record, std::initializer_list<const char*> keys) {
    Json out = Json::object();
    for (const char* k : keys) out[k] = member_or_null(record, k);
    return out;
}

}  // namespace

SlaveController::SlaveController(SlaveOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    // A supplied env function replaces the process-environment lookup for APP_BUILD_ID and the
    // account-key variables.
    if (!options_.env) options_.env = [](const char* name) { return platform::getenv_str(name); };
    std::error_code ec;
    std::filesystem::create_directories(options_.data_dir, ec);
    log_ = setup_logger("slave", options_.log_q,
                        options_.log_file ? std::optional<std::filesystem::path>(
                                                options_.data_dir / "logs" / "slave.log")
                                          : std::nullopt);
    // The warning is logged only now because the logger did not exist when creation failed.
    // Construction carries on regardless.
    if (ec)
        log_warning(
            log_, "data directory " + options_.data_dir.string() + " not created: " + ec.message());
    std::vector<std::string> problems;
    try {
        // A settings file that is not JSON logs a warning and leaves config_ as constructed.
        // Members ignored or rejected come back through problems and are logged one by one.
        config_ = load_config(settings_path(), &problems);
    } catch (const std::exception& e) {
        log_warning(log_, std::string(e.what()) + "; defaults used");
    }
    for (const auto& p : problems) log_warning(log_, p);
    try {
        mapping_ = copier::SymbolMap::load_file(mapping_path());
    } catch (const std::exception& e) {
        // Starting with no mapping would copy under the wrong names: start() refuses instead.
        mapping_error_ = e.what();
        log_error(log_, mapping_error_);
    }
    session_id_ = uuid4();
    device_fingerprint_ = generate_device_fingerprint();
    // An empty or blank APP_BUILD_ID falls back to DEFAULT_BUILD_ID.
    app_build_id_ = trim(options_.env("APP_BUILD_ID"));
    if (app_build_id_.empty()) app_build_id_ = DEFAULT_BUILD_ID;
    // The first listed variable that is non-empty after trimming supplies the account key. The
    // later ones are not read.
    for (const char* name :
         {"HUB_ACCOUNT_KEY", "MT5_HUB_ACCOUNT_KEY", "ACCOUNT_KEY", "QUORVANE_ACCOUNT_KEY"}) {
        std::string v = trim(options_.env(name));
        if (!v.empty()) {
            account_key_ = std::move(v);
            break;
        }
    }
}

SlaveController::~SlaveController() {
    // The client first: once it is gone no callback of it can queue a report any more.
    client_.reset();
    if (copier_) copier_->flush();
}

// Refused while running, so the live copier and client keep the settings they were built from. A
// refusal logs, returns false and leaves config_ unchanged.
bool SlaveController::set_config(const SlaveConfig& c) {
    if (running_) {
        log_warning(log_, "settings not changed: stop copying first");
        return false;
    }
    const std::string problem = config_problem(c);
    if (!problem.empty()) {
        log_warning(log_, "settings not changed: " + problem);
        return false;
    }
    config_ = c;
    emit status_changed();
    return true;
}

// The map goes through SymbolMap::parse before saving, so a map that parse refuses is never
// written. mapping_ changes only after the save succeeds. Success clears mapping_error_, which
// lets start() run after a failed load.
bool SlaveController::set_mapping(const std::map<std::string, std::string>& mapping) {
    try {
        Json doc = Json::object();
        for (const auto& [k, v] : mapping) doc[k] = v;
        copier::SymbolMap::parse(doc);
        copier::SymbolMap::save_file(mapping_path(), mapping);
    } catch (const std::exception& e) {
        log_warning(log_, std::string("mapping not saved: ") + e.what());
        return false;
    }
    mapping_ = mapping;
    mapping_error_.clear();
    log_info(log_, "mapping saved: " + std::to_string(mapping.size()) + " symbols" +
                       (running_ ? " (takes effect at the next start)" : ""));
    return true;
}

// Order matters. The configuration and the mapping error are checked before the terminal is
// touched. The book is built before the copier that refers to it, and the copier exists before the
// client is created and told to connect. Any failure before the client exists returns false with
// running_ still false.
bool SlaveController::start() {
    if (running_) return true;
    const std::string problem = config_problem(config_);
    if (!problem.empty()) {
        log_error(log_, "copying not started: " + problem);
        return false;
    }
    if (!mapping_error_.empty()) {
        log_error(log_, "copying not started: " + mapping_error_);
        return false;
    }
    const auto& s = config_.settings;
    try {
        const std::optional<std::string> path =
            config_.terminal.empty() ? std::nullopt : std::optional<std::string>(config_.terminal);
        terminal_connected_ = mt5_adapter::connect(log_, path);
    } catch (const std::exception& e) {
        terminal_connected_ = false;
        log_error(log_, std::string("terminal not connected: ") + e.what());
    }
    emit status_changed();
    if (!terminal_connected_) {
        log_error(log_, "copying not started: the terminal is not connected");
        return false;
    }
    try {
        // A dry run keeps its pretended copies apart from the real book, in memory only.
        book_ = std::make_unique<copier::CopyBook>(
            s.execution_enabled
                ? copier::CopyBook::load(options_.data_dir / copier::CopyBook::FILE_NAME)
                : copier::CopyBook());
    } catch (const std::exception& e) {
        log_error(log_, std::string("copying not started: ") + e.what());
        return false;
    }
    terminal_ = std::make_unique<copier::AdapterCopyTerminal>(log_);
    dry_terminal_ =
        s.execution_enabled ? nullptr : std::make_unique<copier::DryRunTerminal>(terminal_.get());
    copier::CopierSettings cs;
    cs.multiplier = s.multiplier;
    cs.magic = s.magic;
    cs.below_min_use_min = config_.below_min_use_min;
    cs.execution_enabled = s.execution_enabled;
    cs.max_open_age_s = config_.max_open_age_s;
    cs.max_deviation_points = config_.max_deviation_points;
    // The copier holds *book_ and the chosen terminal, so both must outlive copier_. stop() resets
    // copier_ but keeps book_, which status_text still reads.
    copier_ = std::make_unique<copier::Copier>(
        *book_, dry_terminal_ ? *dry_terminal_ : *terminal_,
        copier::SymbolMap(mapping_, s.symbol_prefix, s.symbol_suffix), cs, log_);
    if (s.execution_enabled) {
        try {
            // Only for real execution. A failed check is logged, and copying starts anyway.
            copier_->check_against_terminal();
        } catch (const std::exception& e) {
            log_warning(log_,
                        std::string("copy book not checked against the terminal: ") + e.what());
        }
    }
    try {
        // Saved only once copying is about to begin, so the file holds a configuration that passed
        // config_problem. A failed save does not stop the start.
        save_config(settings_path(), config_);
    } catch (const std::exception& e) {
        log_warning(log_, std::string("settings not saved: ") + e.what());
    }

    ClientConfig cc = options_.client_defaults;
    cc.host = s.hub_host;
    cc.port = s.hub_port;
    // Each client gets a new id, captured by its callbacks. Reports from an earlier client carry
    // an older id and are ignored by _on_hub_status and _on_message.
    const std::uint64_t id = ++client_id_;
    client_ = std::make_unique<TCPClient>(
        cc,
        [this, id](const Json& msg) {
            // The arrival time is stamped when the callback runs, before the report waits in the
            // inbox.
            _post_report({id, true, {}, msg, std::chrono::system_clock::now()});
        },
        [this, id](const std::string& status) {
            _post_report({id, false, status, {}, {}});
        },
        log_);
    running_ = true;
    log_info(log_, "copying started: hub " + s.hub_host + ":" + std::to_string(s.hub_port) +
                       " master " +
                       (config_.master_id.empty() ? "(hub default)" : log_safe(config_.master_id)) +
                       " multiplier=" + format_double(s.multiplier) +
                       " magic=" + std::to_string(s.magic) +
                       (s.execution_enabled ? "" : " DRY RUN: no order is sent"));
    client_->connect();
    emit status_changed();
    emit book_changed();
    return true;
}

void SlaveController::stop() {
    autostarting_ = false;
    if (!running_) return;
    running_ = false;
    // Bumping cycle_ makes pending hello and subscribe timers from this run return on their next
    // firing.
    ++cycle_;
    client_.reset();
    hub_status_ = "disconnected";
    hello_acked_ = subscribed_ = false;
    following_.clear();
    // Flushed after client_ is reset. Reports still queued then find no client and are dropped, so
    // none reaches the copier during or after the flush.
    copier_->flush();
    copier_.reset();
    log_info(log_, "copying stopped");
    emit status_changed();
}

// Retries start() every start_retry_ms until it succeeds, or until stop() clears autostarting_. A
// timer that fires while copying runs does nothing.
void SlaveController::autostart() {
    autostarting_ = true;
    if (start()) {
        autostarting_ = false;
        return;
    }
    QTimer::singleShot(options_.start_retry_ms, this, [this] {
        if (autostarting_ && !running_) autostart();
    });
}

std::string SlaveController::status_text() const {
    std::size_t open = 0;
    if (book_) open = book_->open_copies().size();
    std::string hub = hub_status_;
    // Once hello is acknowledged, the handshake state replaces the raw connection status. Example:
    // "MT5: connected | HUB: following m1 | copies open: 2".
    if (hello_acked_) hub = subscribed_ ? "following " + log_safe(following_) : "registered";
    return std::string("MT5: ") + (terminal_connected_ ? "connected" : "disconnected") +
           " | HUB: " + hub + " | copies open: " + std::to_string(open) +
           (config_.settings.execution_enabled ? "" : " | DRY RUN");
}

// Only the queue is touched under inbox_mutex_. Each post schedules one _take_report on this
// object, which takes the oldest report, so reports are handled in arrival order, one per call.
void SlaveController::_post_report(HubReport report) {
    {
        std::lock_guard lock(inbox_mutex_);
        inbox_.push_back(std::move(report));
    }
    QMetaObject::invokeMethod(
        this, [this] { _take_report(); }, Qt::QueuedConnection);
}

void SlaveController::_take_report() {
    HubReport r;
    {
        std::lock_guard lock(inbox_mutex_);
        if (inbox_.empty()) return;
        r = std::move(inbox_.front());
        inbox_.pop_front();
    }
    if (r.is_message)
        _on_message(r.client_id, r.msg, r.arrival);
    else
        _on_hub_status(r.client_id, r.status);
}

bool SlaveController::_send(const std::string& event, Json payload) {
    if (!client_) return false;
    // Each call gets a fresh msg_id, so a retried subscribe is a distinct message. Without a
    // client, nothing is sent and the result is false.
    Json msg{
        {"version", PROTOCOL_VERSION}, {"event", event},       {"ts", utc_iso()},
        {"msg_id", uuid4()},           {"source", ROLE_SLAVE}, {"payload", std::move(payload)}};
    return client_->send(msg);
}

Json SlaveController::_hello_payload() {
    Json account = Json::object();
    Json terminal = Json::object();
    // Account and terminal data are asked for only while the terminal is connected. Any exception
    // empties both, so the payload is still sent, with null members.
    if (terminal_connected_) {
        try {
            account = mt5_adapter::account_info();
            terminal = mt5_adapter::terminal_info();
        } catch (const std::exception&) {
            account = terminal = Json::object();
        }
    }
    const Json key = account_key_.empty() ? Json(nullptr) : Json(account_key_);
    const Json& login = member_or_null(account, "login");
    Json payload{
        {"role", ROLE_SLAVE},
        {"client_id",
         login.is_number_integer() && login.get<std::int64_t>() != 0 ? login : Json(nullptr)},
        {"account_key", key},
        {"device_fingerprint", device_fingerprint_},
        {"session_id", session_id_},
        {"app", "kestrune-slave"},
        {"app_build_id", app_build_id_},
        {"pid", process_id()},
        {"account", pick(account, {"login", "server", "name", "currency", "leverage", "trade_mode",
                                   "company"})},
        {"terminal", pick(terminal, {"path", "community_account", "connected", "trade_allowed",
                                     "dlls_allowed"})}};
    return payload;
}

bool SlaveController::_send_hello() {
    if (!client_) return false;
    // The key goes in at the top level and under auth, and _hello_payload adds it again. It is
    // null when no variable supplied it.
    const Json key = account_key_.empty() ? Json(nullptr) : Json(account_key_);
    Json hello{{"version", PROTOCOL_VERSION},
               {"event", EV_HELLO},
               {"ts", utc_iso()},
               {"msg_id", uuid4()},
               {"source", ROLE_SLAVE},
               {"session_id", session_id_},
               {"account_key", key},
               {"auth", Json{{"account_key", key}}},
               {"payload", _hello_payload()}};
    return client_->send(hello);
}

// Sends hello again every hello_repeat_ms until an ack sets hello_acked_, the cycle moves on, or
// the client is gone. Each timer carries the cycle it started in.
void SlaveController::_hello_cycle(std::uint64_t cycle) {
    if (cycle != cycle_ || hello_acked_ || !client_) return;
    _send_hello();
    QTimer::singleShot(options_.hello_repeat_ms, this, [this, cycle] { _hello_cycle(cycle); });
}

void SlaveController::_subscribe() {
    // The configured master wins, then the hub's default from the last ack or list. With neither,
    // only a masters list is asked for, and the retry loop tries again later.
    const std::string target = config_.master_id.empty() ? default_master_id_ : config_.master_id;
    if (target.empty()) {
        _send(EV_MASTERS_LIST_REQUEST, Json::object());
        return;
    }
    _send(EV_SUBSCRIBE, Json{{"master_id", target}});
}

void SlaveController::_subscribe_cycle(std::uint64_t cycle) {
    if (cycle != cycle_ || subscribed_ || !client_) return;
    _subscribe();
    QTimer::singleShot(options_.subscribe_retry_ms, this,
                       [this, cycle] { _subscribe_cycle(cycle); });
}

void SlaveController::_on_hub_status(std::uint64_t client_id, const std::string& status) {
    // "connected" starts a new cycle and hello loop and re-enables the one-time refusal log. Any
    // status starting with "disconnected" ends the handshake state. Other statuses only change the
    // shown text.
    if (client_id != client_id_ || !client_) return;
    hub_status_ = log_safe(status);
    if (status == "connected") {
        ++cycle_;
        hello_acked_ = subscribed_ = subscribe_refusal_logged_ = false;
        following_.clear();
        _hello_cycle(cycle_);
    } else if (status.rfind("disconnected", 0) == 0) {
        ++cycle_;
        hello_acked_ = subscribed_ = false;
        following_.clear();
    }
    emit status_changed();
}

void SlaveController::_on_message(std::uint64_t client_id, const Json& msg,
                                  std::chrono::system_clock::time_point arrival) {
    // Reports from a replaced or stopped client are dropped.
    if (client_id != client_id_ || !client_) return;
    std::string kind;
    try {
        kind = message_kind(msg);
    } catch (const std::exception&) {
        log_warning(log_, "hub message ignored: \"event\" is not text");
        return;
    }
    const Json& payload = member_or_null(msg, "payload");
    // A trading event or snapshot is accepted when its source is missing or is the master role.
    // Its master_id must also be absent or not text, or no master be followed yet, or equal
    // following_.
    if (is_trading_event(kind) || kind == EV_SNAPSHOT) {
        const Json& source = member_or_null(msg, "source");
        if (!source.is_null() && source != ROLE_MASTER) {
            log_warning(log_, kind + " ignored: sent by " +
                                  log_safe(log_text(source).substr(0, 40)) + ", not by a master");
            return;
        }
        const Json& from = member_or_null(msg, "master_id");
        if (from.is_string() && !following_.empty() && from != following_) {
            log_warning(log_, kind + " ignored: from master " +
                                  log_safe(from.get<std::string>().substr(0, 100)) +
                                  ", which this slave does not follow");
            return;
        }
        // With no copier, the event is dropped after passing the checks.
        if (!copier_) return;
        if (kind == EV_SNAPSHOT)
            copier_->handle_snapshot(msg);
        else
            copier_->handle(msg, arrival);
        ++events_handled_;
        emit book_changed();
        emit status_changed();
        return;
    }
    if (kind == EV_HELLO_ACK) {
        // Every acknowledgement subscribes anew: a hub that registered this connection again
        // may have forgotten its selection.
        hello_acked_ = true;
        subscribed_ = false;
        // The bump cancels the running hello loop and any earlier subscribe loop before a new
        // subscribe loop starts under the new cycle.
        ++cycle_;
        const Json& def = member_or_null(payload, "default_master_id");
        default_master_id_ = def.is_string() ? def.get<std::string>() : "";
        log_info(log_, "registered with the hub as " +
                           log_safe(log_text(member_or_null(payload, "role")).substr(0, 40)));
        const Json& caps = member_or_null(payload, "hub_caps");
        bool can_subscribe = false;
        if (caps.is_array())
            for (const Json& c : caps) can_subscribe = can_subscribe || c == "subscribe";
        if (!can_subscribe) {
            // A hub without subscriptions relays its one active master to every slave.
            subscribed_ = true;
            following_ = "(the hub's active master)";
            log_info(log_, "hub offers no subscriptions; copying its active master");
        } else {
            _send(EV_MASTERS_LIST_REQUEST, Json::object());
            _subscribe_cycle(cycle_);
        }
        emit status_changed();
    } else if (kind == EV_SUBSCRIBE_ACK) {
        const Json& ok = member_or_null(payload, "ok");
        const Json& id = member_or_null(payload, "master_id");
        // Only ok equal to JSON true together with a string master_id counts. The info line is
        // logged only when the followed master changes.
        if (ok == true && id.is_string()) {
            if (!subscribed_ || following_ != id.get<std::string>())
                log_info(log_,
                         "following master " + log_safe(id.get<std::string>().substr(0, 100)));
            subscribed_ = true;
            following_ = id.get<std::string>();
            emit status_changed();
        } else if (!subscribed_ && !subscribe_refusal_logged_) {
            subscribe_refusal_logged_ = true;
            log_info(log_, "master " + log_safe(log_text(id).substr(0, 100)) +
                               " not on the hub yet (" +
                               log_safe(log_text(member_or_null(payload, "msg")).substr(0, 100)) +
                               "); trying again");
        }
    } else if (kind == EV_MASTERS_LIST_RESPONSE) {
        std::vector<MasterEntry> list;
        const Json& arr = member_or_null(payload, "masters");
        if (arr.is_array()) {
            for (const Json& m : arr) {
                const Json& mid = member_or_null(m, "master_id");
                // Entries without a string master_id are skipped, and at most 1000 are kept. A
                // missing or non-text addr becomes empty text.
                if (!mid.is_string() || list.size() >= 1000) continue;
                const Json& addr = member_or_null(m, "addr");
                list.push_back(
                    {mid.get<std::string>(), addr.is_string() ? addr.get<std::string>() : ""});
            }
        }
        const Json& def = member_or_null(payload, "default_master_id");
        // Also updates the default master, so the next _subscribe of a running retry loop can
        // target it.
        default_master_id_ = def.is_string() ? def.get<std::string>() : "";
        masters_ = std::move(list);
        emit masters_changed();
    }
    // Every other kind (heartbeats and the like) needs no answer.
}

}  // namespace kestrune::slave
