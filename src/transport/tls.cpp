/*
 * Builds the hub's server TLS context from PEM files and turns OpenSSL's per-thread error queue
 * into readable text. tls_available and tls_unavailable_text report that this build speaks TLS.
 */
#include "transport/tls.h"

#include "core/errors.h"
#include "core/log_safe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <asio/ssl/context.hpp>

namespace kestrune {

bool tls_available() { return true; }

std::string tls_unavailable_text() { return {}; }

std::string openssl_error_text(const std::string& fallback) {
    // The whole queue is drained, keeping the most recent code, so later calls never see stale
    // errors.
    unsigned long last = 0;
    while (const unsigned long e = ERR_get_error()) last = e;
    if (last == 0) return fallback;
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(last);
    // The bare reason is preferred; the full formatted line is used only when OpenSSL has no
    // reason text.
    return reason != nullptr ? std::string(reason) : std::string(buf);
}

std::shared_ptr<asio::ssl::context> make_server_tls_context(const std::string& cert_file,
                                                            const std::string& key_file) {
    if (cert_file.empty() || key_file.empty())
        throw ValueError("TLS needs both a certificate file and a key file");
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    // Versions below TLS 1.2 are refused; the options disable compression and renegotiation and
    // make the server's cipher order win.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(
        native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Emptied first, so any error text after a failed load belongs to this load.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1)
        throw ValueError("TLS certificate " + log_cut(cert_file, 200) + ": " +
                         openssl_error_text("cannot be read"));
    if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw ValueError("TLS key " + log_cut(key_file, 200) + ": " +
                         openssl_error_text("cannot be read"));
    // Checks that the key matches the certificate; this message names both files and does not read
    // the queue.
    if (SSL_CTX_check_private_key(native) != 1)
        throw ValueError("TLS key " + log_cut(key_file, 200) + " does not belong to certificate " +
                         log_cut(cert_file, 200));
    return ctx;
}

}  // namespace kestrune
