/*
 * Links a hub to a NATS cluster through the C client so that hubs relay master frames and
 * announcements to each other. A NatsLink owns one worker thread: publish, follow and announce
 * only append commands to a locked queue, and the worker connects, then drains that queue in
 * order, publishing to per-master subjects or the hubs subject and changing the master
 * subscriptions. The client's own threads call back on connection changes and incoming messages;
 * these reach the caller's handlers under cb_mutex_ and only while live_ is set. make_nats_link
 * checks the settings and reads the credentials before any thread starts.
 */
#include "cluster/nats_link.h"

#include "core/errors.h"
#include "core/log_safe.h"
#include "core/text.h"
#include "transport/cluster_wire.h"

#include <nats/nats.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrune {

// Only the first line counts, trimmed. Without a colon it is a token; otherwise it splits at the
// first colon, so "u:p:q" gives user "u" and password "p:q".
NatsCredentials read_nats_credentials(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ValueError("cluster credentials: cannot read " + path);
    std::string line;
    std::getline(in, line);
    line = trim_text(line);
    if (line.empty())
        throw ValueError("cluster credentials: " + path + " holds no token or user:password");
    NatsCredentials c;
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        c.token = line;
    } else {
        c.user = line.substr(0, colon);
        c.password = line.substr(colon + 1);
        if (c.user.empty() || c.password.empty())
            throw ValueError("cluster credentials: " + path + " holds an empty user or password");
    }
    return c;
}

namespace {

constexpr int RECONNECT_WAIT_MS = 250;
constexpr int CONNECT_TIMEOUT_MS = 2000;
constexpr int PING_INTERVAL_MS = 2000;  // a server that stops answering is noticed in ~2 pings
// Size of the client's buffer for data published while the connection is being re-established.
constexpr int RECONNECT_BUFFER_BYTES = 64 * 1024 * 1024;

class NatsLink final : public ClusterLink {
  public:
    // Subjects come from the cluster name: masters under "<prefix>.master.<token>", announcements
    // on "<prefix>.hubs".
    NatsLink(ClusterSettings s, std::optional<NatsCredentials> creds, Logger log)
        : settings_(std::move(s)),
          creds_(std::move(creds)),
          log_(std::move(log)),
          prefix_(cluster_prefix(settings_.name)),
          master_prefix_(prefix_ + ".master."),
          hubs_subject_(prefix_ + ".hubs") {}

    // Stopping here joins the worker before the members it uses are destroyed.
    ~NatsLink() override { stop(); }

    // Calling stop first joins any earlier worker, so a second start never leaves two threads;
    // clearing the queue drops commands refused or left from before.
    void start(Handlers handlers) override {
        stop();
        {
            std::lock_guard lock(cb_mutex_);
            handlers_ = std::move(handlers);
            live_ = true;
        }
        {
            std::lock_guard lock(q_mutex_);
            stopping_ = false;
            queue_.clear();
            queued_publishes_ = 0;
        }
        worker_ = std::thread([this] { _work(); });
    }

