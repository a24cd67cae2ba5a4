// TLS settings shared by the hub (server side) and its clients (TCPClient over Socket): TLS 1.2
// at least, 1.3 preferred, certificates checked against a CA store and the host name.
#pragma once

#include <memory>
#include <string>

namespace asio::ssl {
class context;
}
struct ssl_st;

namespace kestrune {

// A server context with the certificate chain and private key of two PEM files. Throws
// ValueError naming the file and OpenSSL's reason when either cannot be used or they do not
// belong together.
std::shared_ptr<asio::ssl::context> make_server_tls_context(const std::string& cert_file,
                                                            const std::string& key_file);

// The client side's settings.
struct TlsClientConfig {
    // PEM file of the certificates to trust; empty: the system's CA store.
    std::string ca_file;
    // The name the hub's certificate must carry; empty: the host that was dialled.
    std::string server_name;
};

// Makes `ssl` move its records through the socket `fd` with send() and recv(): a write to a
// connection the peer has closed fails with EPIPE and never raises SIGPIPE, which would end the
// process (OpenSSL's own descriptor I/O writes with write()). `fd` may be blocking or not; on a
// non-blocking one, OpenSSL reports SSL_ERROR_WANT_READ / SSL_ERROR_WANT_WRITE as usual.
// False when OpenSSL cannot make the I/O object (its error queue says why).
bool attach_tls_socket(ssl_st* ssl, int fd);

// Whether this build speaks TLS (CMake option KESTRUNE_WITH_TLS); without it every TLS entry
// point throws with tls_unavailable_text().
bool tls_available();
std::string tls_unavailable_text();

// The text of OpenSSL's latest error on this thread (its queue is emptied); `fallback` when the
// queue is empty.
std::string openssl_error_text(const std::string& fallback);

}  // namespace kestrune
