/*
 * Reports what the local diagnostics ledger holds, or deletes it, as text or as one JSON line. The
 * command coroutine reads settings, account and ledger in jobs on the blocking pool, awaits them,
 * and passes the plain results to functions that only build a string or a JSON object. Deletion
 * runs only when the command carries its confirm flag; otherwise the coroutine prints a warning
 * and ends successfully.
 */
#include "cli/diagnostics_command.hpp"

#include "cli/json_lines.hpp"
#include "cli/profile_commands.hpp"
#include "core/userdirs.hpp"
#include "runtime/blocking_pool.hpp"
#include "settings/app_settings.hpp"

#include <chrono>
#include <cstdio>
#include <tuple>

#include <fmt/format.h>

namespace nilvo::cli {

namespace {

// The results of the write and the flush are dropped, so a closed or full stream does not turn the
// command into a failure.
void write_to(std::FILE* stream, const std::string& text) {
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

}  // namespace

std::string utc_date(std::uint64_t unix_seconds) {
  using namespace std::chrono;
  // Integer division drops the time of day: 86399 gives day 0, 1970-01-01, and 86400 gives day 1,
  // 1970-01-02.
  const sys_days day{days{static_cast<days::rep>(unix_seconds / 86400)}};
  const year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string diagnostics_status_text(const agent::LedgerStatus& s, bool enabled, const LedgerOwner& owner) {
  std::string out = std::string("Recording: ") +
                    (enabled ? "on" : "off (nilvo config set diagnostics_enabled true)") + "\n";
  const auto counts = agent::ledger_counts(s);
  out += fmt::format("Stored: {} record(s) in {} file(s), {} bytes\n", counts.stored, s.segments, counts.stored_bytes);
  // Printed only when both ends are known; records from a single day show the same date twice.
  if (s.oldest && s.newest) out += "Range: " + utc_date(*s.oldest) + " .. " + utc_date(*s.newest) + "\n";
  // The hub is named only in this branch, because the caller fills key_hub only for a signed-in
  // account.
  if (!s.persisted && owner.signed_in) {
    out += fmt::format(
        "Not stored on disk: you are signed in, but this profile's key is not held: it has\n"
        "not been fetched from the key service of the hub {}, so records are kept in\n"
        "memory for this run only and are dropped when this command exits. Run\n"
        "`nilvo login` again while that hub is reachable; to use another hub, set it\n"
        "first with `nilvo config set signal ws://HOST:PORT/ws`.\n",
        owner.key_hub);
  } else if (!s.persisted) {
    out +=
        "Not stored on disk: no signed-in account with an unlocked profile,\n"
        "so records are kept in memory for this run only and are dropped when\n"
        "this command exits. Sign in with `nilvo login`.\n";
  }
  return out;
}

nlohmann::json diagnostics_status_event(const agent::LedgerStatus& s, bool enabled) {
  auto event = agent::ledger_summary_json(s, enabled);
  // Set after the summary is built, so this value wins over an "event" key already in it.
  event["event"] = "diagnostics";
  return event;
}

std::string diagnostics_clear_warning(std::uint64_t records, std::uint64_t bytes) {
  return fmt::format(
      "This permanently deletes {} local diagnostic record(s) ({} bytes)\n"
      "on this machine. Nothing was ever sent anywhere, so nothing else\n"
      "is affected.\n\nRe-run with --confirm to proceed.\n",
      records, bytes);
}

boost::asio::awaitable<std::expected<void, std::string>> run_diagnostics_command(DiagnosticsCommand cmd) {
  if (std::holds_alternative<DiagnosticsCommand::Status>(cmd.command)) {
    auto reading = runtime::run_blocking([] {
      // A setting that was never set counts as on.
      const bool enabled = settings::load_settings_with_defaults().diagnostics_enabled.value_or(true);
      LedgerOwner owner;
      owner.signed_in = core::active_account().has_value();
      if (owner.signed_in) owner.key_hub = key_service_signal_url();
      return std::make_tuple(agent::ledger_load(), enabled, std::move(owner));
    });
    auto [status, enabled, owner] = co_await std::move(reading);
    if (json_mode()) {
      emit_json_line(diagnostics_status_event(status, enabled));
    } else {
      write_to(stdout, diagnostics_status_text(status, enabled, owner));
    }
    co_return std::expected<void, std::string>{};
  }
  // Status has returned above and the variant has just two alternatives, so std::get cannot throw
  // here.
  if (!std::get<DiagnosticsCommand::Clear>(cmd.command).confirm) {
    auto loading = runtime::run_blocking([] { return agent::ledger_load(); });
    const agent::LedgerStatus status = co_await std::move(loading);
    // The total joins both counts of the status: 3 buffered and 40 rows are announced as 43
    // records. The warning is plain text on stderr in JSON mode too.
    write_to(stderr, diagnostics_clear_warning(status.buffered + status.rows, status.bytes));
    co_return std::expected<void, std::string>{};
  }
  auto clearing = runtime::run_blocking([] { return agent::ledger_clear(); });
  auto removed = co_await std::move(clearing);
  // The error text goes up unchanged; dispatch_command classes it by its words.
  if (!removed) co_return std::unexpected(removed.error());
  if (json_mode()) {
    emit_json_line(nlohmann::json{{"event", "diagnostics_cleared"}, {"removed", *removed}});
  } else {
    write_to(stdout, fmt::format("Cleared. Removed {} diagnostics file(s).\n", *removed));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace nilvo::cli