    // live_ is cleared under cb_mutex_ first, so once this returns no handler call can begin and
    // none is still running; the worker then sends what was queued, disconnects and is joined.
    void stop() override {
        {
            std::lock_guard lock(cb_mutex_);
            live_ = false;
        }
        {
            std::lock_guard lock(q_mutex_);
            stopping_ = true;
        }
        q_cv_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    // A publish_queue_max of 0 means no limit; publishes over the limit are only counted here, and
    // the worker reports them on its next command.
    void publish(const std::string& master_id, OutFramePtr frame) override {
        if (!frame || frame->bytes.empty()) return;
        {
            std::lock_guard lock(q_mutex_);
            if (stopping_) return;
            if (settings_.publish_queue_max > 0 &&
                queued_publishes_ >= settings_.publish_queue_max) {
                ++dropped_in_queue_;
                return;
            }
            ++queued_publishes_;
            queue_.push_back(
                Cmd{Cmd::Kind::publish, master_subject_token(master_id), std::move(frame), {}, {}});
        }
        q_cv_.notify_one();
    }

    // Each call replaces the whole set of followed masters; the worker unsubscribes the ones left
    // out.
    void follow(std::set<std::string> master_ids) override {
        {
            std::lock_guard lock(q_mutex_);
            if (stopping_) return;
            queue_.push_back(Cmd{Cmd::Kind::follow, {}, nullptr, {}, std::move(master_ids)});
        }
        q_cv_.notify_one();
    }

    void announce(std::string bytes) override {
        {
            std::lock_guard lock(q_mutex_);
            if (stopping_) return;
            queue_.push_back(Cmd{Cmd::Kind::announce, {}, nullptr, std::move(bytes), {}});
        }
        q_cv_.notify_one();
    }

  private:
    // Only the fields for its kind are set: token and frame for publish, ids for follow, text for
    // announce.
    struct Cmd {
        enum class Kind { publish, follow, announce } kind;
        std::string token;
        OutFramePtr frame;
        std::string text;
        std::set<std::string> ids;
    };

    // ---- worker thread ----

    void _work() {
        // If the connect fails for good, conn_ stays null and every later command is taken off the
        // queue and discarded.
        _connect();
        for (;;) {
            Cmd cmd;
            std::size_t dropped = 0;
            {
                std::unique_lock lock(q_mutex_);
                q_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // What was handed over before stop still goes (a hub's last announcement).
                if (queue_.empty()) break;
                cmd = std::move(queue_.front());
                queue_.pop_front();
                // Only publishes count toward publish_queue_max; follows and announcements are
                // never refused for size.
                if (cmd.kind == Cmd::Kind::publish) --queued_publishes_;
                // The drop count is taken under the lock but logged outside it, so producers never
                // wait on logging.
                dropped = dropped_in_queue_;
                dropped_in_queue_ = 0;
            }
            if (dropped > 0) _note_dropped(dropped);
            if (conn_ == nullptr) continue;
            switch (cmd.kind) {
                case Cmd::Kind::publish: {
                    const std::string subject = master_prefix_ + cmd.token;
                    const natsStatus st =
                        natsConnection_Publish(conn_, subject.c_str(), cmd.frame->bytes.data(),
                                               static_cast<int>(cmd.frame->bytes.size()));
                    if (st == NATS_OK) {
                        _note_published();
                    } else {
                        // A failed publish enters the same dropping streak as a full queue, with
                        // the client's status text as the reason.
                        _note_dropped(1, natsStatus_GetText(st));
                    }
                    break;
                }
                case Cmd::Kind::follow:
                    _follow(cmd.ids);
                    break;
                case Cmd::Kind::announce:
                    natsConnection_Publish(conn_, hubs_subject_.c_str(), cmd.text.data(),
                                           static_cast<int>(cmd.text.size()));
                    break;
            }
        }
        _disconnect();
    }

    void _connect() {
        natsOptions* opts = nullptr;
        if (natsOptions_Create(&opts) != NATS_OK) {
            log_error(log_, "cluster: cannot set up the NATS client");
            return;
        }
        std::vector<const char*> urls;
        for (const auto& u : settings_.urls) urls.push_back(u.c_str());
        natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
        natsOptions_SetName(opts, "kestrune-hub");
        // NoEcho keeps this connection from receiving its own publishes, so a hub's frames and
        // announcements do not come back to it.
        natsOptions_SetNoEcho(opts, true);
        // -1 lets the client retry reconnection without limit, RECONNECT_WAIT_MS apart.
        natsOptions_SetMaxReconnect(opts, -1);
        natsOptions_SetReconnectWait(opts, RECONNECT_WAIT_MS);
        natsOptions_SetTimeout(opts, CONNECT_TIMEOUT_MS);
        natsOptions_SetPingInterval(opts, PING_INTERVAL_MS);
        natsOptions_SetMaxPingsOut(opts, 2);
        natsOptions_SetReconnectBufSize(opts, RECONNECT_BUFFER_BYTES);
        // Only the configured URLs are used, not servers the cluster advertises.
        natsOptions_SetIgnoreDiscoveredServers(opts, true);
        if (creds_) {
            if (!creds_->token.empty())
                natsOptions_SetToken(opts, creds_->token.c_str());
            else
                natsOptions_SetUserInfo(opts, creds_->user.c_str(), creds_->password.c_str());
        }
        // With retry on a failed connect, an unreachable cluster makes Connect return
        // NATS_NOT_YET_CONNECTED while the client keeps trying, and _on_connected runs when it
        // succeeds.
        natsOptions_SetRetryOnFailedConnect(opts, true, &NatsLink::_on_connected, this);
        natsOptions_SetDisconnectedCB(opts, &NatsLink::_on_disconnected, this);
        natsOptions_SetReconnectedCB(opts, &NatsLink::_on_reconnected, this);
        natsOptions_SetErrorHandler(opts, &NatsLink::_on_error, this);

        const natsStatus st = natsConnection_Connect(&conn_, opts);
        natsOptions_Destroy(opts);
        if (st == NATS_OK) {
            _state_change(true, "cluster: joined NATS as cluster \"" + settings_.name + "\"",
                          false);
        } else if (st == NATS_NOT_YET_CONNECTED) {
            _state_change(false, "cluster: NATS not reachable; relaying locally and retrying",
                          true);
        } else {
            // Any other failure leaves no connection and no subscription; the link stays unused
            // until restarted.
            conn_ = nullptr;
            log_error(log_, std::string("cluster: cannot use NATS: ") + natsStatus_GetText(st));
            return;
        }
        // The hubs subject is subscribed in both the joined and the pending case, so announcements
        // arrive as soon as the connection is up.
        natsConnection_Subscribe(&hubs_sub_, conn_, hubs_subject_.c_str(), &NatsLink::_on_message,
                                 this);
        if (st == NATS_OK) _joined();
    }

    // A connected client gets up to 500 ms to flush queued publishes before closing; up_ is reset
    // so the next start logs its first state again.
    void _disconnect() {
        for (auto& [id, sub] : subs_) natsSubscription_Destroy(sub);
        subs_.clear();
        if (hubs_sub_ != nullptr) natsSubscription_Destroy(hubs_sub_);
        hubs_sub_ = nullptr;
        if (conn_ != nullptr) {
            if (natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED)
                natsConnection_FlushTimeout(conn_, 500);
            natsConnection_Close(conn_);
            natsConnection_Destroy(conn_);
        }
        conn_ = nullptr;
        std::lock_guard lock(state_mutex_);
        up_.reset();
    }

    // Two passes: first unsubscribe masters no longer in `ids`, then subscribe new ones, keeping
    // existing subscriptions untouched. A failed subscribe is logged and left out of subs_, so the
    // next follow tries it again.
    void _follow(const std::set<std::string>& ids) {
        for (auto it = subs_.begin(); it != subs_.end();) {
            if (ids.contains(it->first)) {
                ++it;
                continue;
            }
            natsSubscription_Unsubscribe(it->second);
            natsSubscription_Destroy(it->second);
            it = subs_.erase(it);
        }
        for (const auto& id : ids) {
            if (subs_.contains(id)) continue;
            natsSubscription* sub = nullptr;
            const std::string subject = master_prefix_ + master_subject_token(id);
            const natsStatus st = natsConnection_Subscribe(&sub, conn_, subject.c_str(),
                                                           &NatsLink::_on_message, this);
            if (st != NATS_OK) {
                log_warning(log_, "cluster: cannot follow master " + log_safe(log_cut(id)) + ": " +
                                      natsStatus_GetText(st));
                continue;
            }
            // The handler only posts to the hub's loop, so the pending queue stays short; the
            // limits are high so that a burst is never dropped by the client.
            natsSubscription_SetPendingLimits(sub, 1000000, 1024 * 1024 * 1024);
            subs_.emplace(id, sub);
        }
    }

    // Logs only at the start of a streak of drops; later drops just add to dropped_total_.
    void _note_dropped(std::size_t n, const char* why = "the queue to NATS is full") {
        dropped_total_ += n;
        if (dropping_) return;
        dropping_ = true;
        log_warning(log_, std::string("cluster: dropping messages for other hubs (") + why + ")");
    }

    // The first successful publish after drops ends the streak, logs how many were lost and resets
    // the count.
    void _note_published() {
        if (!dropping_) return;
        dropping_ = false;
        log_warning(log_, "cluster: publishing to NATS again, " + std::to_string(dropped_total_) +
                              " messages dropped meanwhile");
        dropped_total_ = 0;
    }

    // ---- the client's threads ----

    // Logs once per change between up and down.
    void _state_change(bool up, const std::string& line, bool warn) {
        {
            // up_ starts empty, so the first attempt is always logged, whether up or down.
            std::lock_guard lock(state_mutex_);
            if (up_ == up) return;
            up_ = up;
        }
        if (warn)
            log_warning(log_, line);
        else
            log_info(log_, line);
    }

    // on_joined runs under cb_mutex_, so it never overlaps another handler and never runs after
    // stop.
    void _joined() {
        std::lock_guard lock(cb_mutex_);
        if (live_ && handlers_.on_joined) handlers_.on_joined();
    }

    // Called on a client thread when a connection that was still pending at start succeeds.
    static void _on_connected(natsConnection*, void* self) {
        auto* l = static_cast<NatsLink*>(self);
        l->_state_change(true, "cluster: joined NATS as cluster \"" + l->settings_.name + "\"",
                         true);
        l->_joined();
    }
    static void _on_disconnected(natsConnection* nc, void* self) {
        auto* l = static_cast<NatsLink*>(self);
        // Closing the connection at stop is no loss of NATS.
        if (natsConnection_IsClosed(nc)) return;
        {
            std::lock_guard lock(l->cb_mutex_);
            // After stop, a disconnection is not reported.
            if (!l->live_) return;
        }
        l->_state_change(false, "cluster: lost NATS; relaying locally and reconnecting", true);
    }
    static void _on_reconnected(natsConnection*, void* self) {
        auto* l = static_cast<NatsLink*>(self);
        // Each reconnection calls on_joined again, as a first join does.
        l->_state_change(true, "cluster: NATS is back; joined again", true);
        l->_joined();
    }
    static void _on_error(natsConnection*, natsSubscription*, natsStatus err, void* self) {
        auto* l = static_cast<NatsLink*>(self);
        // A repeated error is logged once; a different one is logged and becomes the one to
        // compare with.
        std::lock_guard lock(l->state_mutex_);
        if (l->last_error_ == err) return;
        l->last_error_ = err;
        log_warning(l->log_, std::string("cluster: NATS error: ") + natsStatus_GetText(err));
    }

    static void _on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
        auto* l = static_cast<NatsLink*>(self);
        // Copied before the message is let go: both point into its memory.
        const std::string subject = natsMsg_GetSubject(msg);
        std::string data(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        std::lock_guard lock(l->cb_mutex_);
        // The hubs subject goes to on_announcement; master subjects are decoded back to an id, and
        // a token that does not decode is dropped.
        if (!l->live_) return;
        if (subject == l->hubs_subject_) {
            if (l->handlers_.on_announcement) l->handlers_.on_announcement(std::move(data));
            return;
        }
        if (!subject.starts_with(l->master_prefix_)) return;
        const auto id = master_id_of_token(subject.substr(l->master_prefix_.size()));
        if (id && l->handlers_.on_master_message)
            l->handlers_.on_master_message(*id, std::move(data));
    }

    const ClusterSettings settings_;
    const std::optional<NatsCredentials> creds_;
    const Logger log_;
    const std::string prefix_;
    const std::string master_prefix_;
    const std::string hubs_subject_;

    // Handlers, and whether they may still be called; held while one runs.
    std::mutex cb_mutex_;
    Handlers handlers_;
    bool live_ = false;

    std::mutex state_mutex_;
    std::optional<bool> up_;  // nothing before the first connect attempt
    natsStatus last_error_ = NATS_OK;

    std::mutex q_mutex_;
    std::condition_variable q_cv_;
    std::deque<Cmd> queue_;
    // Counts only the publish commands now in queue_, the figure compared with publish_queue_max.
    std::size_t queued_publishes_ = 0;
    std::size_t dropped_in_queue_ = 0;
    bool stopping_ = false;
    std::thread worker_;

    // Worker thread only.
    natsConnection* conn_ = nullptr;
    natsSubscription* hubs_sub_ = nullptr;
    std::map<std::string, natsSubscription*> subs_;
    // Worker-only state of the current dropping streak, read by _note_dropped and _note_published.
    bool dropping_ = false;
    std::size_t dropped_total_ = 0;
};

}  // namespace

std::unique_ptr<ClusterLink> make_nats_link(const ClusterSettings& settings, Logger log) {
    if (settings.urls.empty()) throw ValueError("cluster: no NATS URL given");
    for (const auto& u : settings.urls) {
        if (!u.starts_with("nats://") || u.size() == 7)
            throw ValueError("cluster: not a NATS URL (nats://HOST:PORT): " + log_safe(log_cut(u)));
        if (u.find('@') != std::string::npos)
            throw ValueError(
                "cluster: credentials do not go in a URL; use --cluster-credentials FILE");
    }
    if (!valid_cluster_name(settings.name))
        throw ValueError("cluster: the name must be 1 to 64 letters, digits, '-' or '_'");
    std::optional<NatsCredentials> creds;
    if (!settings.credentials_file.empty())
        creds = read_nats_credentials(settings.credentials_file);
    return std::make_unique<NatsLink>(settings, std::move(creds),
                                      log ? std::move(log) : get_logger("cluster"));
}

}  // namespace kestrune
