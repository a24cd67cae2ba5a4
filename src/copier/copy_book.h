// CopyBook: what the slave has done with each master position, kept on disk so that every
// event is applied at most once, also across restarts.
//
// One entry per master ticket: the slave ticket of its copy, the master's original volume and
// the copy's original volume (the base of every partial close), the SL/TP last applied, and
// its state ("open", "closed" or "skipped" with the reason). Entries stay after the copy closed
// (so that a late or repeated event for the ticket changes nothing); the oldest finished ones
// are dropped beyond MAX_FINISHED. The message ids of recently handled events are kept too
// (the newest MAX_SEEN_IDS).
//
// The book also remembers which of the master's position snapshots it has taken into account:
// the master session it follows (the envelope's "session_id"), the highest snapshot "seq" of
// that session, and the sessions it followed before (the newest MAX_RETIRED_SESSIONS), so that
// a snapshot older than what was already applied is recognised, also after a restart.
//
// The file is JSON, written through a temporary file and a rename, so that a crash leaves the
// old book or the new one, never a part. The message ids live in a file of their own beside it
// (SEEN_FILE_NAME), written by save_seen(): the owner writes them less often than the entries,
// because losing the newest ids to a crash costs nothing but a repeat that the events' target
// states make harmless, while rewriting 4,096 ids with every change would cost most of the
// time an event takes. Single-threaded: the owner (the slave's controller,
// or a test) calls everything from one thread.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrune::copier {

enum class CopyState { open, closed, skipped };

const char* copy_state_name(CopyState state);

struct CopyEntry {
    std::int64_t master_ticket = 0;
    std::string master_symbol;
    std::string slave_symbol;       // empty when the symbol could not be mapped
    std::string side;               // "BUY" or "SELL"
    std::int64_t slave_ticket = 0;  // 0 while there is no copy
    double master_volume = 0.0;     // the master's volume at OPEN
    double copy_volume = 0.0;       // the copy's volume at OPEN
    double sl = 0.0;                // last applied
    double tp = 0.0;
    CopyState state = CopyState::open;
    std::string reason;  // why it was skipped, or why it closed other than by a CLOSE

    friend bool operator==(const CopyEntry&, const CopyEntry&) = default;
};

class CopyBook {
  public:
    static constexpr std::size_t MAX_SEEN_IDS = 4096;
    static constexpr std::size_t MAX_FINISHED = 2000;
    static constexpr std::size_t MAX_RETIRED_SESSIONS = 16;
    // The file's name inside the slave's data directory.
    static constexpr const char* FILE_NAME = "copybook.json";
    static constexpr const char* SEEN_FILE_NAME = "copybook-seen.json";

    // An empty book that saves to `path` (an empty path: never saved, as in a dry run).
    explicit CopyBook(std::filesystem::path path = {});

    // Reads the book at `path`. A missing file gives an empty book. Throws ValueError, naming
    // the file, for one that cannot be read or holds no book: the caller must not go on with
    // an empty book then, or it would copy positions a second time.
    static CopyBook load(const std::filesystem::path& path);

    // Writes the entries and the session marks (temporary file + rename). Throws OSError with
    // the reason.
    void save() const;
    // Writes the message ids beside it (temporary file + rename). Throws OSError.
    void save_seen() const;
    // The ids' file: SEEN_FILE_NAME beside the book (empty for a book that is never saved).
    std::filesystem::path seen_path() const;

    const std::filesystem::path& path() const { return path_; }

    const CopyEntry* find(std::int64_t master_ticket) const;
    // Adds or replaces the entry of its master ticket.
    void put(CopyEntry entry);
    // Every entry, by master ticket.
    const std::map<std::int64_t, CopyEntry>& entries() const { return entries_; }
    std::vector<CopyEntry> open_copies() const;

    bool seen(const std::string& msg_id) const;
    void remember(const std::string& msg_id);

    // The master session followed now (empty before the first) and the highest snapshot seq of
    // it taken into account (0: none yet).
    const std::string& master_session() const { return session_; }
    std::int64_t snapshot_seq() const { return snapshot_seq_; }
    // Whether `session` was followed before and has been replaced by a later one.
    bool session_retired(const std::string& session) const;
    // Follows `session` from now on: the one followed before is retired, the seq starts at 0.
    // Nothing changes when it is the session followed already.
    void follow_session(const std::string& session);
    void note_snapshot(std::int64_t seq) { snapshot_seq_ = seq; }

    // The book; `with_seen`: the message ids inside it as well (as books were written before
    // the ids had a file of their own, which load() still reads).
    Json to_json(bool with_seen = true) const;
    // Throws ValueError naming what is wrong.
    static CopyBook from_json(const Json& doc, std::filesystem::path path);

  private:
    void _prune();

    std::filesystem::path path_;
    std::map<std::int64_t, CopyEntry> entries_;
    std::deque<std::int64_t> finished_order_;  // finished tickets, oldest first
    std::deque<std::string> seen_order_;
    std::unordered_set<std::string> seen_;
    std::string session_;
    std::int64_t snapshot_seq_ = 0;
    std::deque<std::string> retired_sessions_;  // oldest first
};

}  // namespace kestrune::copier
