/*
 * Implements the CopyBook: an in-memory map of copy entries keyed by master ticket, a bounded set
 * of recently handled message ids, and the marks of the master session being followed, plus their
 * conversion to and from JSON. put() keeps finished_order_ in step with each entry's state, so
 * that _prune() can drop the oldest finished entries first; remember() bounds the id set the same
 * way. from_json() rebuilds a book through put() and remember(), so the bounds and the finish
 * order come back as to_json() wrote them. load() reads the book file and then the separate ids
 * file, and save() and save_seen() write those two files.
 */
#include "copier/copy_book.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/utils.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace kestrune::copier {
namespace fs = std::filesystem;

namespace {

// Written as the document's "version" member; from_json does not check it.
constexpr int BOOK_VERSION = 1;

// The inverse of copy_state_name; any other text gives nothing, which from_json turns into a
// ValueError.
std::optional<CopyState> state_from(const std::string& name) {
    if (name == "open") return CopyState::open;
    if (name == "closed") return CopyState::closed;
    if (name == "skipped") return CopyState::skipped;
    return std::nullopt;
}

// The readers below throw ValueError prefixed with `where`, so that a bad member is named by file
// and array index, for example "copy book /data/copybook.json: copies[3]: missing "sl"".
const Json& need(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) throw ValueError(where + ": missing \"" + key + "\"");
    return *it;
}

// Accepts only JSON integers, so 5.0 is refused here even though it is whole.
std::int64_t need_int(const Json& obj, const char* key, const std::string& where) {
    const Json& v = need(obj, key, where);
    if (!v.is_number_integer()) throw ValueError(where + ": \"" + key + "\" is not an integer");
    return v.get<std::int64_t>();
}

// Integers count as numbers here; NaN and infinities are refused, so no non-finite volume or stop
// gets into an entry.
double need_double(const Json& obj, const char* key, const std::string& where) {
    const Json& v = need(obj, key, where);
    if (!v.is_number() || !std::isfinite(v.get<double>()))
        throw ValueError(where + ": \"" + key + "\" is not a number");
    return v.get<double>();
}

std::string need_text(const Json& obj, const char* key, const std::string& where) {
    const Json& v = need(obj, key, where);
    if (!v.is_string()) throw ValueError(where + ": \"" + key + "\" is not text");
    return v.get<std::string>();
}

}  // namespace

// Gives the exact words that state_from reads back.
const char* copy_state_name(CopyState state) {
    switch (state) {
        case CopyState::open:
            return "open";
        case CopyState::closed:
            return "closed";
        case CopyState::skipped:
            return "skipped";
    }
    // Reached only by a value outside the three enumerators, for example one cast from an integer.
    return "open";
}

CopyBook::CopyBook(fs::path path) : path_(std::move(path)) {}

// The pointer points into entries_ and lasts until that entry is replaced or erased by a later
// put() or _prune().
const CopyEntry* CopyBook::find(std::int64_t master_ticket) const {
    auto it = entries_.find(master_ticket);
    return it == entries_.end() ? nullptr : &it->second;
}

// Keeps finished_order_ holding each finished ticket exactly once, oldest first: open to closed
// appends it, closed back to open removes it, closed to skipped leaves its place unchanged.
void CopyBook::put(CopyEntry entry) {
    const std::int64_t ticket = entry.master_ticket;
    const bool finished = entry.state != CopyState::open;
    auto it = entries_.find(ticket);
    // The state before the replacement must be read before entries_ is overwritten on the next
    // line.
    const bool was_finished = it != entries_.end() && it->second.state != CopyState::open;
    entries_[ticket] = std::move(entry);
    if (finished && !was_finished) finished_order_.push_back(ticket);
    if (!finished && was_finished)
        finished_order_.erase(std::remove(finished_order_.begin(), finished_order_.end(), ticket),
                              finished_order_.end());
    // Runs after every put, so at most MAX_FINISHED finished entries remain; open entries are
    // never pruned.
    _prune();
}

void CopyBook::_prune() {
    // Dropping an entry forgets the copy entirely: with MAX_FINISHED at 2000, the 2001st ticket to
    // finish evicts the first one, and a later event for that ticket finds no entry.
    while (finished_order_.size() > MAX_FINISHED) {
        entries_.erase(finished_order_.front());
        finished_order_.pop_front();
    }
}

