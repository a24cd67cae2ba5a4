/*
 * Loads and saves the master's field values. Environment defaults come through an EnvReader, so a
 * caller can supply its own; apply_mode rewrites host and port only while they still hold a preset
 * value. Loading parses the settings file into apply_settings_document, which copies members over
 * the fields in a fixed order, then asks the credential store for the API key only when the file
 * gave none. Saving builds the document from the fields, hands the key to the store first, and
 * writes the file through a temporary copy and a rename. Load and save report problems as text
 * rather than throwing.
 */
#include "app/master_settings.h"

#include "app/field_text.h"
#include "core/platform.h"

#include <cmath>
#include <climits>
#include <fstream>
#include <sstream>

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// The settings file's notion of "set": null, false, 0, "" and empty containers are not.
bool is_set(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    // Types not tested above count as set.
    return true;
}

// Text is taken without quotes; any other value goes through log_text, e.g. a number stored for
// hub_host.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : log_text(v); }

// A whole number from a stored integer, a number with a fraction (cut toward zero), a boolean
// or a text that holds a decimal whole number; nothing for anything else.
std::optional<int> whole_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        const long long n = v.get<long long>();
        // An out-of-range value gives nothing, which apply_settings_document treats as
        // unconvertible and stops loading.
        if (n < INT_MIN || n > INT_MAX) return std::nullopt;
        return static_cast<int>(n);
    }
    if (v.is_number_unsigned()) {
        const unsigned long long n = v.get<unsigned long long>();
        if (n > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
        return static_cast<int>(n);
    }
    if (v.is_number_float()) {
        // E.g. 500.9 becomes 500 and -1.5 becomes -1; NaN and infinities are refused by the check
        // below.
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || d < INT_MIN || d > INT_MAX) return std::nullopt;
        return static_cast<int>(d);
    }
    if (v.is_string()) return parse_whole(v.get_ref<const std::string&>());
    return std::nullopt;
}

}  // namespace

EnvReader process_env() {
    // The environment is read at each call, not captured once.
    return [](const char* name) { return platform::getenv_str(name); };
}

MasterFields default_fields(const EnvReader& env) {
    MasterFields f;
    // Names are tried in order and the first non-empty value wins, untrimmed; with HUB_ACCOUNT_KEY
    // unset and ACCOUNT_KEY "k1", the key is "k1" whatever QUORVANE_ACCOUNT_KEY holds.
    for (const char* name :
         {"HUB_ACCOUNT_KEY", "MT5_HUB_ACCOUNT_KEY", "ACCOUNT_KEY", "QUORVANE_ACCOUNT_KEY"}) {
        std::string v = env(name);
        if (!v.empty()) {
            f.hub_account_key = std::move(v);
            break;
        }
    }
    f.backend_url = strip_blanks(env("BACKEND_URL"));
    f.backend_api_key = strip_blanks(env("BACKEND_API_KEY"));
    f.metrics_endpoint = strip_blanks(env("METRICS_ENDPOINT"));
    // A variable of only blanks trims to empty and so also gets the default endpoint.
    if (f.metrics_endpoint.empty()) f.metrics_endpoint = DEFAULT_METRICS_ENDPOINT;
    return f;
}

std::string app_build_id_from(const EnvReader& env) {
    std::string v = env("APP_BUILD_ID");
    // Trimming comes after the default is chosen, so a variable of only blanks ends up empty
    // rather than defaulted.
    if (v.empty()) v = DEFAULT_APP_BUILD_ID;
    return strip_blanks(v);
}

void apply_mode(MasterFields& f) {
    const std::optional<int> port_value = parse_whole(f.hub_port);
    // Port text that is not a whole number, e.g. "50a", leaves host and port untouched.
    if (!port_value) return;
    const std::string host = strip_blanks(f.hub_host);
    // A port of 0 is handled like an empty field, so "0" under Local becomes "5005".
    const std::string port = *port_value == 0 ? "" : std::to_string(*port_value);
    const bool host_default = host.empty() || host == "127.0.0.1" || host == "localhost";

    // rfind at position 0 is a prefix test: the mode only has to start with "Local" or "Ngrok",
    // which MODE_LOCAL and MODE_NGROK do.
    if (f.hub_mode.rfind("Local", 0) == 0) {
        if (host_default) f.hub_host = "127.0.0.1";
        if (port.empty() || port == "5005") f.hub_port = "5005";
    } else if (f.hub_mode.rfind("Ngrok", 0) == 0) {
        if (host_default) f.hub_host = NGROK_DEFAULT_HOST;
        // 5005 is the Local preset and 12345 the Ngrok one, so switching Local to Ngrok moves the
        // port, while a typed port such as 7000 stays.
        if (port.empty() || port == "5005" || port == "12345") {
            f.hub_port = std::to_string(NGROK_DEFAULT_PORT);
        }
    }
}

