/*
 * Removes old session rows from the database, either by plain deletion or by moving them into the
 * monthly archive files first. history_retention repeats retention_pass, which picks the mode from
 * the configuration and computes the cutoff time. With an archive directory set, archive_sessions
 * works in batches: select, append to the files, then delete exactly the rows it wrote. That order
 * matters, because a failure at any point leaves rows in the table for a later pass and not
 * missing from both places.
 */
#include "signal-server/history/retention.hpp"

#include "core/env.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <system_error>
#include <vector>

namespace nilvo::signal_server {

namespace fs = std::filesystem;

// The comparison is strict, so a row whose connected_at equals the cutoff stays.
const std::string_view kPurgeSessions = "DELETE FROM sessions WHERE connected_at < $1";
// The column order must match the Col enum below, which reads the results by position. Oldest rows
// come first, with the id settling ties.
const std::string_view kSelectArchiveBatch =
    "SELECT id,session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,"
    "connected_at,disconnected_at,app_version,platform,sig_rev,wire_rev,rejected,rungs FROM "
    "sessions WHERE connected_at < $1 ORDER BY connected_at ASC, id ASC LIMIT $2";
// Deletes by id and not by cutoff, so a row past the cutoff that was not in the batch cannot be
// removed unarchived.
const std::string_view kDeleteArchived = "DELETE FROM sessions WHERE id = ANY($1)";

namespace {

std::optional<std::int64_t> number(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return core::env::parse_i64(core::env::trim_ascii(*text));
}

// Column positions of the archive batch query.
enum Col {
  kId, kSessionId, kUserSub, kUsername, kPlan, kIp, kCountry, kCity, kRole, kTransport, kBytes,
  kConnectedAt, kDisconnectedAt, kAppVersion, kPlatform, kSigRev, kWireRev, kRejected, kRungs
};

}  // namespace

// Missing or blank text gives no directory, which makes retention_pass delete old rows without
// archiving them.
std::optional<fs::path> archive_dir_from_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto t = core::env::trim_ascii(*text);
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t));
}

std::int64_t retain_days_from_text(std::optional<std::string_view> text) {
  auto n = number(text);
  // A missing or negative value becomes 90. Zero is kept as it is, and retention_pass takes it to
  // mean that nothing is purged.
  return n && *n >= 0 ? *n : 90;
}

std::int64_t archive_days_from_text(std::optional<std::string_view> text) {
  auto n = number(text).value_or(30);
  // Values below 7 are raised to 7, so "3" and "-5" both give 7.
  return n < 7 ? 7 : n;
}

// With now = 1700000000 and 30 days, the span is 2592000 and the cutoff 1697408000. If a positive
// day count overflows, the result is the smallest possible time, so no row is older and nothing is
// deleted.
std::int64_t retention_cutoff(std::int64_t now, std::int64_t days) {
  std::int64_t span = 0, cutoff = 0;
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &span) ||
      __builtin_sub_overflow(now, span, &cutoff)) {
    return days > 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return cutoff;
}

