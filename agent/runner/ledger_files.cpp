/*
 * Holds ledger rows in a capped memory buffer until a profile folder can take them, then writes
 * them out as segment files and prunes the old ones. ledger_buffer_row fills the buffer,
 * ledger_append moves it to disk and applies the retention, and ledger_load adds up what is
 * stored. A segment's age is read from its file name, not from the file system's timestamps. The
 * buffer, the salt and the row counts are process-wide, each under its own mutex, and no function
 * here holds two of those at once.
 */
#include "agent/runner/ledger_files.hpp"

#include "agent/session/diagnostics_log.hpp"
#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/strict_json.hpp"
#include "core/userdirs.hpp"
#include "runtime/clock.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

namespace nilvo::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSaltFile = "salt.nvp";

struct SaltCache {
  std::mutex mutex;
  std::optional<std::pair<std::string, std::uint64_t>> salt;  // text, since
};
SaltCache& ledger_salt_cache() {
  static SaltCache c;
  return c;
}

struct RowBuffer {
  std::mutex mutex;
  // Oldest at the front, so trimming from the front drops the oldest rows.
  std::deque<LedgerRow> rows;
};
RowBuffer& pending_ledger_rows() {
  static RowBuffer b;
  return b;
}

// The row count of one segment, kept so that ledger_load need not unseal and parse the file again
// while its size stays the same.
struct CountEntry {
  std::uint64_t size = 0;
  std::uint64_t time = 0;
  std::uint64_t rows = 0;
};
struct CountCache {
  std::mutex mutex;
  std::map<fs::path, CountEntry> entries;
};
CountCache& row_count_cache() {
  static CountCache c;
  return c;
}

// Stops at the largest value instead of wrapping, so an absurd total of sizes still reads as over
// the budget.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A `since` ahead of the clock is not fresh, and testing that first keeps the subtraction from
// wrapping. An age of exactly kLedgerSaltLifetime still counts as fresh.
bool salt_fresh(std::uint64_t since, std::uint64_t now) {
  return since <= now && now - since <= kLedgerSaltLifetime;
}

// The length test must come before the copy, which writes into a fixed array of 32 bytes.
std::optional<std::array<std::uint8_t, 32>> decode_salt(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// {"salt": text, "since": u64}: both required once, other names ignored.
std::optional<std::pair<std::string, std::uint64_t>> parse_salt_record(std::string_view text) {
  auto doc = core::parse_json_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::optional<std::string> salt;
  std::optional<std::uint64_t> since;
  for (const auto& m : doc->members) {
    if (m.key == "salt") {
      auto s = core::json_string(m.value);
      if (salt || !s) return std::nullopt;
      salt = *s;
    } else if (m.key == "since") {
      auto v = core::json_u64(m.value);
      if (since || !v) return std::nullopt;
      since = *v;
    }
  }
  if (!salt || !since) return std::nullopt;
  return std::pair{*salt, *since};
}

}  // namespace

std::uint64_t ledger_now() { return runtime::unix_now(); }

// The folder for writing: it needs an active account and a held profile key, and is created when
// missing. None means that rows stay in the buffer and a new salt lives in memory only.
std::optional<fs::path> ledger_dir() {
  if (!core::active_account() || !core::held_profile_key()) return std::nullopt;
  auto profile = core::profile_dir();
  if (!profile) return std::nullopt;
  fs::path dir = *profile / "diagnostics";
  if (!core::ensure_private_dir(dir)) return std::nullopt;
  return dir;
}

