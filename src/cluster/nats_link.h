// The cluster link over NATS (the C client, libnats): one connection to the NATS servers of
// the settings, which the client re-establishes by itself for as long as the link runs.
//
// - A server that is down at start, goes away or comes back changes nothing for the hub's local
//   relaying: each change of state is logged once, at WARNING ("cluster: ..."), and the
//   hub's messages meanwhile wait in the client's reconnect buffer, then in the link's queue;
//   what fits in neither is dropped, counted, and said once when dropping begins and once
//   when it ends.
// - Credentials come from a file only (a token, or user:password, on its first line); a URL
//   that holds credentials is refused, since the command line shows in process lists.
// - No echo: a hub never receives what it published itself.
//
// Threading: see transport/cluster_link.h. One worker thread per link does every call into the
// client; the client's own threads call the handlers.
#pragma once

#include "core/logger.h"
#include "transport/cluster_link.h"

#include <memory>
#include <string>

namespace kestrune {

// Throws ValueError when the settings cannot be used: no URL, a URL that is not "nats://..." or
// holds credentials, a cluster name that is not one subject token, a credentials file that
// cannot be read or holds no credentials.
std::unique_ptr<ClusterLink> make_nats_link(const ClusterSettings& settings, Logger log);

// The credentials of a file: a token, or user and password ("user:password"), from the first
// line with surrounding blanks removed. Throws ValueError.
struct NatsCredentials {
    std::string token;
    std::string user;
    std::string password;
};
NatsCredentials read_nats_credentials(const std::string& path);

}  // namespace kestrune
