// The user's settings record `AppSettings` and the settings store shared by nilvo, nilvod
// and nilvo_gui (none of them needs the storage clients for it).
//
// Every field is optional: absent means "not chosen" and each consumer applies its own
// fallback. The record is stored as `gui_settings.json` in the profile folder (sealed while
// the profile key is held), with machine-wide defaults in a plain `defaults.json`.
//
// The store keeps no state: every call reads or writes the file anew, on the caller's thread. A
// change of the file (update_settings, or lock_settings around a load and a write) holds the
// settings lock, so that programs changing it at the same time do not undo each other.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_lock.hpp"
#include "core/profile_key.hpp"
#include "core/security_profile.hpp"
#include "core/strict_json.hpp"

namespace nilvo::settings {

// The field list in declaration order: (type, name). The order is part of the file format.
#define NILVO_APP_SETTINGS_FIELDS(X)             \
  X(std::uint32_t, settings_rev)                 \
  X(std::string, language)                       \
  X(std::string, signal)                         \
  X(std::string, transport)                      \
  X(std::string, cipher)                         \
  X(bool, relay)                                 \
  X(bool, no_fallback)                           \
  X(bool, allow_fanout)                          \
  X(std::string, web_seed_s3)                    \
  X(bool, force_turn)                            \
  X(bool, multiconnect)                          \
  X(std::vector<std::string>, selected_ifaces)   \
  X(double, bandwidth_mbps)                      \
  X(std::string, compress_codec)                 \
  X(std::string, compress_level)                 \
  X(bool, dark_mode)                             \
  X(std::string, theme)                          \
  X(std::string, speed_units)                    \
  X(std::string, storage_units)                  \
  X(bool, resume_on_start)                       \
  X(bool, show_start_page)                       \
  X(bool, auto_update)                           \
  X(bool, tag_enabled)                           \
  X(bool, gen_words)                             \
  X(bool, share_usage)                           \
  X(bool, share_diagnostics)                     \
  X(bool, diagnostics_enabled)                   \
  X(std::string, security_profile)               \
  X(bool, enforce_verification)                  \
  X(std::string, out_dir)                        \
  X(std::string, cloud_dest_dir)                 \
  X(bool, cloud_quic)                            \
  X(std::string, cloud_http_mode)                \
  X(std::string, s3_dest_dir)                    \
  X(std::uint64_t, s3_parallelism)               \
  X(bool, s3_multipath)                          \
  X(std::vector<std::string>, s3_ifaces)         \
  X(std::string, speedtest_server)               \
  X(std::string, speedtest_transport)            \
  X(std::uint64_t, speedtest_streams)            \
  X(std::uint64_t, speedtest_secs)               \
  X(bool, speedtest_multiconnect)                \
  X(nlohmann::json, hw_bench)

struct AppSettings {
#define NILVO_SETTINGS_MEMBER(type, name) std::optional<type> name;
  NILVO_APP_SETTINGS_FIELDS(NILVO_SETTINGS_MEMBER)
#undef NILVO_SETTINGS_MEMBER

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

inline constexpr std::size_t kAppSettingsFieldCount = 43;
inline constexpr std::uint32_t kCurrentSettingsRev = 1;
// The service's signalling endpoint, and the one it replaced (upgraded by migrate_settings).
inline constexpr std::string_view kDefaultSignalUrl = "wss://hub.nilvo.app/ws";
inline constexpr std::string_view kFormerSignalUrl = "wss://signal.nilvo.app/ws";
inline constexpr std::string_view kSettingsFileName = "gui_settings.json";
inline constexpr std::string_view kMachineDefaultsFileName = "defaults.json";

// --- record format ----------------------------------------------------------------------------
// Compact JSON (API layout): present fields in declaration order, no white space.
std::string settings_to_json(const AppSettings& settings);
// Indented JSON (file layout): two spaces per level, "key": value, no final line feed;
// an all-absent record is "{}".
std::string settings_to_pretty_json(const AppSettings& settings);
// Strict reader: object form (unknown keys skipped, a repeated known key refused, null =
// absent) or positional array form (at most 43 elements). All or nothing.
// error().text() is the message with " at line L column C".
std::expected<AppSettings, core::JsonError> read_settings_file(std::string_view bytes);
// Reads a record from an already parsed value (same rules; used by the settings API).
std::expected<AppSettings, core::JsonError> settings_from_node(const core::JsonNode& node);

// The level named by `security_profile` (core/security_profile.hpp): exact, case-sensitive
// "simple", "standard", "paranoid"; anything else nothing.
using core::SecurityProfile;
using core::parse_security_profile;

// --- the store --------------------------------------------------------------------------------
// Error: the locked error, or a text (ProfileError::Other).
using SettingsError = core::ProfileError;

// nullopt = the profile has no settings file. A file the reader rejects loads as the empty
// record. The result has passed migrate_settings.
std::expected<std::optional<AppSettings>, SettingsError> load_settings();
// The user's record; without a file, the machine defaults (ProgramData\nilvo, then
// NILVO_MACHINE_DEFAULTS_DIR or /etc/nilvo, then the program folder when it lies in a
// Program Files folder), else the empty record at revision 1. On an error of load_settings
// the empty record without a revision. With an account active, the machine's own settings
// (machine_settings.hpp) fill what the record lacks; over the machine defaults they win. Never
// fails.
AppSettings load_settings_with_defaults();
// `dir`/defaults.json read as plain JSON; nothing when missing, unreadable or rejected.
// Not migrated.
std::optional<AppSettings> read_machine_defaults(const std::filesystem::path& dir);
// Steps of the Program Files test for a given program folder: the defaults of that folder
// when it lies below one of ProgramFiles, ProgramFiles(x86), ProgramW6432 (not migrated).
std::optional<AppSettings> program_folder_defaults(const std::filesystem::path& program_folder);
// Upgrades the former signalling URL, drops a pre-revision "auto" cloud_http_mode and
// raises settings_rev to at least 1. In memory only.
void migrate_settings(AppSettings& settings);
// "/" -> "\", trailing "\" removed, ASCII letters lower-cased.
std::string windows_path(std::string_view text);
// Writes the record (indented) through the profile-file writer; on a real write with a
// non-empty `signal`, records it in the profile metadata. Failures are silent.
void save_settings(const AppSettings& settings);
// The same, telling why the record was not written: the profile folder's error, or "write
// <path>: <error>" (a locked profile refuses to replace its sealed file). With an account active,
// a written record's machine settings are kept in the signed-out profile's file too.
std::expected<void, std::string> write_settings(const AppSettings& settings);
// The record's `storage_units` made the process's unit rule (core::storage_units_mode), which
// every size text follows: the programs at start for the record they loaded, and where a record is
// applied (the window's mirror, the daemon's settings route). write_settings leaves the rule
// alone: a save that finishes after the user picked other units would set the older pick back.
void publish_storage_units(const AppSettings& settings);
// USERPROFILE (or, when unset, HOME) joined with "Downloads", created when missing;
// empty text when no home folder is known.
std::string default_download_dir();

// --- changing the record -------------------------------------------------------------------------
// A read-modify-write of the settings file holds an advisory lock across processes: an exclusive
// flock(2) on "gui_settings.json.lock" beside the file, taken before the record is read and given
// back after it is written, so that programs changing keys at the same time (`nilvo config set`
// beside a running daemon) each keep their change. The lock file stays in place (removing it
// would let a later writer lock a new file while an earlier one still holds the old). Taking the
// lock waits for its holder; it is not re-entrant: a second lock_settings() on a thread that
// holds one waits forever. Without a profile folder, or when the lock file cannot be opened,
// nothing is held and the store works unlocked (a write would then fail for the same reason).
inline constexpr std::string_view kSettingsLockFileName = "gui_settings.json.lock";

// The lock is the house's one advisory file lock (core::FileLock); `held()` tells whether it is.
using SettingsLock = core::FileLock;

// Blocks until the lock is held: call it off the runtime's threads.
SettingsLock lock_settings();

// Under the lock: load_settings_with_defaults, `change` on the record, write_settings. An error
// of `change` writes nothing and is the result; otherwise the result of write_settings.
using SettingsChange = std::function<std::expected<void, std::string>(AppSettings&)>;
std::expected<void, std::string> update_settings(const SettingsChange& change);

// A partial change of a record, as a front end's settings form sends it: the members of `patch`
// that are not null laid over `base` written as JSON, the result read as a record (members that
// name no field dropped, fields without a member absent). The new record, or the refusal: "the
// settings patch must be a JSON object", or "settings: " and the reader's text (a member of the
// wrong kind fails the whole patch). Reads and writes nothing.
std::expected<AppSettings, std::string> read_app_settings(const AppSettings& base, const core::JsonNode& patch);

// The fields whose value differs between `before` and `after` laid over `target` (each other field
// keeps target's value, an absent one included): a program holding a copy of the record writes
// back only what it changed, so a key another program set meanwhile survives.
void apply_changed_fields(AppSettings& target, const AppSettings& before, const AppSettings& after);

// --- environment ---------------------------------------------------------------------------------
// The store's environment variables, read here and nowhere else, each at every call:
//
//   variable                    meaning                                       default
//   ProgramData                 machine data folder (its "nilvo" subfolder)   none
//   NILVO_MACHINE_DEFAULTS_DIR  machine-wide defaults folder (as set, not      /etc/nilvo
//                               empty)
//   ProgramFiles, ProgramFiles(x86), ProgramW6432                             none
//                               program folders of the Program Files test
//   USERPROFILE, else HOME      the home folder of default_download_dir (as   none
//                               set; an empty USERPROFILE counts as no home)

std::optional<std::string> program_data_setting();
std::filesystem::path machine_defaults_dir_setting();
// The values of ProgramFiles, ProgramFiles(x86), ProgramW6432 that are set, in that order.
std::vector<std::string> program_files_settings();
std::optional<std::filesystem::path> home_setting();

}  // namespace nilvo::settings