// The folder for listing and clearing: unlike ledger_dir it asks for no profile key and never
// creates anything, so segments can be counted by size, or deleted, without the key.
std::optional<fs::path> diagnostics_dir() {
  if (!core::active_account()) return std::nullopt;
  auto profile = core::profile_dir();
  if (!profile) return std::nullopt;
  fs::path dir = *profile / "diagnostics";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// Looks in memory first, then in the salt file, and makes a new salt when neither holds a fresh
// one that decodes to 32 bytes. The lock is held throughout, so concurrent callers cannot each
// make a different salt.
std::array<std::uint8_t, 32> ledger_salt() {
  auto& cache = ledger_salt_cache();
  std::lock_guard lock(cache.mutex);
  const std::uint64_t now = ledger_now();
  if (cache.salt && salt_fresh(cache.salt->second, now)) {
    if (auto s = decode_salt(cache.salt->first)) return *s;
  }
  auto dir = ledger_dir();
  if (dir) {
    auto stored = core::read_sealed_file(*dir / kSaltFile);
    if (stored && *stored) {
      if (auto rec = parse_salt_record(**stored); rec && salt_fresh(rec->second, now)) {
        if (auto s = decode_salt(rec->first)) {
          cache.salt = *rec;
          return *s;
        }
      }
    }
  }
  std::array<std::uint8_t, 32> fresh{};
  core::random_bytes(std::span<std::uint8_t>(fresh));
  std::string text = core::base64_encode(core::ByteView(fresh.data(), fresh.size()));
  // A failed write is ignored: the new salt still serves this process from the cache until it ages
  // out.
  if (dir) {
    nlohmann::ordered_json rec;
    rec["salt"] = text;
    rec["since"] = now;
    (void)core::write_profile_file(*dir / kSaltFile, rec.dump());
  }
  cache.salt = std::pair{std::move(text), now};
  return fresh;
}

void ledger_buffer_row(LedgerRow row) {
  auto& b = pending_ledger_rows();
  std::lock_guard lock(b.mutex);
  // The writer checked the switch before it built the row; switched off since, it has emptied
  // the buffer under this lock (after storing the switch), so the row is not kept.
  if (!diagnostics_enabled()) return;
  while (b.rows.size() >= kLedgerBufferCap) b.rows.pop_front();
  b.rows.push_back(std::move(row));
}

std::size_t ledger_buffered_count() {
  auto& b = pending_ledger_rows();
  std::lock_guard lock(b.mutex);
  return b.rows.size();
}

void ledger_clear_buffer() {
  auto& b = pending_ledger_rows();
  std::lock_guard lock(b.mutex);
  b.rows.clear();
}

// Without a folder to write to it returns before touching the buffer, so the rows wait for a later
// call.
void ledger_append() {
  auto dir = ledger_dir();
  if (!dir) return;
  std::vector<LedgerRow> taken;
  {
    // The rows are moved out under the lock and written after it is released, so ledger_buffer_row
    // never waits for the disk.
    auto& b = pending_ledger_rows();
    std::lock_guard lock(b.mutex);
    taken.assign(std::make_move_iterator(b.rows.begin()), std::make_move_iterator(b.rows.end()));
    b.rows.clear();
  }
  if (taken.empty()) return;
  const std::string body = ledger_file_body(taken);
  const std::uint64_t now = ledger_now();
  fs::path path = *dir / ("ledger-" + std::to_string(now) + ".nvp");
  std::error_code ec;
  // Two appends in the same second would share a name; the second one gets a suffix, as in
  // "ledger-1700-1.nvp". symlink_status does not follow links, so a dangling link also counts as a
  // taken name.
  for (std::uint64_t n = 1; fs::exists(fs::symlink_status(path, ec)); ++n) {
    path = *dir / ("ledger-" + std::to_string(now) + "-" + std::to_string(n) + ".nvp");
  }
  if (!core::write_profile_file(path, body)) {
    auto& b = pending_ledger_rows();
    std::lock_guard lock(b.mutex);
    if (!diagnostics_enabled()) return;  // switched off during the write: the rows go
    // The rows go back in front of those buffered during the write, which keeps the order; if that
    // exceeds the cap, the oldest are dropped.
    b.rows.insert(b.rows.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    while (b.rows.size() > kLedgerBufferCap) b.rows.pop_front();
    return;
  }
  ledger_apply_retention(*dir, now);
}

// Reads the time out of a segment's name and also decides what counts as a segment for listing,
// retention and clearing. "ledger-1700-2.nvp" gives 1700: the part from the next '-' on is cut off
// unread. "ledger-.nvp" and "ledger-17x.nvp" give none.
std::optional<std::uint64_t> segment_time(std::string_view name) {
  constexpr std::string_view kPrefix = "ledger-";
  constexpr std::string_view kSuffix = ".nvp";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  mid = mid.substr(0, mid.find('-'));
  if (mid.starts_with('+')) mid.remove_prefix(1);
  if (mid.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : mid) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so a number too large for 64 bits is refused rather than wrapped
    // into a false time.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<LedgerFileEntry> list_ledger_files(const fs::path& dir) {
  std::vector<LedgerFileEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto t = segment_time(it->path().filename().string());
    if (!t) continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    // A file whose size cannot be read is still listed, with size 0, so it can age out.
    out.push_back(LedgerFileEntry{it->path(), *t, size_ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  // Oldest first: ledger_apply_retention relies on this order when it trims to the budget.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  return out;
}

// Marks files in two passes, then deletes them. The first pass marks those older than
// kLedgerMaxAge and sums the rest; the second marks the oldest of the rest until the sum fits.
// With sizes 4, 3, 3 and a budget of 7, the sum 10 drops to 6 after the first file and the other
// two stay.
void ledger_apply_retention(const fs::path& dir, std::uint64_t now) {
  auto files = list_ledger_files(dir);
  std::vector<bool> marked(files.size(), false);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A time ahead of the clock counts as age 0, so a clock set back does not make new files look
    // ancient.
    const std::uint64_t age = now > files[i].time ? now - files[i].time : 0;
    if (age > kLedgerMaxAge) {
      marked[i] = true;
    } else {
      sum = saturating_add(sum, files[i].size);
    }
  }
  for (std::size_t i = 0; i < files.size() && sum > kLedgerBudget; ++i) {
    if (marked[i]) continue;
    marked[i] = true;
    sum = files[i].size > sum ? 0 : sum - files[i].size;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::error_code ec;
    if (marked[i]) fs::remove(files[i].path, ec);
  }
}

// Segments and bytes count every listed file, but rows only those that could be read, so without a
// readable body the row total is lower than what is stored.
LedgerStatus ledger_load() {
  LedgerStatus st;
  {
    auto& b = pending_ledger_rows();
    std::lock_guard lock(b.mutex);
    st.buffered = b.rows.size();
    st.persisted = ledger_dir().has_value();
  }
  auto dir = diagnostics_dir();
  if (!dir) return st;
  auto files = list_ledger_files(*dir);
  auto& cache = row_count_cache();
  std::lock_guard lock(cache.mutex);
  for (const auto& f : files) {
    ++st.segments;
    st.bytes = saturating_add(st.bytes, f.size);
    st.oldest = st.oldest ? std::min(*st.oldest, f.time) : f.time;
    st.newest = st.newest ? std::max(*st.newest, f.time) : f.time;
    auto hit = cache.entries.find(f.path);
    // A segment is rewritten under a new name, never appended to here, so path and size are enough
    // to recognise it.
    if (hit != cache.entries.end() && hit->second.size == f.size) {
      st.rows += hit->second.rows;
      continue;
    }
    auto body = core::read_sealed_file(f.path);
    // Nothing is cached for a file that fails to open or parse, so the next call tries it again.
    if (!body || !*body) continue;
    auto rows = parse_ledger_file_body(**body);
    if (!rows) continue;
    st.rows += rows->size();
    cache.entries[f.path] = CountEntry{f.size, f.time, rows->size()};
  }
  // Drops the counts of files deleted since, which would otherwise pile up as retention removes
  // segments.
  std::erase_if(cache.entries, [](const auto& e) {
    std::error_code ec;
    return !fs::exists(e.first, ec);
  });
  return st;
}

// Buffered rows count as unsaved only when there is no folder to write them to: 5 buffered rows
// give 5 without one and 0 with one.
LedgerCounts ledger_counts(const LedgerStatus& s) {
  return LedgerCounts{s.rows, s.bytes, s.persisted ? 0 : s.buffered};
}

nlohmann::json ledger_summary_json(const LedgerStatus& s, bool enabled) {
  auto optional_number = [](const std::optional<std::uint64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  const auto counts = ledger_counts(s);
  return nlohmann::json{{"enabled", enabled},     {"segments", s.segments},
                        {"rows", s.rows},         {"bytes", s.bytes},
                        {"oldest", optional_number(s.oldest)}, {"newest", optional_number(s.newest)},
                        {"buffered", s.buffered}, {"persisted", s.persisted},
                        {"stored", counts.stored}, {"storedBytes", counts.stored_bytes}, {"unsaved", counts.unsaved}};
}

// Memory is emptied first, so the rows, the salt and the counts are gone even when a file cannot
// be deleted. The result counts removed segments only, not the salt or temporary files.
std::expected<std::uint64_t, std::string> ledger_clear() {
  ledger_clear_buffer();
  {
    auto& s = ledger_salt_cache();
    std::lock_guard lock(s.mutex);
    s.salt.reset();
  }
  {
    auto& c = row_count_cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
  }
  auto dir = diagnostics_dir();
  if (!dir) return 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  if (ec) return 0;
  // Paths are collected before any removal, so the directory does not change under the iterator.
  std::vector<fs::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    doomed.push_back(it->path());
  }
  std::uint64_t removed = 0;
  std::optional<std::string> first_error;
  for (const auto& p : doomed) {
    const std::string name = p.filename().string();
    const bool ledger = segment_time(name).has_value();
    // Files of other kinds in the folder are left alone.
    if (!ledger && name != kSaltFile && !name.ends_with(".nvtmp")) continue;
    std::error_code rm;
    const bool gone = fs::remove(p, rm);
    if (rm && rm != std::errc::no_such_file_or_directory) {
      // The first failure is kept for the caller while the loop goes on to delete the rest.
      if (!first_error) first_error = p.string() + ": " + rm.message();
      continue;
    }
    if (gone && ledger) ++removed;
  }
  if (first_error) return std::unexpected(*first_error);
  return removed;
}

}  // namespace nilvo::agent
