/*
 * Carries out one `nilvo cloud` subcommand against the storage hub. The entry coroutine at the end
 * settles the client's transport and HTTP mode, then dispatch picks a handler by the alternative
 * the parsed command holds. Handlers borrow that client and their arguments, return failures as
 * text, and write results to standard output, with progress and notes on standard error. Folder
 * transfers first gather the whole file list to learn the total size, then move one file at a time
 * under a single meter.
 */
#include "cli/cloud_commands.hpp"

#include "cli/console.hpp"
#include "cli/progress_reporter.hpp"
#include "cli/sanitize.hpp"
#include "cloud/client.hpp"
#include "cloud/files.hpp"
#include "cloud/speedtest.hpp"
#include "cloud/transfer.hpp"
#include "core/format_bytes.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"
#include "s3/folders.hpp"
#include "settings/app_settings.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <filesystem>
#include <limits>

namespace nilvo::cli {

namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;
using C = CloudCommand;
using cloud::CloudClient;

// Returns a view into the caller's text, so callers that need the result across later work copy it
// into a string.
std::string_view trim_slashes(std::string_view s) { return core::trim(s, "/"); }

// The client of the command: environment, then --quic, then --http-mode or the saved mode.
std::expected<CloudClient, std::string> command_client(const Cloud& cloud) {
  CloudClient client = cloud::cloud_client_from_env(cloud.signal);
  // The flag can only switch QUIC on; leaving it out keeps whatever the environment chose.
  if (cloud.quic) client.quic = true;
  if (cloud.http_mode) {
    // A bad mode typed on the command line is an error, whereas a bad saved mode further down is
    // ignored, so a stale setting cannot block every cloud command. Settings are loaded only when
    // the flag is absent.
    auto mode = cloud::parse_http_mode(*cloud.http_mode);
    if (!mode) return std::unexpected(fmt::format("--http-mode '{}': expected auto, h2-adaptive or http1", *cloud.http_mode));
    cloud::set_http_mode(client, *mode);
  } else {
    auto settings = settings::load_settings_with_defaults();
    if (settings.cloud_http_mode) {
      if (auto mode = cloud::parse_http_mode(*settings.cloud_http_mode)) cloud::set_http_mode(client, *mode);
    }
  }
  return client;
}

// Drops the success value and keeps only the error text, for commands whose reply needs no further
// handling.
template <class T>
Result text_of(const cloud::CloudResult<T>& r) {
  if (!r) return std::unexpected(r.error().text());
  return {};
}

// Average rate since the meter started: 10,000,000 bytes in 4 seconds gives 2,500,000 bytes per
// second. The suffix is empty when nothing moved or at most 0.05 seconds passed, where a rate
// would be meaningless or divide by almost zero.
std::string rate_suffix(const ByteMeter& meter) {
  const auto done = meter.done_cell->load();
  const double secs = std::chrono::duration<double>(runtime::now() - meter.started).count();
  if (done == 0 || secs <= 0.05) return "";
  return " \xC2\xB7 " + core::format_byte_rate(static_cast<double>(done) / secs);
}

boost::asio::awaitable<Result> run_status(const CloudClient& client) {
  auto fetching = cloud::fetch_status(client);
  auto status = co_await std::move(fetching);
  if (!status) co_return std::unexpected(status.error().text());
  const auto& s = *status;
  std::string out = fmt::format("Plan:    {}\n", s.plan);
  out += fmt::format("Storage: {} / {}  ({} object(s))\n", core::format_bytes(s.usage.bytes),
                     format_limit(s.limits.storage_bytes), s.usage.objects);
  out += fmt::format("Traffic {}: up {} / {} \xC2\xB7 down {} / {}\n", s.traffic.month, core::format_bytes(s.traffic.ingress),
                     format_limit(s.limits.ingress_bytes), core::format_bytes(s.traffic.egress),
                     format_limit(s.limits.egress_bytes));
  if (auto label = cloud::cloud_locked_label(client)) out += fmt::format("Transport: {} (not QUIC)\n", *label);
  out += fmt::format("HTTP mode: {}\n", cloud::http_mode_name(client.http_mode));
  // The stored measurement is looked up by the client's base URL, so each server has its own
  // record.
  if (auto record = cloud::stored_speedtest(client.base_url))
    out += fmt::format("Speedtest: {}\n", speedtest_summary(*record, static_cast<std::int64_t>(runtime::unix_now())));
  else
    out += "Speedtest: none stored (run `nilvo cloud speedtest`)\n";
  print_stdout(out);
  co_return Result{};
}

boost::asio::awaitable<Result> run_ls(const CloudClient& client, const C::Ls& ls) {
  auto listing = cloud::cloud_list(client, ls.path);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error().text());
  if (entries->empty()) {
    print_stdout("(empty)\n");
    co_return Result{};
  }
  std::string out;
  for (const auto& e : *entries) {
    // Folders have no size to show, so a dash fills the ten-character column and keeps the names
    // aligned.
    if (e.is_dir) out += fmt::format("{:>10}  {}/\n", "-", e.name);
    else out += fmt::format("{:>10}  {}\n", core::format_bytes(e.size), e.name);
  }
  print_stdout(out);
  co_return Result{};
}