// The same row must give the same bytes each time: append_one recognises rows that are already
// archived by comparing whole lines, so a changed field or format makes it write them again. NULL
// columns become JSON null, which keeps the set of keys constant.
std::string archive_line(const pg::Result& rows, int r) {
  auto text = [&](int c) -> nlohmann::json {
    if (rows.is_null(r, c)) return nullptr;
    return std::string(rows.text(r, c));
  };
  auto integer = [&](int c) -> nlohmann::json {
    auto v = rows.int8(r, c);
    if (!v) return nullptr;
    return *v;
  };
  nlohmann::json rungs = nullptr;
  if (!rows.is_null(r, kRungs)) {
    // Parses without exceptions; rungs text that is not valid JSON is archived as null and does
    // not stop the batch.
    auto parsed = nlohmann::json::parse(rows.text(r, kRungs), nullptr, false);
    if (!parsed.is_discarded()) rungs = std::move(parsed);
  }
  // nlohmann::json keeps object members in byte order of their names, the order of the line.
  nlohmann::json line = {
      {"app_version", text(kAppVersion)},
      {"bytes", integer(kBytes)},
      {"city", text(kCity)},
      {"connected_at", integer(kConnectedAt)},
      {"country", text(kCountry)},
      {"disconnected_at", integer(kDisconnectedAt)},
      {"id", integer(kId)},
      {"ip", text(kIp)},
      {"plan", text(kPlan)},
      {"platform", text(kPlatform)},
      {"rejected", text(kRejected)},
      {"role", text(kRole)},
      {"rungs", std::move(rungs)},
      {"session_id", integer(kSessionId)},
      {"sig_rev", integer(kSigRev)},
      {"transport", text(kTransport)},
      {"user_sub", text(kUserSub)},
      {"username", text(kUsername)},
      {"wire_rev", integer(kWireRev)},
  };
  // Invalid UTF-8 is replaced, because the default handler would throw. The compact form has no
  // line breaks, and those inside strings are escaped, so a row stays on one line.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<std::uint64_t> archive_sessions(HistoryStore store, fs::path dir,
                                                       std::int64_t cutoff) {
  if (!store.enabled()) co_return 0;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    store.log(fmt::format("nilvo-signal: db: archive dir {} unusable: {} \u2014 NOT deleting; rows "
                          "stay in PostgreSQL",
                          dir.string(), ec.message()));
    co_return 0;
  }
  std::uint64_t total = 0;
  for (;;) {
    auto conn = co_await history_store(store);
    if (!conn) co_return total;

    std::vector<pg::Param> select_params{pg::int8(cutoff), pg::int8(kArchiveBatch)};
    std::string select(kSelectArchiveBatch);
    auto rows = co_await conn->query(std::move(select), std::move(select_params));
    if (!rows) {
      store.log("nilvo-signal: db: archive select failed: " + rows.error());
      co_return total;
    }
    if (rows->rows() == 0) co_return total;
    // A batch below the limit was the last one, which saves a final empty select.
    bool full = rows->rows() >= kArchiveBatch;

    std::vector<std::int64_t> ids;
    std::map<std::string, std::string> files;
    for (int r = 0; r < rows->rows(); ++r) {
      auto id = rows->int8(r, kId);
      auto connected_at = rows->int8(r, kConnectedAt);
      // A skipped row is not added to `ids` either, so it is not deleted.
      if (!id || !connected_at) continue;  // the schema makes both NOT NULL
      ids.push_back(*id);
      // A batch that spans two months fills two entries, and so two files.
      auto& text = files[archive_file_name(*connected_at)];
      text += archive_line(*rows, r);
      text += '\n';
    }

    std::expected<void, core::IoError> written;
    try {
      auto write = [&dir, &files, &store] {
        return append_archive_files(dir, files, [&store](const std::string& l) { store.log(l); });
      };
      // The lambda refers to locals of this coroutine, which live on while it is suspended in this
      // await.
      written = co_await runtime::run_blocking(std::move(write));
    } catch (const std::exception& e) {
      store.log(fmt::format("nilvo-signal: db: archive task failed: {} \u2014 NOT deleting", e.what()));
      co_return total;
    }
    if (!written) {
      store.log(fmt::format("nilvo-signal: db: archive write failed: {} \u2014 NOT deleting; rows "
                            "stay in PostgreSQL for the next pass",
                            written.error().message()));
      // Earlier files of the batch may already have their member. No row is deleted, so the next
      // pass selects the rows again and append_one skips the lines already there.
      co_return total;
    }

    // Reached only after every file of the batch has been written and synced.
    std::vector<pg::Param> delete_params{pg::int8_array(ids)};
    std::string del(kDeleteArchived);
    auto deleted = co_await conn->query(std::move(del), std::move(delete_params));
    if (!deleted) {
      store.log("nilvo-signal: db: archive delete failed: " + deleted.error());
      co_return total;
    }
    // Counts rows deleted from the table, not lines written to the files.
    total += deleted->affected_rows();
    if (!full) co_return total;
  }
}

boost::asio::awaitable<void> retention_pass(HistoryStore store) {
  auto config = store.config();
  if (!config.archive_dir) {
    // Zero days turns the purge off and keeps the rows for good.
    if (config.retain_days == 0) co_return;
    auto cutoff = retention_cutoff(store.now(), config.retain_days);
    auto conn = co_await history_store(store);
    if (!conn) co_return;
    std::vector<pg::Param> params{pg::int8(cutoff)};
    std::string purge(kPurgeSessions);
    auto done = co_await conn->query(std::move(purge), std::move(params));
    if (!done) co_return;
    if (auto n = done->affected_rows(); n > 0) {
      store.log(fmt::format(
          "nilvo-signal: db: pruned {} session row(s) past the retention window", n));
    }
    co_return;
  }
  // With an archive directory, archive_days alone sets the age and retain_days is not consulted.
  auto cutoff = retention_cutoff(store.now(), config.archive_days);
  auto n = co_await archive_sessions(store, *config.archive_dir, cutoff);
  if (n > 0) {
    store.log(fmt::format("nilvo-signal: db: archived {} session row(s) to {}", n,
                          config.archive_dir->string()));
  }
}

boost::asio::awaitable<void> history_retention(HistoryStore store) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // The first pass runs at once, and the interval is counted from the end of a pass, so passes
    // of this loop do not overlap.
    co_await retention_pass(store);
    runtime::Timer timer(ex, store.retention_interval());
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace nilvo::signal_server
