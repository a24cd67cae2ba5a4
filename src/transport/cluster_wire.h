// What hubs joined into one cluster say to each other, without any connection: the subject
// names, the check of a master's message that arrived from another hub, and the announcement
// by which each hub tells the others which masters it holds.
//
// Subjects:
//   {prefix}.master.{token}  every trading event and SNAPSHOT of one master, the frame's bytes
//                            exactly as its hub relays them;
//   {prefix}.hubs            announcements (JSON text, not framed).
// {prefix} is "kestrune.{cluster name}". A master id may hold any text, so it goes into its
// token escaped: letters, digits, '-' and '_' stay, every other byte becomes "%XX".
//
// Pure functions; thread-safe.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// A cluster name is 1 to 64 letters, digits, '-' or '_' (it is one subject token).
bool valid_cluster_name(std::string_view name);

std::string cluster_prefix(std::string_view cluster_name);
std::string master_subject_token(std::string_view master_id);
// The master id of a token made by master_subject_token; nothing for a malformed token.
std::optional<std::string> master_id_of_token(std::string_view token);

// The message that one frame from another hub carries: exactly one whole frame (header and
// payload, nothing after it), a JSON object, and a trading event or a SNAPSHOT. Throws
// ValueError with the reason otherwise.
Json decode_cluster_frame(std::string_view bytes);

// One master as another hub announces it: its id and what MASTERS_LIST_RESPONSE shows of it.
struct RemoteMaster {
    std::string master_id;
    Json login;
    Json server;
    std::string addr;
};

// A hub's announcement: who it is, the masters it holds now (all of them, in registry order),
// and whether it asks the others to announce themselves at once (a hub that has just joined).
struct HubAnnouncement {
    std::string hub_id;
    std::vector<RemoteMaster> masters;
    bool ask = false;
};

std::string encode_announcement(const HubAnnouncement& a);
// Throws ValueError for text that is not an announcement (bounded: at most
// MAX_ANNOUNCED_MASTERS masters, ids and addresses of at most 256 bytes).
HubAnnouncement decode_announcement(std::string_view bytes);

inline constexpr std::size_t MAX_ANNOUNCED_MASTERS = 10000;

}  // namespace kestrune