bool apply_settings_document(const Json& doc, MasterFields& f, std::vector<std::string>* problems) {
    // Returning false here lets load_master_settings then ask the store for the key.
    if (!doc.is_object()) return false;
    auto get = [&](const char* name) -> const Json* {
        auto it = doc.find(name);
        return it == doc.end() ? nullptr : &*it;
    };

    if (const Json* v = get("hub_host"); v && is_set(*v)) f.hub_host = as_text(*v);
    // hub_port is handled before snap_ms, so an unconvertible hub_port stops loading before
    // snap_ms and every later member are read.
    for (auto [name, field] : {std::pair{"hub_port", &f.hub_port}, {"snap_ms", &f.snap_ms}}) {
        const Json* v = get(name);
        // Unlike the text members, 0 and false are converted here; only a missing or null member
        // is skipped, and a hub_port of 0 then fails the range check.
        if (v == nullptr || v->is_null()) continue;
        const std::optional<int> n = whole_number(*v);
        if (!n) {
            if (problems)
                problems->push_back(std::string(name) +
                                    " is no whole number; loading stopped there");
            return false;  // the load ends at the first member that cannot be converted
        }
        if (field == &f.hub_port && (*n < 1 || *n > 65535)) {
            // The resolver would take it modulo 65536 and dial a port nobody chose.
            if (problems) {
                problems->push_back("hub_port " + std::to_string(*n) +
                                    " is outside 1-65535; kept " + f.hub_port);
            }
            continue;
        }
        *field = std::to_string(*n);
    }
    // Presence, not truth, decides whether metrics_enabled is touched, so an explicit false or 0
    // turns metrics off.
    if (const Json* v = get("metrics_enabled"); v && !v->is_null()) f.metrics_enabled = is_set(*v);
    if (const Json* v = get("backend_url"); v && is_set(*v)) f.backend_url = as_text(*v);
    bool supplied_key = false;
    // Only a set key counts as supplied; an empty string leaves the field alone and lets the store
    // fill it.
    if (const Json* v = get("backend_api_key"); v && is_set(*v)) {
        f.backend_api_key = as_text(*v);
        supplied_key = true;
    }
    if (const Json* v = get("metrics_endpoint"); v && is_set(*v)) f.metrics_endpoint = as_text(*v);
    if (const Json* v = get("hub_tls"); v && !v->is_null()) f.hub_tls = is_set(*v);
    if (const Json* v = get("hub_tls_ca"); v && is_set(*v)) f.hub_tls_ca = as_text(*v);
    return supplied_key;
}

namespace {

// The file's text without a leading UTF-8 byte-order mark; empty when there is no file.
std::string read_settings_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unopenable file yields empty text, which callers treat as no document.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);
    return body;
}

// The API key that an older version kept in the file itself; empty when there is none.
std::string legacy_api_key(const fs::path& path) {
    try {
        // Any read or parse failure ends in the catch and gives an empty key, so the save goes on
        // without one.
        const Json doc = json_parse(read_settings_text(path));
        // For a non-object, doc.end() stands in so that find is only called on an object.
        auto it = doc.is_object() ? doc.find("backend_api_key") : doc.end();
        if (it != doc.end() && it->is_string()) return it->get<std::string>();
    } catch (...) {
    }
    return {};
}

}  // namespace

