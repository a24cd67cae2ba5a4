// What makes an event-loop hub an authenticating one: its accounts (transport/hub_auth.h), TLS
// on every connection, and per-connection limits (transport/peer_limits.h). Each part is off
// when left empty; a hub given none of them behaves as one that authenticates nobody.
#pragma once

#include "transport/hub_accounts.h"
#include "transport/peer_limits.h"

#include <memory>
#include <string>

namespace kestrune {

struct HubSecurity {
    // Present: every connection must present a key of these accounts in its first message.
    std::shared_ptr<const Accounts> accounts;
    double hello_timeout_s = 5.0;  // the first "HELLO" must arrive within this time

    // Both present: the hub speaks TLS only (PEM files: the certificate chain, the private key).
    std::string tls_cert_file;
    std::string tls_key_file;
    double tls_handshake_timeout_s = 10.0;

    // Per-connection limits; the default record holds the generous defaults, a default-made
    // server (no HubSecurity given) has none.
    PeerLimitsConfig limits;

    bool tls() const { return !tls_cert_file.empty() || !tls_key_file.empty(); }
};

}  // namespace kestrune