// Names the upload after the local path: "photos/" has an empty filename, so its parent path
// supplies "photos". Paths such as "/", "." or ".." yield no usable name and take the fallback.
// Bytes that are not UTF-8 are converted lossily.
std::string last_component(const std::string& local, std::string_view fallback) {
  fs::path p(local);
  // A trailing separator names the folder itself.
  auto name = p.filename().empty() ? p.parent_path().filename() : p.filename();
  std::string text = core::lossy_utf8(name.string());
  if (text.empty() || text == "." || text == "..") return std::string(fallback);
  return text;
}

// A Unix time as people read it, beside the number: "1767225600 (2027-01-01 00:00 UTC)".
std::string unix_time_text(std::int64_t t) {
  // Falls back to the bare number when the time cannot be converted or formatted, for instance
  // when the year does not fit. A value of 0 gives "0 (1970-01-01 00:00 UTC)".
  const auto when = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::gmtime_r(&when, &tm) == nullptr) return std::to_string(t);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm) == 0) return std::to_string(t);
  return fmt::format("{} ({})", t, text);
}

// Looks for an existing entry by listing the parent folder: "docs/a.txt" lists "docs" and searches
// for "a.txt", and a path without a slash lists the empty path. A folder of the same name counts
// as a conflict too. If the listing fails, the error is returned and the upload does not start.
boost::asio::awaitable<Result> check_conflict(const CloudClient& client, const std::string& remote) {
  std::string_view rest = trim_slashes(remote);
  std::string parent, leaf;
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    parent = std::string(rest.substr(0, slash));
    leaf = std::string(rest.substr(slash + 1));
  } else {
    leaf = std::string(rest);
  }
  auto listing = cloud::cloud_list(client, parent);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(entries.error().text());
  for (const auto& e : *entries) {
    if (e.name != leaf) continue;
    std::string modified = e.modified ? ", modified " + unix_time_text(*e.modified) : "";
    co_return std::unexpected(fmt::format("'{}' already exists ({}{}). Re-run with --force to overwrite.", remote,
                                          core::format_bytes(e.size), modified));
  }
  co_return Result{};
}

// The hub's refusal of a store on the free plan, given before any byte moves.
constexpr std::string_view kFreePlanText =
    "Cloud storage is not included in the Free plan \xE2\x80\x94 upgrade to store files in the cloud";

