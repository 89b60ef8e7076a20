/*
 * Loads and stores one JSON file of per-chat preferences in the profile folder. On the way in,
 * text passes from the sealed-file reader through the strict struct readers into a ChatPrefMap; on
 * the way out, the map is encoded in a fixed order and handed to the profile writer. Merge and
 * save share replace_prefs and differ only in the function they pass to it. No lock is taken here,
 * so two overlapping merges could read the same old file and the later write would drop the
 * earlier change.
 */
#include "tag/chat_prefs.hpp"

#include "core/placement.hpp"
#include "core/sealed.hpp"
#include "core/tag.hpp"
#include "core/userdirs.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include <fcntl.h>

namespace nilvo::tag {

namespace fs = std::filesystem;
using core::JsonError;
using core::JsonNode;
using core::JsonResult;

namespace {

const core::JsonStructSpec kChatPrefSpec{.name = "ChatPref"};
const core::JsonStructSpec kPrefsFileSpec{.name = "PrefsFile"};

void warn(std::string line) { runtime::emit("tag", runtime::EventLevel::warning, std::move(line)); }

// "<name>.unreadable-YYYYMMDD-HHMMSS" (UTC), with "-2", "-3", ... when that name is taken.
std::expected<fs::path, std::string> move_aside(const fs::path& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(runtime::wall_now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const std::string stem = path.filename().string() + fmt::format(".unreadable-{:%Y%m%d-%H%M%S}", utc);
  // The first try is the bare stem and the second is stem-2, so no "-1" is ever made; after "-999"
  // the function gives up.
  for (int n = 1; n < 1000; ++n) {
    const fs::path target = path.parent_path() / (n == 1 ? stem : stem + "-" + std::to_string(n));
    // Returns 0 or an errno value. A taken name shows up as EEXIST from the move itself, so no
    // separate existence check is needed beforehand.
    const int failed = core::move_no_replace_at(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str());
    if (failed == 0) return target;
    if (failed != EEXIST) return std::unexpected("move " + path.string() + ": " + std::strerror(failed));
  }
  return std::unexpected("move " + path.string() + ": every dated name is taken");
}

// The one write path of the merge and the save: the stored file read, a locked profile
// refused, an unreadable file moved aside, then `next` of what was read written whole.
PrefsMerge replace_prefs(const std::function<ChatPrefMap(ChatPrefMap stored)>& next) {
  PrefsMerge out;
  auto path = chat_prefs_path();
  if (!path) {
    out.chats = std::unexpected(std::string(kNoConfigDirText));
    return out;
  }
  StoredPrefs stored = read_stored_prefs(*path);
  if (stored.state == StoredPrefs::State::Locked) {
    out.chats = std::unexpected(std::string(core::kProfileLockedText));
    return out;
  }
  if (stored.state == StoredPrefs::State::Unreadable) {
    auto moved = move_aside(*path);
    // Returning here leaves the old file in place; going on would write over its only copy.
    if (!moved) {
      warn("[tag] chat prefs: " + path->string() + " could not be read (" + stored.problem +
           ") and could not be moved aside (" + moved.error() + "); nothing written");
      out.chats = std::unexpected("chat preferences could not be read (" + stored.problem +
                                  ") and the file could not be moved aside: " + moved.error());
      return out;
    }
    warn("[tag] chat prefs: " + path->string() + " could not be read (" + stored.problem + "); moved aside to " +
         moved->string());
    // Set before the write, so a result can carry both this notice and a failure in `chats` when
    // the move worked but the write did not.
    out.notice = "chat preferences could not be read (" + stored.problem + "); the old file was kept as " +
                 moved->filename().string();
  }
  // After an absent or moved-aside file the stored map is empty, so a merge of one chat then
  // writes a file with just that chat.
  ChatPrefMap chats = next(std::move(stored.chats));
  if (auto written = core::write_profile_file(*path, encode_prefs_file(chats)); !written) {
    out.chats = std::unexpected(written.error().display());
    return out;
  }
  out.chats = std::move(chats);
  return out;
}

}  // namespace

JsonResult<ChatPref> read_chat_pref(const JsonNode& value) {
  ChatPref p;
  // Each field is bound to a member of `p` and filled in place. A new member must be added here
  // and in chat_pref_json: one unknown here is skipped on reading and lost at the next write.
  auto read = core::read_struct(value, kChatPrefSpec,
                                {core::default_field("pinned", p.pinned), core::default_field("archived", p.archived),
                                 core::default_field("muted", p.muted), core::default_field("cleared_seq", p.cleared_seq),
                                 core::default_field("cleared_ts", p.cleared_ts),
                                 core::default_field("pinned_msg_id", p.pinned_msg_id),
                                 core::default_field("pinned_msg_body", p.pinned_msg_body),
                                 core::default_field("deleted", p.deleted)});
  if (!read) return std::unexpected(std::move(read.error()));
  return p;
}

JsonResult<ChatPrefMap> read_chat_pref_map(const JsonNode& value) {
  if (!value.is_object()) return std::unexpected(core::json_invalid_type(value, "a map"));
  ChatPrefMap chats;
  for (const auto& member : value.members) {
    auto pref = read_chat_pref(member.value);
    if (!pref) {
      JsonError e = std::move(pref.error());
      // The key goes in front of the path the inner reader built, so an error inside chat "bob"
      // names "bob" first. One bad chat fails the whole map.
      e.path.insert(e.path.begin(), member.key);
      return std::unexpected(std::move(e));
    }
    chats[member.key] = std::move(*pref);  // a repeated key: the later value stands
  }
  return chats;
}

core::JsonField chats_field(ChatPrefMap& out) {
  // The field keeps a reference to `out`, which must outlive it. `out` is assigned only after the
  // whole map has read well, so a failure leaves it as it was.
  return core::custom_field("chats", false, [&out](const JsonNode& v) -> std::expected<void, JsonError> {
    auto read = read_chat_pref_map(v);
    if (!read) return std::unexpected(std::move(read.error()));
    out = std::move(*read);
    return {};
  });
}

JsonResult<PrefsFile> read_prefs_file(std::string_view text) {
  PrefsFile file;
  auto read = core::read_struct_text(text, kPrefsFileSpec,
                                     {core::required_field("version", file.version), chats_field(file.chats)});
  if (!read) return std::unexpected(std::move(read.error()));
  return file;
}

nlohmann::ordered_json chat_pref_json(const ChatPref& p) {
  // ordered_json keeps insertion order, so these assignments fix the order in the file; plain
  // nlohmann::json would sort the names and put "archived" first.
  nlohmann::ordered_json o;
  o["pinned"] = p.pinned;
  o["archived"] = p.archived;
  o["muted"] = p.muted;
  o["cleared_seq"] = p.cleared_seq;
  o["cleared_ts"] = p.cleared_ts;
  o["pinned_msg_id"] = p.pinned_msg_id;
  o["pinned_msg_body"] = p.pinned_msg_body;
  o["deleted"] = p.deleted;
  return o;
}

std::string encode_prefs_file(const ChatPrefMap& chats) {
  nlohmann::ordered_json file;
  file["version"] = 1;
  // Created up front so that an empty map still writes an empty "chats" object; the loop alone
  // would never add the member.
  file["chats"] = nlohmann::ordered_json::object();
  for (const auto& [key, pref] : chats) file["chats"][key] = chat_pref_json(pref);
  return core::json_pretty(file);
}

std::string chat_pref_key(std::string_view key) {
  auto tag = core::validate_tag(key);
  return tag ? std::move(*tag) : std::string(key);
}

std::optional<fs::path> chat_prefs_path() {
  auto dir = core::profile_dir();
  if (!dir) return std::nullopt;
  return *dir / kChatPrefsFileName;
}

StoredPrefs read_stored_prefs(const fs::path& path) {
  StoredPrefs stored;
  auto bytes = core::read_sealed_file(path);
  if (!bytes) {
    // The distinction decides the file's fate: replace_prefs moves an Unreadable file aside but
    // leaves a Locked one untouched.
    stored.state = bytes.error().is_locked() ? StoredPrefs::State::Locked : StoredPrefs::State::Unreadable;
    stored.problem = bytes.error().display();
    return stored;
  }
  // The outer check was for a failed read; an empty inner value means there is no file, and the
  // state stays Absent.
  if (!*bytes) return stored;
  auto file = read_prefs_file(**bytes);
  if (!file) {
    stored.state = StoredPrefs::State::Unreadable;
    stored.problem = file.error().text_with_path();
    return stored;
  }
  stored.state = StoredPrefs::State::Read;
  stored.chats = std::move(file->chats);
  return stored;
}

ChatPrefMap chat_prefs_file() {
  auto path = chat_prefs_path();
  if (!path) return {};
  StoredPrefs stored = read_stored_prefs(*path);
  // Absent, Locked and Unreadable all come back as an empty map; a caller that must tell them
  // apart needs read_stored_prefs.
  return stored.state == StoredPrefs::State::Read ? std::move(stored.chats) : ChatPrefMap{};
}

PrefsMerge merge_chat_prefs(const ChatPrefMap& changed) {
  return replace_prefs([&changed](ChatPrefMap merged) {
    // Only the changed keys are normalised; stored keys stay as read. If two changed keys
    // normalise to the same one, the later in map order wins. An entry with `cleared_seq` left at
    // 0 replaces a stored 42 with 0.
    for (const auto& [key, pref] : changed) merged[chat_pref_key(key)] = pref;
    return merged;
  });
}

PrefsMerge save_chat_prefs(const ChatPrefMap& chats) {
  // The stored chats are dropped, yet the file is still read first so that the locked and
  // unreadable checks apply. Keys are written as given, without chat_pref_key.
  return replace_prefs([&chats](ChatPrefMap) { return chats; });
}

}  // namespace nilvo::tag
