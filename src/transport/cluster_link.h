// ClusterLink: what the event-loop hub needs from the messaging system that joins several hubs
// into one cluster, and nothing of how it is done. The NATS link (src/cluster/) is the one real
// implementation; a build without it has none, and the hub then runs alone.
//
// Contract:
// - Nothing here waits on the network. publish, follow and announce hand their work to the
//   link's own thread and return at once; a link that cannot keep up drops what it cannot hold,
//   counts it and says so once (its overflow policy), so local relaying never slows down.
// - Messages are published and delivered in the order of the calls, per subject.
// - Handlers run on the link's threads, never after stop() has returned.
#pragma once

#include "transport/out_queue.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kestrune {

struct ClusterSettings {
    std::vector<std::string> urls;  // "nats://host:port", tried in turn
    std::string name = "kestrune";  // the cluster's name, one subject token
    // Token, or user:password, on the file's first line; empty: no credentials.
    std::string credentials_file;
    std::size_t publish_queue_max = 100000;  // messages waiting to go out; beyond: dropped
};

class ClusterLink {
  public:
    struct Handlers {
        // A message of `master_id` that another hub published: the bytes as they came, unchecked.
        std::function<void(const std::string& master_id, std::string bytes)> on_master_message;
        // Another hub's announcement, unchecked.
        std::function<void(std::string bytes)> on_announcement;
        // The link (re)joined the cluster: announce at once, so that the others know.
        std::function<void()> on_joined;
    };

    virtual ~ClusterLink() = default;

    // Starts connecting (and reconnecting, for as long as it runs) and returns at once.
    virtual void start(Handlers handlers) = 0;
    // Stops; returns once no handler runs any more. Messages not yet out are dropped.
    virtual void stop() = 0;

    // Sends one message of `master_id` (the frame's bytes) to every hub that follows it.
    virtual void publish(const std::string& master_id, OutFramePtr frame) = 0;
    // The master ids whose messages this hub now wants: the link subscribes to the new ones and
    // drops the others.
    virtual void follow(std::set<std::string> master_ids) = 0;
    // Sends this hub's announcement (see transport/cluster_wire.h).
    virtual void announce(std::string bytes) = 0;
};

}  // namespace kestrune