std::vector<CopyEntry> CopyBook::open_copies() const {
    std::vector<CopyEntry> out;
    for (const auto& [ticket, e] : entries_)
        if (e.state == CopyState::open) out.push_back(e);
    return out;
}

bool CopyBook::seen(const std::string& msg_id) const {
    return seen_.count(msg_id) != 0;
}

// Ids are dropped first in, first out; a repeated id is not moved to the back, so it ages from its
// first arrival.
void CopyBook::remember(const std::string& msg_id) {
    // An empty id is never remembered, so seen("") stays false for it.
    if (msg_id.empty() || !seen_.insert(msg_id).second) return;
    seen_order_.push_back(msg_id);
    // With MAX_SEEN_IDS at 4096, remembering the 4097th distinct id forgets the oldest one.
    while (seen_order_.size() > MAX_SEEN_IDS) {
        seen_.erase(seen_order_.front());
        seen_order_.pop_front();
    }
}

// A linear search, bounded by MAX_RETIRED_SESSIONS entries.
bool CopyBook::session_retired(const std::string& session) const {
    return std::find(retired_sessions_.begin(), retired_sessions_.end(), session) !=
           retired_sessions_.end();
}

void CopyBook::follow_session(const std::string& session) {
    if (session == session_) return;
    // An empty current session means none followed yet, so nothing is retired on the first call.
    if (!session_.empty()) retired_sessions_.push_back(session_);
    while (retired_sessions_.size() > MAX_RETIRED_SESSIONS) retired_sessions_.pop_front();
    session_ = session;
    // Seqs are counted per session, so a new session's first snapshot with seq 1 is newer than
    // anything recorded.
    snapshot_seq_ = 0;
}

Json CopyBook::to_json(bool with_seen) const {
    Json copies = Json::array();
    // Finished entries in the order they finished, so that pruning after a reload drops the
    // same ones as it would have without the restart; open ones first.
    auto write = [&](const CopyEntry& e) {
        copies.push_back(Json{{"master_ticket", e.master_ticket},
                              {"master_symbol", e.master_symbol},
                              {"slave_symbol", e.slave_symbol},
                              {"side", e.side},
                              {"slave_ticket", e.slave_ticket},
                              {"master_volume", e.master_volume},
                              {"copy_volume", e.copy_volume},
                              {"sl", e.sl},
                              {"tp", e.tp},
                              {"state", copy_state_name(e.state)},
                              {"reason", e.reason}});
    };
    // Open entries come out in ascending master ticket order from the map, then finished ones in
    // finish order.
    for (const auto& [ticket, e] : entries_)
        if (e.state == CopyState::open) write(e);
    // at() cannot miss here, because put() and _prune() keep every ticket in finished_order_
    // present in entries_.
    for (std::int64_t ticket : finished_order_) write(entries_.at(ticket));
    Json ids = Json::array();
    for (const auto& id : seen_order_) ids.push_back(id);
    Json retired = Json::array();
    for (const auto& s : retired_sessions_) retired.push_back(s);
    Json doc{{"version", BOOK_VERSION},
             {"copies", std::move(copies)},
             {"master_session", session_},
             {"snapshot_seq", snapshot_seq_},
             {"retired_sessions", std::move(retired)}};
    // save() passes false, because save_seen() writes the ids to their own file.
    if (with_seen) doc["seen_msg_ids"] = std::move(ids);
    return doc;
}

