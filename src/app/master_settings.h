// The master's fields and their rules: defaults from the environment, the hub mode presets, and
// the settings file "data/master_settings.json" with the backend API key kept in the
// credential store instead. Pure functions and plain file I/O; no widgets. Thread-safe as long
// as callers do not share a MasterFields.
#pragma once

#include "app/credential_store.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

inline constexpr const char* MODE_LOCAL = "Local (this PC)";
inline constexpr const char* MODE_LAN = "LAN / VPS (IP or DNS)";
inline constexpr const char* MODE_NGROK = "Ngrok TCP (domain+port)";
// The tunnel service's public TCP host, offered by the "Ngrok" preset and shown in the hint.
inline constexpr const char* NGROK_DEFAULT_HOST = "0.tcp.ngrok.io";
inline constexpr int NGROK_DEFAULT_PORT = 12345;
inline constexpr const char* DEFAULT_METRICS_ENDPOINT = "/hub/metrics/ingest";
inline constexpr const char* DEFAULT_APP_BUILD_ID = "master-security-v2";

// The values of the window's fields, as the user sees them. The integer fields hold their
// text, which need not be a whole number while the user edits it.
struct MasterFields {
    std::string mt5_terminal;
    std::string expected_login;
    std::string hub_mode = MODE_LOCAL;
    std::string hub_host = "127.0.0.1";
    std::string hub_port = "5005";
    std::string hub_account_key;
    std::string snap_ms = "500";
    bool metrics_enabled = false;
    std::string backend_url;
    std::string backend_api_key;
    std::string metrics_endpoint = DEFAULT_METRICS_ENDPOINT;
    // TLS to the hub; the hub's certificate is checked against this CA file (PEM), or the
    // system's CA store when it is empty.
    bool hub_tls = false;
    std::string hub_tls_ca;

    friend bool operator==(const MasterFields&, const MasterFields&) = default;
};

// Reads one environment variable; empty when unset.
using EnvReader = std::function<std::string(const char* name)>;
EnvReader process_env();

// The defaults: the hub account key from the first non-empty of "HUB_ACCOUNT_KEY",
// "MT5_HUB_ACCOUNT_KEY", "ACCOUNT_KEY", "QUORVANE_ACCOUNT_KEY" (verbatim); "BACKEND_URL",
// "BACKEND_API_KEY" and "METRICS_ENDPOINT" trimmed (the endpoint "/hub/metrics/ingest" when
// blank); everything else as in MasterFields.
MasterFields default_fields(const EnvReader& env);

// "APP_BUILD_ID" when set and non-empty, else "master-security-v2"; trimmed either way.
std::string app_build_id_from(const EnvReader& env);

// The hub mode preset: "Local..." turns a host of "", "127.0.0.1" or "localhost" into
// "127.0.0.1" and a port of "" (0) or 5005 into 5005; "Ngrok..." turns such a host into
// NGROK_DEFAULT_HOST and a port of "", 5005 or 12345 into 12345; any other mode changes
// nothing. Values that the user typed survive. A Port that holds no whole number leaves
// both fields as they are.
void apply_mode(MasterFields& f);

// Applies a settings document to `f`: "hub_host", "hub_port", "snap_ms", "metrics_enabled",
// "backend_url", "backend_api_key", "metrics_endpoint", "hub_tls", "hub_tls_ca", in this order,
// each when present and
// set; the first member that cannot be converted ends it, earlier ones stay applied. A
// "hub_port" outside 1-65535 is skipped (the field keeps its value) and the rest applied. A
// document that is not an object applies nothing. Each value refused is described in
// `problems` when given. Returns whether it supplied the API key.
bool apply_settings_document(const Json& doc, MasterFields& f,
                             std::vector<std::string>* problems = nullptr);

// Creates the file's directory, applies the file (when it exists and parses; a leading UTF-8
// byte-order mark is skipped), then takes the API key from `store` when the file gave none.
// Never throws, never logs: returns what went wrong, one sentence each (an unreadable or
// unparsable file, a value refused), for the caller to log.
std::vector<std::string> load_master_settings(const std::filesystem::path& path, MasterFields& f,
                                              CredentialStore* store);

// The document that a save writes ("hub_host", "hub_port", "snap_ms", "metrics_enabled",
// "backend_url", "metrics_endpoint", then "hub_tls" and "hub_tls_ca" when TLS is on or a CA file
// is set), or nothing when Port or Snapshot interval is not a whole
// number.
std::optional<Json> settings_document(const MasterFields& f);

// Puts the trimmed API key into `store`, then writes settings_document (indent 2, no final
// line break) over the whole file, by way of a temporary file and a rename. A key that the
// file held from an older version stays in it until the store confirms the write. Nothing is
// done when the document cannot be built. Never throws, never logs: returns what went wrong
// (the store refused, the file could not be written), for the caller to log.
std::optional<std::string> save_master_settings(const std::filesystem::path& path,
                                                const MasterFields& f, CredentialStore* store);

}  // namespace kestrune