boost::asio::awaitable<Result> run_up(const CloudClient& client, const C::Up& up) {
  // The destination is a folder to put the upload in, not a new name: "/tmp/a.txt" sent to
  // "/docs/" becomes "docs/a.txt", and without a destination it is just "a.txt".
  const std::string name = last_component(up.local, "upload.bin");
  const std::string remote = up.dest.empty() ? name : std::string(trim_slashes(up.dest)) + "/" + name;
  // Asked first, so no progress is drawn for an upload the hub refuses anyway; a hub that does
  // not answer the status still gets the upload (and refuses it itself).
  auto asking = cloud::fetch_status(client);
  if (auto status = co_await std::move(asking); status && status->plan == "free")
    co_return std::unexpected(std::string(kFreePlanText));
  if (!up.force) {
    auto checking = check_conflict(client, remote);
    if (auto r = co_await std::move(checking); !r) co_return r;
  }
  auto meter = byte_meter("Uploading");
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as no directory
  // and goes on to the single-file upload, which then reports the problem.
  if (fs::is_directory(up.local, ec)) {
    const std::string folder = last_component(up.local, "folder");
    std::vector<cloud::WalkEntry> files;
    std::vector<cloud::WalkLeftOut> left_out;
    // The walk finishes before the first upload, so an unreadable folder fails with nothing sent.
    if (auto walked = cloud::walk_upload_dir(up.local, "", files, &left_out); !walked)
      co_return std::unexpected(fmt::format("read {}: {}", up.local, core::IoError::from_code(walked.error()).text));
    // Storage holds files: what the walk leaves out is said, not dropped without a word.
    for (const auto& l : left_out) {
      print_stderr("note: not uploaded: " + sanitize_for_terminal(folder + "/" + l.relative) +
                   (l.link ? " (a symbolic link)\n" : "/ (an empty folder)\n"));
    }
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    std::uint64_t done = 0;
    for (const auto& f : files) {
      // The folder's own name is kept in the remote path: "a/b.jpg" from "pics" sent to "backup"
      // lands at "backup/pics/a/b.jpg".
      std::string dest = up.dest.empty() ? folder + "/" + f.relative
                                         : std::string(trim_slashes(up.dest)) + "/" + folder + "/" + f.relative;
      // The callback copies the bytes finished so far, so its base stays fixed for this file. With
      // files of 100 and 50 bytes, 20 bytes into the second one reports 120 of 150.
      auto update = meter.update;
      auto uploading = cloud::cloud_upload(client, f.local.string(), dest,
                                           [update, done, total](std::uint64_t d, std::uint64_t) { update(done + d, total); });
      // The first failure stops the loop; files already uploaded stay on the server.
      if (auto r = co_await std::move(uploading); !r) co_return std::unexpected(r.error().text());
      done += f.size;
    }
    // Brings the meter to its end even when no file reported progress, as with an empty list.
    meter.update(total, total);
    print_stderr("\n");
    print_stdout(fmt::format("Uploaded {} file(s) from {}/{}\n", files.size(), name, rate_suffix(meter)));
    co_return Result{};
  }
  auto uploading = cloud::cloud_upload(client, up.local, remote, meter.update);
  if (auto r = co_await std::move(uploading); !r) co_return std::unexpected(r.error().text());
  print_stderr("\n");
  print_stdout(fmt::format("Uploaded {}{}\n", remote, rate_suffix(meter)));
  co_return Result{};
}

std::string last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A file download of a path that is a cloud folder: the hub answers "no such file"; the user is
// told it is a folder and how to fetch it. Any other failure keeps its text.
boost::asio::awaitable<std::string> folder_refusal(const CloudClient& client, std::string path, std::string error) {
  // Relies on the wording of the error, so the hint disappears if that text changes. The path and
  // error are taken by value because the coroutine body starts only when awaited, after the
  // caller's temporary error string is gone.
  if (error.find("no such file") == std::string::npos) co_return error;
  const std::string trimmed(trim_slashes(path));
  const auto slash = trimmed.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  auto listing = cloud::cloud_list(client, parent);
  auto entries = co_await std::move(listing);
  // The lookup only improves the message, so if it fails the original error is returned.
  if (!entries) co_return error;
  for (const auto& e : *entries) {
    if (e.is_dir && e.name == leaf) {
      co_return "'" + trimmed + "' is a folder \xE2\x80\x94 add --dir to download it with everything in it";
    }
  }
  co_return error;
}

// Listed names become components of local paths, where a separator, a colon or ".." could point
// outside the chosen folder. Such entries are passed over silently, and a folder among them is not
// entered.
bool skipped_name(std::string_view name) {
  return name.empty() || name == ".." || name.find_first_of("/\\:") != std::string_view::npos;
}