// `path` is used in error texts and becomes the new book's save path.
CopyBook CopyBook::from_json(const Json& doc, fs::path path) {
    const std::string file = "copy book " + path.string();
    if (!doc.is_object()) throw ValueError(file + ": not a JSON object");
    const Json& copies = need(doc, "copies", file);
    if (!copies.is_array()) throw ValueError(file + ": \"copies\" is not an array");
    CopyBook book(std::move(path));
    std::size_t i = 0;
    // Each entry goes through put(), which rebuilds finished_order_ in array order and prunes if
    // the file holds more than MAX_FINISHED finished entries.
    for (const Json& c : copies) {
        const std::string where = file + ": copies[" + std::to_string(i++) + "]";
        if (!c.is_object()) throw ValueError(where + ": not an object");
        CopyEntry e;
        e.master_ticket = need_int(c, "master_ticket", where);
        e.master_symbol = need_text(c, "master_symbol", where);
        e.slave_symbol = need_text(c, "slave_symbol", where);
        e.side = need_text(c, "side", where);
        e.slave_ticket = need_int(c, "slave_ticket", where);
        e.master_volume = need_double(c, "master_volume", where);
        e.copy_volume = need_double(c, "copy_volume", where);
        e.sl = need_double(c, "sl", where);
        e.tp = need_double(c, "tp", where);
        // The state text must be one of "open", "closed" or "skipped".
        auto state = state_from(need_text(c, "state", where));
        if (!state) throw ValueError(where + ": unknown \"state\"");
        e.state = *state;
        e.reason = need_text(c, "reason", where);
        book.put(std::move(e));
    }
    // Books written before snapshots existed lack these members: no session followed yet.
    auto session = doc.find("master_session");
    if (session != doc.end()) {
        if (!session->is_string()) throw ValueError(file + ": \"master_session\" is not text");
        book.session_ = session->get<std::string>();
        // Once "master_session" is present, "snapshot_seq" is required as well.
        book.snapshot_seq_ = need_int(doc, "snapshot_seq", file);
    }
    auto retired = doc.find("retired_sessions");
    if (retired != doc.end()) {
        if (!retired->is_array()) throw ValueError(file + ": \"retired_sessions\" is not an array");
        // Array elements that are not text are skipped without an error.
        for (const Json& r : *retired)
            if (r.is_string()) book.retired_sessions_.push_back(r.get<std::string>());
        // Keeps only the newest MAX_RETIRED_SESSIONS, as follow_session() does.
        while (book.retired_sessions_.size() > MAX_RETIRED_SESSIONS)
            book.retired_sessions_.pop_front();
    }
    // Books whose ids are stored inside the document still load their ids here; load() then adds
    // the ids file through remember(), which ignores duplicates.
    auto ids = doc.find("seen_msg_ids");
    if (ids != doc.end()) {
        if (!ids->is_array()) throw ValueError(file + ": \"seen_msg_ids\" is not an array");
        for (const Json& id : *ids)
            if (id.is_string()) book.remember(id.get<std::string>());
    }
    return book;
}

// Errors in the book itself propagate as ValueError; errors in the ids file are absorbed.
CopyBook CopyBook::load(const fs::path& path) {
    std::error_code ec;
    // Without an existing file the result is an empty book that will save to `path`.
    if (!fs::exists(path, ec)) return CopyBook(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ValueError("copy book " + path.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    Json doc;
    try {
        // Any parse exception is rethrown as ValueError prefixed with the file's name.
        doc = json_parse(text.str());
    } catch (const std::exception& e) {
        throw ValueError("copy book " + path.string() + ": " + e.what());
    }
    CopyBook book = from_json(doc, path);
    // The ids' file; a missing or unreadable one only costs the ids (events are target states).
    const fs::path seen = book.seen_path();
    // An ids file that is not an array is ignored; one that does not parse is ignored by the empty
    // catch below.
    if (fs::exists(seen, ec)) {
        std::ifstream ids_in(seen, std::ios::binary);
        std::ostringstream ids_text;
        ids_text << ids_in.rdbuf();
        try {
            const Json ids = json_parse(ids_text.str());
            if (ids.is_array())
                for (const Json& id : ids)
                    if (id.is_string()) book.remember(id.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return book;
}

fs::path CopyBook::seen_path() const {
    // An in-memory book has no ids file, and save_seen() returns early for it too.
    if (path_.empty()) return {};
    // copybook.json -> copybook-seen.json
    return path_.parent_path() / (path_.stem().string() + "-seen" + path_.extension().string());
}

void CopyBook::save() const {
    // A book built with an empty path never touches the disk.
    if (path_.empty()) return;
    // The file ends with a newline after the indented JSON.
    write_file_replacing(path_, json_dump(to_json(false), JsonLayout::indented) + "\n");
}

// Writes only seen_order_, oldest first, so that reading it back through remember() restores the
// same eviction order.
void CopyBook::save_seen() const {
    if (path_.empty()) return;
    Json ids = Json::array();
    for (const auto& id : seen_order_) ids.push_back(id);
    write_file_replacing(seen_path(), json_dump(ids) + "\n");
}

}  // namespace kestrune::copier
