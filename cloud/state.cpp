/*
 * Keeps the resume entries of uploads and the speed test records in one JSON file of the profile
 * folder. A change to one entry loads the whole store, edits a map and writes everything back, so
 * ChangeLock has to span the read and the write. The functions named "unlocked" leave locking to
 * their callers, and the public ones take the lock once and then use these. Reading takes only the
 * process's mutex and yields an empty store when the file gives no usable content.
 */
#include "cloud/state.hpp"

#include "cloud/settings.hpp"
#include "core/file_lock.hpp"
#include "core/sealed.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

namespace nilvo::cloud {

namespace {

using core::JsonError;
using core::JsonNode;
using ReadResult = std::expected<void, JsonError>;

// One load-change-save cycle at a time within the process.
std::mutex& state_mutex() {
  // Created on first use, which the language makes thread-safe, so start-up order does not matter.
  static std::mutex m;
  return m;
}

// A change of the file: the process's mutex, then the advisory lock across programs (the
// command line and the daemon change the file at the same time).
struct ChangeLock {
  // Declared first, so it is taken before the file lock and released after it. The mutex is not
  // recursive: code holding a ChangeLock must call load_unlocked, never load_cloud_state or
  // stored_speedtest.
  std::lock_guard<std::mutex> in_process{state_mutex()};
  core::FileLock across;
  ChangeLock() {
    // The lock is a file of its own beside the state, "cloud_uploads.json.lock". Without a profile
    // folder there is no path, and only the mutex is held; saving then fails as well.
    if (auto path = cloud_state_path()) across = core::FileLock(path->string() + ".lock");
  }
};

// JSON has no number for infinity or NaN.
std::string float_text(double v) { return std::isfinite(v) ? core::json_float(v) : "null"; }

// One entry that does not fit makes read_map fail, and with it the parse of the whole file.
ReadResult read_entry(const JsonNode& v, ResumeEntry& e) {
  return core::read_struct(v, {"ResumeEntry"},
                           {core::required_field("upload_id", e.upload_id), core::required_field("size", e.size),
                            core::required_field("mtime", e.mtime), core::required_field("part_size", e.part_size),
                            core::required_field("part_count", e.part_count)});
}

// A record may lack `protocol`, `quic_up_bps` or `at`. A new field added as required would make
// files written before it unreadable.
ReadResult read_record(const JsonNode& v, SpeedtestRecord& r) {
  return core::read_struct(
      v, {"SpeedtestRecord"},
      {core::required_field("mb", r.mb), core::required_field("parallel", r.parallel),
       core::required_field("single_up_bps", r.single_up_bps), core::required_field("parallel_up_bps", r.parallel_up_bps),
       core::required_field("single_down_bps", r.single_down_bps),
       core::required_field("parallel_down_bps", r.parallel_down_bps), core::optional_field("protocol", r.protocol),
       core::optional_field("quic_up_bps", r.quic_up_bps), core::default_field("at", r.at)});
}

// A map of records: later keys replace earlier ones.
template <class T>
ReadResult read_map(const JsonNode& v, std::map<std::string, T>& out, ReadResult (*read)(const JsonNode&, T&)) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "a map"));
  for (const auto& m : v.members) {
    T item;
    auto r = read(m.value, item);
    // Stops at the first bad record with `out` partly filled; parse_cloud_state then drops the
    // whole store, so no partial map gets out.
    if (!r) return r;
    out[m.key] = std::move(item);
  }
  return {};
}

std::int64_t now_secs() { return static_cast<std::int64_t>(runtime::unix_now()); }

// A missing path, a failed read, an absent file and malformed text all come back as an empty
// store, so callers have no error to handle.
ResumeStore load_unlocked() {
  auto path = cloud_state_path();
  if (!path) return {};
  auto bytes = core::read_sealed_file(*path);
  if (!bytes || !*bytes) return {};
  return parse_cloud_state(**bytes).value_or(ResumeStore{});
}

// False when there is no profile folder or the write fails. Callers must hold a ChangeLock.
bool save_unlocked(const ResumeStore& store) {
  auto path = cloud_state_path();
  if (!path) return false;
  return core::write_profile_file(*path, serialize_cloud_state(store)).has_value();
}

}  // namespace