boost::asio::awaitable<Result> run_down(const CloudClient& client, const C::Down& down) {
  // Without a target the default download folder is used. In both modes the saved item keeps the
  // last part of its cloud path, after sanitizing.
  const fs::path folder = down.to ? fs::path(*down.to) : fs::path(settings::default_download_dir());
  auto meter = byte_meter("Downloading");
  if (!down.dir) {
    const fs::path target = folder / s3::sanitize_download_name(last_segment(down.path));
    auto downloading = cloud::cloud_download(client, down.path, target, meter.update);
    if (auto r = co_await std::move(downloading); !r) {
      // Only the failure path pays for the extra listing that tells a folder from a missing file.
      auto naming = folder_refusal(client, down.path, r.error().text());
      co_return std::unexpected(co_await std::move(naming));
    }
    print_stderr("\n");
    print_stdout(fmt::format("Saved {}{}\n", target.string(), rate_suffix(meter)));
    co_return Result{};
  }
  const std::string root(trim_slashes(down.path));
  const fs::path base = folder / s3::sanitize_download_name(last_segment(root));
  // Walks the tree with an explicit stack instead of recursive coroutines. All listings finish
  // before the first download, so a failed one leaves nothing half saved. Empty folders add no
  // file and therefore leave no trace locally.
  std::vector<std::string> stack{root};
  std::vector<std::pair<std::string, std::uint64_t>> files;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto listing = cloud::cloud_list(client, dir);
    auto entries = co_await std::move(listing);
    if (!entries) co_return std::unexpected(entries.error().text());
    for (const auto& e : *entries) {
      if (skipped_name(e.name)) continue;
      // Each path starts with the root text, which the download loop relies on when it cuts that
      // prefix off.
      std::string path = dir + "/" + e.name;
      if (e.is_dir) stack.push_back(std::move(path));
      else files.emplace_back(std::move(path), e.size);
    }
  }
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.second;
  std::uint64_t done = 0;
  for (const auto& [path, size] : files) {
    // Rebuilds the path under the base one component at a time, so the local separator is used.
    // With root "docs", "docs/a/b.txt" is cut to "a/b.txt", and "a" then "b.txt" are appended; the
    // last part has no slash and ends the loop.
    std::string_view rel = path;
    if (rel.starts_with(root)) rel.remove_prefix(root.size());
    rel = trim_slashes(rel);
    fs::path local = base;
    while (!rel.empty()) {
      auto slash = rel.find('/');
      local /= std::string(rel.substr(0, slash));
      rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    }
    auto update = meter.update;
    auto downloading = cloud::cloud_download(client, path, local,
                                             [update, done, total](std::uint64_t d, std::uint64_t) { update(done + d, total); });
    if (auto r = co_await std::move(downloading); !r) co_return std::unexpected(r.error().text());
    // Advances by the listed size, the same figure that went into the total, so the sum ends
    // exactly at the total.
    done += size;
  }
  meter.update(total, total);
  print_stderr("\n");
  print_stdout(fmt::format("Saved {} file(s) \xE2\x86\x92 {}{}\n", files.size(), base.string(), rate_suffix(meter)));
  co_return Result{};
}

boost::asio::awaitable<Result> run_share(const CloudClient& client, const C::Share& share) {
  cloud::ShareRequest request{share.path, share.dir, share.password, std::nullopt, share.max_downloads};
  if (share.expires_hours) {
    // Guards the multiplication below against wrapping round to a short expiry. The largest
    // accepted value is 5124095576030431 hours; an ordinary 24 becomes 86400 seconds.
    if (*share.expires_hours > std::numeric_limits<std::uint64_t>::max() / 3600)
      co_return std::unexpected(fmt::format("--expires-hours {}: too large", *share.expires_hours));
    request.expires_secs = *share.expires_hours * 3600;
  }
  auto creating = cloud::cloud_create_share(client, std::move(request));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(created.error().text());
  // Prints the bare URL and nothing else, so a script can capture it directly.
  print_stdout(created->url + "\n");
  co_return Result{};
}

boost::asio::awaitable<Result> run_shares(const CloudClient& client) {
  auto listing = cloud::cloud_list_shares(client);
  auto shares = co_await std::move(listing);
  if (!shares) co_return std::unexpected(shares.error().text());
  if (shares->empty()) {
    print_stdout("(no share links)\n");
    co_return Result{};
  }
  std::string out;
  // Builds one bracketed list per share. The download count is added in every case, as "3/10
  // downloads" with a limit or "3 downloads" without, so the brackets are never empty. Revoked
  // shares are printed too, marked by their flag.
  for (const auto& s : *shares) {
    std::vector<std::string> flags;
    if (s.has_password) flags.emplace_back("password");
    if (s.expires_at) flags.push_back("expires @" + unix_time_text(*s.expires_at));
    flags.push_back(s.max_downloads ? fmt::format("{}/{} downloads", s.downloads, *s.max_downloads)
                                    : fmt::format("{} downloads", s.downloads));
    if (s.revoked) flags.emplace_back("REVOKED");
    out += fmt::format("{}  {}  [{}]\n  {}\n", s.token, s.path, fmt::join(flags, ", "), s.url);
  }
  print_stdout(out);
  co_return Result{};
}

boost::asio::awaitable<Result> run_edit_share(const CloudClient& client, const C::EditShare& edit) {
  // --clear-password wins over --password when both are given. The optional then holds a value, so
  // clearing alone counts as a change in the check below, while an unset optional means the
  // password was not mentioned.
  std::optional<std::string> password = edit.clear_password ? std::optional<std::string>("") : edit.password;
  if (!edit.expires_secs && !edit.max_downloads && !password)
    co_return std::unexpected(
        std::string("nothing to change \xE2\x80\x94 pass --expires-secs / --max-downloads / --password / --clear-password"));
  auto updating = cloud::cloud_update_share(client, edit.token, {edit.expires_secs, edit.max_downloads, password});
  if (auto r = co_await std::move(updating); !r) co_return std::unexpected(r.error().text());
  print_stdout("share updated\n");
  co_return Result{};
}