std::vector<std::string> load_master_settings(const fs::path& path, MasterFields& f,
                                              CredentialStore* store) {
    std::vector<std::string> problems;
    std::error_code ec;
    // Directory creation errors land in ec and are not reported; a later read or write failure
    // shows instead.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

    bool supplied_key = false;
    try {
        if (fs::exists(path, ec)) {
            std::ifstream probe(path, std::ios::binary);
            // The probe turns an existing but unopenable file into a reported problem, where
            // read_settings_text alone would return empty text as for no file.
            if (!probe) throw std::runtime_error("cannot be read");
            // Editors on Windows like to start UTF-8 files with a byte-order mark.
            const std::string body = read_settings_text(path);
            // An empty file, or one holding only the byte-order mark, is skipped without a
            // problem; parse errors are caught below.
            if (!body.empty())
                supplied_key = apply_settings_document(json_parse(body), f, &problems);
        }
    } catch (const std::exception& e) {
        // An unreadable or unparsable file leaves the fields as they are.
        problems.push_back(std::string("settings file not used: ") + e.what());
    } catch (...) {
        problems.push_back("settings file not used");
    }

    // The store is asked only when the file supplied no key, including when the file was missing
    // or unreadable, so a key in the file wins over the stored one.
    if (!supplied_key && store != nullptr) {
        try {
            std::optional<std::string> key = store->read();
            // A throwing store, or one returning nothing or "", leaves the key already in the
            // field, such as the environment default.
            if (key && !key->empty()) f.backend_api_key = *key;
        } catch (...) {
        }
    }
    return problems;
}

std::optional<Json> settings_document(const MasterFields& f) {
    const std::optional<int> port = parse_whole(f.hub_port);
    const std::optional<int> snap = parse_whole(f.snap_ms);
    // Returning nothing makes save_master_settings write nothing and report no problem.
    if (!port || !snap) return std::nullopt;
    std::string endpoint = strip_blanks(f.metrics_endpoint);
    if (endpoint.empty()) endpoint = DEFAULT_METRICS_ENDPOINT;
    Json doc = Json::object();
    doc["hub_host"] = strip_blanks(f.hub_host);
    // The port and interval are written as numbers, not as the text the fields hold.
    doc["hub_port"] = *port;
    doc["snap_ms"] = *snap;
    doc["metrics_enabled"] = f.metrics_enabled;
    doc["backend_url"] = strip_blanks(f.backend_url);
    doc["metrics_endpoint"] = endpoint;
    // Written only once TLS has been set up, so a file without TLS keeps its old layout.
    const std::string ca = strip_blanks(f.hub_tls_ca);
    if (f.hub_tls || !ca.empty()) {
        doc["hub_tls"] = f.hub_tls;
        doc["hub_tls_ca"] = ca;
    }
    return doc;
}

std::optional<std::string> save_master_settings(const fs::path& path, const MasterFields& f,
                                                CredentialStore* store) {
    std::optional<std::string> problem;
    try {
        std::error_code ec;
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        std::optional<Json> doc = settings_document(f);
        if (!doc) return problem;

        // The store first: a key that an older version kept in the file leaves the file only
        // once the store has confirmed that it holds the key.
        const bool stored = store != nullptr && store->write(strip_blanks(f.backend_api_key));
        if (!stored) {
            // The old file is read before it is replaced, so a key kept there by an older version
            // is carried into the new text instead of being lost.
            if (std::string legacy = legacy_api_key(path); !legacy.empty()) {
                (*doc)["backend_api_key"] = std::move(legacy);
                problem =
                    "the credential store did not take the backend API key; the settings "
                    "file keeps the key it held";
            } else if (store != nullptr) {
                problem = "the credential store did not take the backend API key";
            }
        }
        const std::string text = json_dump(*doc, JsonLayout::indented);

        // A crash or a full disk half-way must not leave a truncated settings file behind.
        fs::path tmp = path;
        // The temporary file sits next to the target, e.g. master_settings.json.tmp.
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            // Closing before the check flushes the buffer, so a failed write, such as on a full
            // disk, shows in the stream state.
            out.close();
            if (!out) {
                // Removing the partial temporary file leaves the previous settings file as it was.
                fs::remove(tmp, ec);
                return "settings file not written: " + path.string();
            }
        }
        // The old file is replaced only once the new text has been fully written.
        fs::rename(tmp, path, ec);
        if (ec) {
            fs::remove(tmp, ec);
            return "settings file not written: " + path.string() + ": " + ec.message();
        }
    } catch (const std::exception& e) {
        return std::string("settings not saved: ") + e.what();
    } catch (...) {
        return std::string("settings not saved");
    }
    // A warning about the store can be returned even though the file was written.
    return problem;
}

}  // namespace kestrune
