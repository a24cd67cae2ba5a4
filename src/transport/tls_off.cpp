// A build without TLS (KESTRUNE_WITH_TLS=OFF): every way into TLS refuses with one message.
#include "core/errors.h"
#include "transport/socket.h"
#include "transport/tls.h"

namespace kestrune {

namespace {
// The one refusal text. start_tls puts "tls handshake failed: " in front of it, and the other
// entry points throw it unchanged.
constexpr const char* NO_TLS = "TLS is not available in this build";
}

bool tls_available() { return false; }

std::string tls_unavailable_text() { return NO_TLS; }

// There is no TLS library error queue to read, so the caller's fallback text is returned
// unchanged.
std::string openssl_error_text(const std::string& fallback) { return fallback; }

// Throws ValueError, while the Socket entry points below throw OSError, so callers see two
// different exception types for the same missing feature.
std::shared_ptr<asio::ssl::context> make_server_tls_context(const std::string&, const std::string&) {
    throw ValueError(NO_TLS);
}

// Empty, so a Socket holds no TLS state in this build.
struct Socket::TlsState {};

void Socket::start_tls(const TlsClientConfig&, const std::string&, double) {
    throw OSError(std::string("tls handshake failed: ") + NO_TLS);
}

void Socket::tls_send_all(const char*, std::size_t) { throw OSError(NO_TLS); }

std::size_t Socket::tls_recv_some(char*, std::size_t) { throw OSError(NO_TLS); }

}  // namespace kestrune
