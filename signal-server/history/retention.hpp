#pragma once
// The retention task of the session history: once an hour it either deletes rows older than the
// retention window (purge mode) or, with an archive directory, moves rows older than the
// archive age into the monthly archive files (archive mode), deleting from the table only what
// is on disk.
//
// Configuration, read at every pass:
//   NILVO_LOG_ARCHIVE_DIR   archive directory (trimmed; absent or blank: purge mode)
//   NILVO_DB_RETAIN_DAYS    purge mode: days kept (default 90; invalid or negative: 90; 0: none)
//   NILVO_LOG_ARCHIVE_DAYS  archive mode: days kept (default 30; invalid: 30; below 7: 7)

#include "pg/result.hpp"
#include "signal-server/history/session_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

inline constexpr std::int64_t kArchiveBatch = 5000;

extern const std::string_view kPurgeSessions;
extern const std::string_view kSelectArchiveBatch;
extern const std::string_view kDeleteArchived;

// Readers of the variables' texts (nullopt: unset or not UTF-8); the variables themselves are
// read by retention_config_from_env() (hub_config.hpp).
std::optional<std::filesystem::path> archive_dir_from_text(std::optional<std::string_view> text);
std::int64_t retain_days_from_text(std::optional<std::string_view> text);
std::int64_t archive_days_from_text(std::optional<std::string_view> text);

// now - days * 86400, saturating instead of wrapping.
std::int64_t retention_cutoff(std::int64_t now, std::int64_t days);

// The archive line (without its line break) of row `row` of the archive batch query's result.
std::string archive_line(const pg::Result& rows, int row);

// Moves rows with connected_at < cutoff into the archive files, 5000 at a time; returns the
// number of rows deleted from the table. Never fails: errors are logged and end the pass.
boost::asio::awaitable<std::uint64_t> archive_sessions(HistoryStore store,
                                                       std::filesystem::path dir,
                                                       std::int64_t cutoff);

// One pass in the mode the configuration selects.
boost::asio::awaitable<void> retention_pass(HistoryStore store);

// Runs a pass at once and then `retention_interval` after the end of each pass, forever.
boost::asio::awaitable<void> history_retention(HistoryStore store);

}  // namespace nilvo::signal_server