// Written by hand in a fixed layout, with keys in the maps' sorted order, so equal stores give
// equal text. The names must match those in read_entry and read_record: a field changed here has
// to change there too.
std::string serialize_cloud_state(const ResumeStore& store) {
  std::string out = "{\n  \"uploads\": ";
  if (store.uploads.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [key, e] : store.uploads) {
      // The comma goes in front of every entry but the first, so none trails after the last one,
      // which JSON forbids.
      out += first ? "\n" : ",\n";
      first = false;
      out += "    " + core::json_quote(key) + ": {\n";
      out += "      \"upload_id\": " + core::json_quote(e.upload_id) + ",\n";
      out += "      \"size\": " + std::to_string(e.size) + ",\n";
      out += "      \"mtime\": " + std::to_string(e.mtime) + ",\n";
      out += "      \"part_size\": " + std::to_string(e.part_size) + ",\n";
      out += "      \"part_count\": " + std::to_string(e.part_count) + "\n    }";
    }
    out += "\n  }";
  }
  out += ",\n  \"speedtests\": ";
  if (store.speedtests.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [key, r] : store.speedtests) {
      out += first ? "\n" : ",\n";
      first = false;
      out += "    " + core::json_quote(key) + ": {\n";
      out += "      \"mb\": " + std::to_string(r.mb) + ",\n";
      out += "      \"parallel\": " + std::to_string(r.parallel) + ",\n";
      out += "      \"single_up_bps\": " + float_text(r.single_up_bps) + ",\n";
      out += "      \"parallel_up_bps\": " + float_text(r.parallel_up_bps) + ",\n";
      out += "      \"single_down_bps\": " + float_text(r.single_down_bps) + ",\n";
      out += "      \"parallel_down_bps\": " + float_text(r.parallel_down_bps) + ",\n";
      // An unset value is written as null, not left out, so every record has the same fields.
      out += "      \"protocol\": " + (r.protocol ? core::json_quote(*r.protocol) : std::string("null")) + ",\n";
      out += "      \"quic_up_bps\": " + (r.quic_up_bps ? float_text(*r.quic_up_bps) : std::string("null")) + ",\n";
      out += "      \"at\": " + std::to_string(r.at) + "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

std::optional<ResumeStore> parse_cloud_state(std::string_view text) {
  // Blank text and a bare `null` count as an empty store; nullopt is kept for text that is
  // malformed or has the wrong shape.
  if (core::trim_ascii(text).empty()) return ResumeStore{};
  auto node = core::parse_json_strict(text);
  if (!node) return std::nullopt;
  if (node->is_null()) return ResumeStore{};
  ResumeStore store;
  auto r = core::read_struct(
      *node, {"ResumeStore"},
      {core::custom_field("uploads", false, [&](const JsonNode& v) { return read_map(v, store.uploads, read_entry); }),
       core::custom_field("speedtests", false,
                          [&](const JsonNode& v) { return read_map(v, store.speedtests, read_record); })});
  if (!r) return std::nullopt;
  return store;
}

std::optional<std::filesystem::path> cloud_state_path() {
  auto dir = core::profile_dir();
  if (!dir) return std::nullopt;
  return *dir / "cloud_uploads.json";
}

ResumeStore load_cloud_state() {
  std::lock_guard lock(state_mutex());
  return load_unlocked();
}

// Writes the store as given, without merging: entries saved since the caller loaded it are
// replaced. For a single entry, the functions below reload under the lock.
void save_cloud_state(const ResumeStore& store) {
  ChangeLock lock;
  save_unlocked(store);
}

void save_resume_entry(const std::string& key, const ResumeEntry& entry) {
  ChangeLock lock;
  // Read under the lock, so entries another program has just saved are carried over into the new
  // file.
  auto store = load_unlocked();
  store.uploads[key] = entry;
  save_unlocked(store);
}

void forget_resume_entry(const std::string& key) {
  ChangeLock lock;
  auto store = load_unlocked();
  // The file is rewritten only when the key was there.
  if (store.uploads.erase(key) > 0) save_unlocked(store);
}

// Returns a copy, since the loaded store ends with this call.
std::optional<SpeedtestRecord> stored_speedtest(const std::string& key) {
  auto store = load_cloud_state();
  auto it = store.speedtests.find(key);
  if (it == store.speedtests.end()) return std::nullopt;
  return it->second;
}

bool update_cloud_state(const std::string& key, SpeedtestRecord record) {
  ChangeLock lock;
  auto store = load_unlocked();
  // Set here whatever the caller passed, so the time is that of storing. The caller's own record
  // does not change, because the parameter is a copy.
  record.at = now_secs();
  // One record per key: a new run replaces the server's previous one.
  store.speedtests[key] = std::move(record);
  return save_unlocked(store);
}

void forget_speedtest(const std::string& key) {
  ChangeLock lock;
  auto store = load_unlocked();
  if (store.speedtests.erase(key) > 0) save_unlocked(store);
}

std::optional<SpeedtestRecord> tuning_speedtest(const std::string& key) {
  // Checked before the file is read. The switch affects only this lookup; stored_speedtest still
  // returns the record when tuning is off.
  if (!speedtest_tuning_enabled()) return std::nullopt;
  return stored_speedtest(key);
}

}  // namespace nilvo::cloud