boost::asio::awaitable<Result> run_speedtest(const CloudClient& client, const C::Speedtest& st) {
  // Forgetting ends the command here, so no measurement is taken and other options are ignored.
  if (st.forget) {
    cloud::forget_speedtest(client.base_url);
    print_stdout(fmt::format("Forgot the stored speedtest for {} \xE2\x80\x94 uploads use the --quic-driven lane and the "
                             "default fan-out until the next measurement.\n",
                             client.base_url));
    co_return Result{};
  }
  // Zero streams would measure nothing, so it is raised to 1 for both the message and the
  // measurement.
  const std::uint64_t parallel = st.parallel == 0 ? 1 : st.parallel;
  print_stderr(fmt::format("Speedtest: {} MiB \xC3\x97 (1 stream, then {} parallel), each way\xE2\x80\xA6\n", st.mb, parallel));
  print_stdout(fmt::format("HTTP mode: {}\n", cloud::http_mode_name(client.http_mode)));
  auto measuring = cloud::cloud_speedtest(client, st.mb, parallel);
  auto record = co_await std::move(measuring);
  if (!record) co_return std::unexpected(record.error().text());
  const auto& r = *record;
  std::string out;
  if (r.protocol) out += fmt::format("Transport: {}\n", *r.protocol);
  // The record carries the time it was stored at; none when it could not be saved.
  if (r.at != 0) {
    out += "Stored as this server's steering record: the next uploads pick their lane (QUIC vs parallel HTTPS) and "
           "fan-out from it (`nilvo cloud speedtest --forget` clears it).\n";
  } else {
    out += "Not stored: the measurement could not be saved (the profile is locked or its folder is not writable), "
           "so later uploads keep their defaults.\n";
  }
  out += "Upload:\n";
  out += fmt::format("  1 stream       {}\n", rate_text(r.single_up_bps));
  out += fmt::format("  {} parallel     {}  (aggregate)\n", r.parallel, rate_text(r.parallel_up_bps));
  out += "Download:\n";
  out += fmt::format("  1 stream       {}\n", rate_text(r.single_down_bps));
  out += fmt::format("  {} parallel     {}  (aggregate)\n", r.parallel, rate_text(r.parallel_down_bps));
  // The QUIC section appears only when that lane was measured, so its absence does not read as a
  // rate of zero.
  if (r.quic_up_bps) {
    out += "QUIC upload:\n";
    out += fmt::format("  1 connection   {}  (UDP, QUIC)\n", rate_text(*r.quic_up_bps));
  }
  out += "\nVerdict:\n";
  out += verdict_line("upload", r.single_up_bps, r.parallel_up_bps);
  out += verdict_line("download", r.single_down_bps, r.parallel_down_bps);
  print_stdout(out);
  co_return Result{};
}

