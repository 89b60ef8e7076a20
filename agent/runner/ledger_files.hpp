#pragma once
// Ledger files: the process-wide row buffer (at most 2048 rows), the diagnostics folder of the
// signed-in profile, the salt that keys the network fingerprint, the sealed ledger files (one
// per flush, "ledger-<unix seconds>[-n].nvp") with their retention rule (90 days, 8 MiB), the
// status summary and clearing. Nothing reaches disk while no profile key is held.

#include "agent/runner/ledger_rows.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

inline constexpr std::size_t kLedgerBufferCap = 2048;
inline constexpr std::uint64_t kLedgerSaltLifetime = 2'592'000;  // 30 days
inline constexpr std::uint64_t kLedgerMaxAge = 7'776'000;        // 90 days
inline constexpr std::uint64_t kLedgerBudget = 8'388'608;        // 8 MiB

struct LedgerFileEntry {
  std::filesystem::path path;
  std::uint64_t time = 0;
  std::uint64_t size = 0;
};

struct LedgerStatus {
  std::optional<std::uint64_t> oldest;
  std::optional<std::uint64_t> newest;
  std::uint64_t segments = 0;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t buffered = 0;
  bool persisted = false;
};

// What every front end tells of the ledger, by one rule: the records stored in this profile's
// files and their bytes (what `nilvo diagnostics status` reads), and apart from them the
// records of this run held in memory only (no profile key is held, so they are not stored and
// go with the program).
struct LedgerCounts {
  std::uint64_t stored = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t unsaved = 0;
};
LedgerCounts ledger_counts(const LedgerStatus& s);

// <profile>/diagnostics, created, only while the active account's profile key is held.
std::optional<std::filesystem::path> ledger_dir();
// The same folder when it already exists; creates nothing, needs no key.
std::optional<std::filesystem::path> diagnostics_dir();

// The current 32-byte salt (cached; read from or written to "salt.nvp" when a key is held).
std::array<std::uint8_t, 32> ledger_salt();

// Keeps `row` unless the diagnostics switch is off, judged under the buffer's lock (a row built
// while the switch went off is dropped, never kept after the buffer was emptied).
void ledger_buffer_row(LedgerRow row);
std::size_t ledger_buffered_count();
void ledger_clear_buffer();
// Writes every buffered row to one new ledger file; on failure the rows go back (unless the
// switch went off meanwhile).
void ledger_append();

// The time of a ledger file name: "ledger-" [+]digits ["-" anything] ".nvp".
std::optional<std::uint64_t> segment_time(std::string_view name);
// Ledger files directly in `dir`, oldest first (listing order kept for equal times).
std::vector<LedgerFileEntry> list_ledger_files(const std::filesystem::path& dir);
// Deletes files older than 90 days, then the oldest while the rest exceed 8 MiB.
void ledger_apply_retention(const std::filesystem::path& dir, std::uint64_t now);

LedgerStatus ledger_load();
// The summary as every program shows it: `enabled` (new rows are recorded), `segments`, `rows`,
// `bytes`, `oldest` and `newest` (Unix seconds, null without a segment), `buffered` and
// `persisted`; members in the byte order of their names.
nlohmann::json ledger_summary_json(const LedgerStatus& status, bool enabled);
// Empties the buffer and caches and deletes the ledger, salt and temporary files.
std::expected<std::uint64_t, std::string> ledger_clear();

// Current Unix seconds, 0 before 1970.
std::uint64_t ledger_now();

}  // namespace nilvo::agent
