#pragma once
// The per-chat preferences of the tag chat, kept in "chat_prefs.json" of the profile folder
// (sealed there while the profile key is held). The daemon and the desktop client read and
// write the same file: this file format is the contract between the programs.
//
//   {
//     "version": 1,
//     "chats": {
//       "bob": {
//         "pinned": false, "archived": false, "muted": true, "cleared_seq": 0, "cleared_ts": 0,
//         "pinned_msg_id": "", "pinned_msg_body": "", "deleted": []
//       }
//     }
//   }
//
// Reading (the file and a front end's request alike): unknown members are ignored at every
// level; a listed member given twice, null, or of the wrong type (a fraction or an out-of-range
// number for an integer, a non-string in `deleted`) is an error; a peer key given twice keeps
// the later value. The file needs `version` (any u32). Writing: pretty, two-space indent,
// `version` 1 first, every chat with all eight members in the order above.
//
// The programs store the preferences; the clients interpret them. A file that does not read as
// preferences is never overwritten: the next change moves it aside under a dated name
// ("chat_prefs.json.unreadable-YYYYMMDD-HHMMSS") before the new file is written, and says so
// with a "tag" warning event. A locked profile (sealed, no key held) writes nothing.

#include "core/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::tag {

inline constexpr std::string_view kChatPrefsFileName = "chat_prefs.json";
inline constexpr std::string_view kNoConfigDirText = "no config directory for this platform";

struct ChatPref {
  bool pinned = false;
  bool archived = false;
  bool muted = false;
  std::int64_t cleared_seq = 0;
  std::int64_t cleared_ts = 0;
  std::string pinned_msg_id;
  std::string pinned_msg_body;
  std::vector<std::string> deleted;
  bool operator==(const ChatPref&) const = default;
};

// Peer key (the other party's tag, lowercase, no "@") -> preferences; ordered by key.
using ChatPrefMap = std::map<std::string, ChatPref>;

struct PrefsFile {
  std::uint32_t version = 1;
  ChatPrefMap chats;
};

// One ChatPref object under the reading rules.
core::JsonResult<ChatPref> read_chat_pref(const core::JsonNode& value);
// A `chats` object: every member read as a ChatPref, the later of a repeated key kept.
core::JsonResult<ChatPrefMap> read_chat_pref_map(const core::JsonNode& value);
// The optional `chats` member of an object (the file's, or a front end's request), read into `out`.
core::JsonField chats_field(ChatPrefMap& out);
// The whole text of a chat_prefs.json (strict JSON; `version` required).
core::JsonResult<PrefsFile> read_prefs_file(std::string_view text);

// One chat's eight members in the written order.
nlohmann::ordered_json chat_pref_json(const ChatPref& pref);
// The written form of the file: version 1 and `chats`.
std::string encode_prefs_file(const ChatPrefMap& chats);

// The key a chat given by a front end is stored under: the normalised tag when the key is a
// valid tag, else the key unchanged.
std::string chat_pref_key(std::string_view key);

// chat_prefs.json in the active profile folder; none when that folder cannot be had.
std::optional<std::filesystem::path> chat_prefs_path();

// The stored file as found, for the readers and the writers.
struct StoredPrefs {
  enum class State {
    Absent,      // no file (or no profile folder)
    Read,        // `chats` holds the file's chats
    Locked,      // sealed and no key held (or the key does not open it)
    Unreadable,  // a read error, or bytes that are not chat preferences (`problem` says why)
  };
  State state = State::Absent;
  ChatPrefMap chats;
  std::string problem;
};

// Blocking (file and keychain-free crypto work): reads `path` through the sealed-file reader.
StoredPrefs read_stored_prefs(const std::filesystem::path& path);

// The chats of the active profile's file; no chats whenever it cannot be read. Blocking.
ChatPrefMap chat_prefs_file();

// The outcome of one write.
struct PrefsMerge {
  std::expected<ChatPrefMap, std::string> chats;  // every chat now in the file, or the failure text
  std::optional<std::string> notice;              // an unreadable file was moved aside: what and where
};

// The read-modify-write of one change, blocking; the caller serialises its writers (the daemon
// holds its settings lock). `changed` keys are normalised with chat_pref_key; each named chat
// replaces its whole entry, the others stay. A file that does not read is moved aside first
// (the move's failure fails the merge, nothing written); a locked profile fails with the
// locked text, nothing written; no profile folder fails with kNoConfigDirText.
PrefsMerge merge_chat_prefs(const ChatPrefMap& changed);

// Writes `chats` as the whole file (a front end that holds every chat in memory), blocking,
// under the same rules as the merge: an unreadable file is moved aside first, a locked profile
// writes nothing.
PrefsMerge save_chat_prefs(const ChatPrefMap& chats);

}  // namespace nilvo::tag