// Tries the alternatives in turn and awaits the matching handler. The command is borrowed, so it
// must outlive the returned awaitable.
boost::asio::awaitable<Result> dispatch(const CloudClient& client, const CloudCommand& cmd) {
  if (std::holds_alternative<C::Status>(cmd.command)) { auto work = run_status(client); co_return co_await std::move(work); }
  if (const auto* c = std::get_if<C::Ls>(&cmd.command)) { auto work = run_ls(client, *c); co_return co_await std::move(work); }
  if (const auto* c = std::get_if<C::Up>(&cmd.command)) { auto work = run_up(client, *c); co_return co_await std::move(work); }
  if (const auto* c = std::get_if<C::Down>(&cmd.command)) { auto work = run_down(client, *c); co_return co_await std::move(work); }
  // The short commands print their confirmation only on success and then let text_of turn the
  // reply into the command's result.
  if (const auto* c = std::get_if<C::Rm>(&cmd.command)) {
    auto removing = cloud::cloud_rm(client, c->path, c->dir);
    auto r = co_await std::move(removing);
    if (r) print_stdout(fmt::format("Deleted {}\n", c->path));
    co_return text_of(r);
  }
  if (const auto* c = std::get_if<C::Mkdir>(&cmd.command)) {
    auto making = cloud::cloud_mkdir(client, c->path);
    auto r = co_await std::move(making);
    if (r) print_stdout(fmt::format("Created {}/\n", c->path));
    co_return text_of(r);
  }
  if (const auto* c = std::get_if<C::Mv>(&cmd.command)) {
    auto renaming = cloud::cloud_rename(client, c->from, c->to);
    auto r = co_await std::move(renaming);
    if (r) print_stdout(fmt::format("Renamed {} \xE2\x86\x92 {}\n", c->from, c->to));
    co_return text_of(r);
  }
  if (const auto* c = std::get_if<C::Share>(&cmd.command)) { auto work = run_share(client, *c); co_return co_await std::move(work); }
  if (std::holds_alternative<C::Shares>(cmd.command)) { auto work = run_shares(client); co_return co_await std::move(work); }
  if (const auto* c = std::get_if<C::EditShare>(&cmd.command)) { auto work = run_edit_share(client, *c); co_return co_await std::move(work); }
  if (const auto* c = std::get_if<C::Unshare>(&cmd.command)) {
    auto revoking = cloud::cloud_revoke_share(client, c->token);
    auto r = co_await std::move(revoking);
    if (r) print_stdout(fmt::format("Revoked {}\n", c->token));
    co_return text_of(r);
  }
  // The last alternative is taken without a test, so a new subcommand needs its own branch above;
  // otherwise std::get throws std::bad_variant_access here.
  const auto& st = std::get<C::Speedtest>(cmd.command);
  { auto work = run_speedtest(client, st); co_return co_await std::move(work); }
}

}  // namespace

// A limit of 0 means no cap, not an allowance of nothing.
std::string format_limit(std::uint64_t n) { return n == 0 ? "unlimited" : core::format_bytes(n); }

std::string rate_text(double bps) { return core::format_byte_rate(bps); }

std::string speedtest_summary(const cloud::SpeedtestRecord& r, std::int64_t now) {
  std::string age;
  // A record without a positive time is only called "earlier". Otherwise whole units are counted,
  // rounding down: 3599 seconds is "just now", 7200 is "2 h ago" and 200000 is "2 day(s) ago". A
  // record time ahead of the clock gives a negative age, which also reads "just now".
  if (r.at < 1) {
    age = "earlier";
  } else {
    const std::int64_t a = now - r.at;
    if (a <= 3599) age = "just now";
    else if (a < 86400) age = fmt::format("{} h ago", a / 3600);
    else age = fmt::format("{} day(s) ago", a / 86400);
  }
  return fmt::format("measured {} over {}: 1\xC3\x97 {}, {}\xC3\x97 {}, QUIC {}", age, r.protocol.value_or("HTTPS"),
                     rate_text(r.single_up_bps), r.parallel == 0 ? 1 : r.parallel, rate_text(r.parallel_up_bps),
                     r.quic_up_bps ? rate_text(*r.quic_up_bps) : std::string("not measured"));
}

std::string verdict_line(std::string_view direction, double single, double parallel) {
  // A single-stream rate of 0 gives ratio 0 instead of dividing by zero.
  const double ratio = single > 0 ? parallel / single : 0.0;
  // Parallel streams must be at least 1.6 times as fast to blame the single stream: 100 against 40
  // is 2.5 and does, 60 against 40 is 1.5 and does not. The literal below is split before "16 MiB"
  // because the hex escape would otherwise absorb those digits.
  if (ratio >= 1.6)
    return fmt::format("  {}: parallel is {:.1f}\xC3\x97 faster \xE2\x86\x92 limited by a SINGLE TCP stream; parallel "
                       "multipart helps (nilvo does it automatically for uploads \xE2\x89\xA5"
                       "16 MiB).\n",
                       direction, ratio);
  return fmt::format("  {}: parallel \xE2\x89\x88 single ({:.1f}\xC3\x97) \xE2\x86\x92 limited by the PIPE itself (your "
                     "ISP link / the server), not the stream.\n",
                     direction, ratio);
}

// Takes the command by value, so the arguments and the client both live in this coroutine's frame
// while the handlers hold references to them.
boost::asio::awaitable<Result> run_cloud_subcommand(Cloud cloud) {
  auto client = command_client(cloud);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The client's diagnostic lines (NILVO_CLOUD_QUIC_DEBUG) are events, which the entry prints on
  // standard error.
  auto running = dispatch(*client, cloud.command);
  // Awaiting here, instead of returning the inner awaitable, keeps that frame alive until the
  // handler has finished.
  co_return co_await std::move(running);
}

}  // namespace nilvo::cli
