// A certificate authority made inside a test with OpenSSL's API: a CA certificate, and server
// certificates signed by it for chosen names and validity, written as PEM files into a folder.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrune::testing {

// Creates a self-signed CA on construction and writes it to ca.pem in the folder; issue() then
// signs a new key per call and writes that certificate and key as <name>.pem and <name>.key,
// replacing files of the same name.
class TestCa {
  public:
    struct Files {
        std::string cert;  // PEM: the server certificate
        std::string key;   // PEM: its private key
    };

    explicit TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        key_.reset(new_key());
        // The CA is self-signed (no issuer, no issuer key) and valid from now for one hour.
        cert_.reset(make_cert("Kestrune Test CA", key_.get(), nullptr, nullptr, 0, 3600, true, ""));
        ca_file_ = (dir_ / "ca.pem").string();
        write_cert(ca_file_, cert_.get());
    }

    const std::string& ca_file() const { return ca_file_; }

    // A server certificate for `san` (e.g. "DNS:localhost,IP:127.0.0.1"), valid from
    // `not_before_s` to `not_after_s` seconds from now, signed by this CA.
    Files issue(const std::string& name, const std::string& san, long not_before_s = -60,
                long not_after_s = 3600) const {
        // Each issued certificate gets its own new key; the CA key signs it.
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(new_key(), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            make_cert(name, key.get(), cert_.get(), key_.get(), not_before_s, not_after_s, false,
                      san),
            X509_free);
        Files f{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
        write_cert(f.cert, cert.get());
        FILE* out = std::fopen(f.key.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write " + f.key);
        // The key is written unencrypted, with no cipher or passphrase.
        PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        return f;
    }

  private:
    // Stateless deleters, so the members below need no function pointer at construction.
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct CertFree {
        void operator()(X509* c) const { X509_free(c); }
    };

    static EVP_PKEY* new_key() {
        // An EC key on the P-256 curve; a null result is turned into an exception so no caller
        // gets a null key.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (key == nullptr) throw std::runtime_error("no test key");
        return key;
    }

    static void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The issuer is set in the context so the "keyid" authority key identifier can be taken
        // from the issuer's subject key identifier.
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (ext == nullptr) throw std::runtime_error("bad test extension " + value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    static X509* make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                           long not_before_s, long not_after_s, bool is_ca,
                           const std::string& san) {
        // One counter for every certificate made in the process, so the CA and each issued
        // certificate get distinct serials: the CA is 1, the next issue() call gets 2.
        static long serial = 1;
        X509* cert = X509_new();
        // Version values are zero-based, so 2 makes an X.509 v3 certificate, which the extensions
        // below need.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        // Both times are offsets in seconds from now; the issue() default of -60 makes a
        // certificate already valid when written.
        X509_gmtime_adj(X509_getm_notBefore(cert), not_before_s);
        X509_gmtime_adj(X509_getm_notAfter(cert), not_after_s);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        // With no issuer the certificate names and signs itself, which is how the CA is made.
        X509* signer = issuer != nullptr ? issuer : cert;
        X509_set_issuer_name(cert, X509_get_subject_name(signer));
        if (is_ca) {
            add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
            add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
            add_ext(cert, signer, NID_subject_key_identifier, "hash");
        } else {
            add_ext(cert, signer, NID_basic_constraints, "CA:FALSE");
            add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
            add_ext(cert, signer, NID_subject_key_identifier, "hash");
            add_ext(cert, signer, NID_authority_key_identifier, "keyid");
            // The subject alternative name is added only when given, so an empty `san` gives a
            // certificate with none.
            if (!san.empty()) add_ext(cert, signer, NID_subject_alt_name, san);
        }
        // With no issuer key the certificate's own key signs it.
        if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
            throw std::runtime_error("cannot sign test certificate");
        return cert;
    }

    static void write_cert(const std::string& path, X509* cert) {
        FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write " + path);
        PEM_write_X509(out, cert);
        std::fclose(out);
    }

    std::filesystem::path dir_;
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::unique_ptr<X509, CertFree> cert_;
    std::string ca_file_;
};

}  // namespace kestrune::testing
