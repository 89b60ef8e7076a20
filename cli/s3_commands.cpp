#include "cli/s3_commands.hpp"
#include "core/format_bytes.hpp"
#include "runtime/clock.hpp"
#include "s3/autotune.hpp"

#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/file_selection.hpp"
#include "cli/console.hpp"
#include "cli/progress_reporter.hpp"
#include "cli/sanitize.hpp"
#include "cli/settings.hpp"
#include "core/text.hpp"
#include "drive/client.hpp"
#include "drive/drive_store.hpp"
#include "drive/signin.hpp"
#include "platform/browser_launch.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/parallel_for.hpp"
#include "s3/browse.hpp"
#include "s3/client.hpp"
#include "s3/folders.hpp"
#include "s3/object_ops.hpp"
#include "s3/profiles.hpp"
#include "s3/providers.hpp"
#include "s3/speed_probe.hpp"
#include "s3/store.hpp"

namespace nilvo::cli {
namespace {

using Result = std::expected<void, std::string>;
namespace fs = std::filesystem;

std::string trimmed(std::string_view text) { return std::string(core::trim(text)); }

std::string size_text(std::uint64_t bytes) { return core::format_bytes(bytes); }

// How integrations are opened here: the network stores' HTTP options and the openers of the
// kinds built in other modules.
s3::ConnectOptions connect_options() {
  s3::ConnectOptions options;
  options.google_drive = drive::open_drive_store;
  return options;
}

}  // namespace

std::expected<s3::Profile, std::string> find_saved_integration(const std::string& text) {
  auto list = s3::load_profiles();
  if (!list) return std::unexpected(list.error());
  return s3::find_profile(*list, text);
}

std::expected<s3::StorageClient, std::string> read_saved_s3_secret(const std::string& text) {
  auto profile = find_saved_integration(text);
  if (!profile) return std::unexpected(profile.error());
  auto secret = s3::load_secret(*profile);
  if (!secret) return std::unexpected("could not read the saved secret: " + secret.error());
  return s3::connect_profile(*profile, *secret, connect_options());
}

namespace {

s3::TransferOptions transfer_options(std::size_t parallel) {
  s3::TransferOptions o;
  o.parallelism = parallel == 0 ? 1 : parallel;
  return o;
}

// --- management ----------------------------------------------------------------------------

Result providers() {
  std::string out = fmt::format("{:<22} {:<28} BACKEND\n", "ID", "NAME");
  for (const auto& p : s3::provider_catalogue()) {
    if (!p.planned && !drive::provider_available(p.id)) continue;
    out += fmt::format("{:<22} {:<28} {}{}\n", p.id, p.name, s3::provider_kind_name(p.kind),
                       p.planned ? "  (planned)" : "");
  }
  print_stdout(out);
  return {};
}

Result add(const S3Command::Add& a, const std::optional<drive::SignInResult>& signed_in) {
  const auto* info = s3::parse_provider_id(a.provider);
  if (info == nullptr) return std::unexpected(fmt::format("unknown provider '{}' (see `nilvo s3 providers`)", a.provider));
  if (!drive::provider_available(info->id))
    return std::unexpected(fmt::format(
        "'{}' is not available in this build — it needs credentials that were not compiled in (see docs/GDRIVE.md)",
        info->name));
  if (info->kind == s3::ProviderKind::GoogleDrive && !signed_in)
    return std::unexpected(std::string("Google Drive needs the browser sign-in"));
  auto p = s3::profile_from_fields({.id = {},
                                    .name = a.name,
                                    .provider_id = a.provider,
                                    .endpoint = a.endpoint,
                                    .region = a.region,
                                    .bucket = a.bucket,
                                    .access_key = a.access_key,
                                    .prefix = a.prefix,
                                    .path_style = a.path_style,
                                    .allow_http = a.allow_http,
                                    .checksum = a.checksum});
  if (info->kind == s3::ProviderKind::GoogleDrive) {
    // The sign-in decides these; --bucket, --access-key and --secret are not used.
    p.bucket = "Google Drive";
    p.access_key = signed_in->email;
  }
  if (p.bucket.empty()) return std::unexpected("--bucket is required for this provider");
  const std::string secret = info->kind == s3::ProviderKind::GoogleDrive ? signed_in->refresh_token
                             : info->kind == s3::ProviderKind::LocalMount ? std::string()
                                                                          : read_secret_access_key(a.secret);
  if (auto saved = s3::add_profile(p, secret); !saved) return saved;
  print_stdout(fmt::format("Saved integration '{}' ({}).\n", a.name, p.id));
  return {};
}

Result ls() {
  auto list = s3::load_profiles();
  if (!list) return std::unexpected(list.error());
  if (list->empty()) {
    print_stdout("(no integrations — add one with `nilvo s3 add`)\n");
    return {};
  }
  std::string out = fmt::format("{:<20} {:<24} {:<28} BUCKET\n", "NAME", "PROVIDER", "ENDPOINT");
  for (const auto& p : *list) {
    const auto* info = s3::parse_provider_id(p.provider_id);
    const std::string endpoint =
        p.endpoint.empty() ? fmt::format("(region {})", s3::region_or_default(trimmed(p.region))) : p.endpoint;
    out += fmt::format("{:<20} {:<24} {:<28} {}\n", p.name, info ? info->name : "S3", endpoint, p.bucket);
  }
  print_stdout(out);
  return {};
}

Result rm(const std::string& name) {
  auto p = find_saved_integration(name);
  if (!p) return std::unexpected(p.error());
  if (auto removed = s3::delete_profile(*p); !removed) return removed;
  print_stdout(fmt::format("Removed '{}'.\n", p->name));
  return {};
}

Result test(const std::string& name) {
  auto o = read_saved_s3_secret(name);
  if (!o) return std::unexpected(o.error());
  // The first entry of a listing under the integration's prefix (Drive: the account's address).
  auto ready = s3::drive_about(*o);
  if (!ready) {
    if (s3::is_missing_bucket_error(ready.error()))
      return std::unexpected(fmt::format(
          "{}\nHint: the bucket doesn't exist yet — create it with `nilvo s3 create-bucket {}`", ready.error(), name));
    return ready;
  }
  print_stdout(fmt::format("OK — '{}' is reachable.\n", name));
  return {};
}

// The bucket (or folder) of a saved integration, created; the secret read from the keychain.
Result make_bucket(const std::string& name, s3::Profile& found) {
  auto p = find_saved_integration(name);
  if (!p) return std::unexpected(p.error());
  found = *p;
  auto secret = s3::load_secret(*p);
  if (!secret) return std::unexpected("could not read the saved secret: " + secret.error());
  return s3::create_profile_bucket(*p, std::move(*secret));
}

Result create_bucket(const std::string& name) {
  s3::Profile p;
  if (auto made = make_bucket(name, p); !made) return made;
  print_stdout(fmt::format("Created bucket '{}'.\n", p.bucket));
  return {};
}

// The question on standard error with " [y/N]: "; yes exactly when the answer begins with y or Y.
bool confirm_yes_no(const std::string& question) {
  print_stderr(question + " [y/N]: ");
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  const auto answer = core::trim(line);
  return !answer.empty() && (answer.front() == 'y' || answer.front() == 'Y');
}

// --- objects ---------------------------------------------------------------------------------

Result list(const S3Command::List& l) {
  auto o = read_saved_s3_secret(l.name);
  if (!o) return std::unexpected(o.error());
  // Folders first, then by lower-cased name; the folder markers of object stores are left out.
  auto entries = s3::list_folder(*o, l.prefix);
  if (!entries) return std::unexpected(entries.error());
  std::string out;
  for (const auto& e : *entries) {
    if (e.is_dir) out += fmt::format("  {:>12}  {}/\n", "-", e.name);
    else out += fmt::format("  {:>12}  {}\n", size_text(e.size), e.name);
  }
  print_stdout(out.empty() ? std::string("(empty)\n") : out);
  return {};
}

// A key trimmed of white space and of every "/" at both ends: what it names below a root.
std::string_view bare_key(std::string_view key) { return core::trim(core::trim_unicode_space(key), "/"); }

// Whether anything is listed below `folder` (a key without its trailing "/").
bool holds_objects(const s3::StorageClient& o, const std::string& folder) {
  if (folder.empty()) return false;
  auto page = o.store->list(folder + "/", "/");
  return page && (!page->objects.empty() || !page->common_prefixes.empty());
}

// The folder form (under the prefix, with its trailing "/") of a key typed for one object that
// names a folder: the key below the prefix, or the bucket key with the prefix taken off.
std::optional<std::string> folder_form(const s3::StorageClient& o, std::string_view key) {
  const std::string bare(bare_key(key));
  if (bare.empty()) return std::nullopt;
  if (holds_objects(o, s3::join_key_path(o.prefix, bare))) return bare + "/";
  const std::string under = o.prefix + "/";
  if (!o.prefix.empty() && bare.starts_with(under) && holds_objects(o, bare)) return bare.substr(under.size()) + "/";
  return std::nullopt;
}

// The refusal of a one-object command whose key names no object (`error`: the store's text),
// told with the form the key wants: a folder is named with a trailing "/" below the prefix,
// one object by its whole key, the prefix included. `folder_verb` ("download", "delete")
// names what the folder form would do; empty when the command has no folder form.
std::string missing_object_text(const s3::StorageClient& o, std::string_view key, std::string error,
                                std::string_view folder_verb) {
  if (!folder_verb.empty()) {
    if (auto folder = folder_form(o, key)) {
      return fmt::format("'{}' is a folder \xE2\x80\x94 add a trailing / ({}) to {} it with everything in it", key,
                         *folder, folder_verb);
    }
  }
  const std::string bare(bare_key(key));
  if (o.prefix.empty() || bare.starts_with(o.prefix + "/")) return error;
  return fmt::format("{} (one object is named by its whole key, with the prefix {}/ of this integration: {}/{})", error,
                     o.prefix, o.prefix, bare);
}

bool names_no_object(const s3::StorageClient& o, const std::string& error, std::string_view key) {
  if (o.kind == s3::BackendKind::GoogleDrive && error.starts_with("no such file in Drive: ")) return true;
  return s3::is_no_such_object_error(error, key);
}

// One object by its key as typed, as the store takes it (object_path); a Drive path trimmed of
// "/" at both ends.
std::string object_key(const s3::StorageClient& o, std::string_view key) {
  return o.kind == s3::BackendKind::GoogleDrive ? std::string(core::trim(key, "/")) : s3::object_path(key);
}

// Whether the object `key` is there: refused as missing_object_text says when it is not.
Result object_exists(const s3::StorageClient& o, const std::string& key, std::string_view typed,
                     std::string_view folder_verb) {
  if (o.kind == s3::BackendKind::GoogleDrive) return {};  // Drive's own calls tell a missing path
  auto head = o.store->head(key);
  if (head) return {};
  if (!names_no_object(o, head.error(), key)) return std::unexpected(head.error());
  return std::unexpected(missing_object_text(o, typed, head.error(), folder_verb));
}

// The refusal of a folder delete that names the integration's root (the bucket, the prefix's
// whole folder, the Drive root).
std::string root_refusal(const s3::StorageClient& o) {
  if (o.kind == s3::BackendKind::GoogleDrive && o.prefix.empty()) return std::string(s3::kDriveRootText);
  return "refusing to delete every object of the integration \xE2\x80\x94 name a folder below its root";
}

// A folder command's refusal of a folder that holds nothing, told with the form it wants when
// the folder was typed with the integration's prefix before it (folders are named below it).
std::string folder_refusal(const s3::StorageClient& o, std::string_view folder, std::string error) {
  const std::string bare(bare_key(folder));
  const std::string under = o.prefix + "/";
  if (o.prefix.empty() || !bare.starts_with(under) || !error.starts_with("no objects under ")) return error;
  return fmt::format("{} (folders are named below the prefix {} of this integration: {}/)", error, under,
                     bare.substr(under.size()));
}

Result delete_objects(const S3Command::Delete& d) {
  auto o = read_saved_s3_secret(d.name);
  if (!o) return std::unexpected(o.error());
  if (bare_key(d.key).empty()) return std::unexpected(root_refusal(*o));
  if (!d.key.ends_with("/")) {
    // One object: its key as typed, the integration's prefix not put before it.
    const std::string key = object_key(*o, d.key);
    if (auto there = object_exists(*o, key, d.key, "delete"); !there) return there;
    const auto* drive_store = dynamic_cast<const drive::DriveStore*>(o->store.get());
    if (auto gone = drive_store ? drive_store->remove_existing(key) : o->store->remove(key); !gone)
      return std::unexpected(names_no_object(*o, gone.error(), key) ? missing_object_text(*o, d.key, gone.error(), "")
                                                                    : gone.error());
    print_stdout(fmt::format("Deleted {}\n", d.key));
    return {};
  }
  // A folder: below the integration's prefix.
  auto removed = s3::remove_folder(*o, std::string_view(d.key).substr(0, d.key.size() - 1));
  if (!removed) return std::unexpected(removed.error());
  print_stdout(fmt::format("Deleted {} object(s) under {}\n", *removed, d.key));
  return {};
}

Result move(const S3Command::Mv& m) {
  auto o = read_saved_s3_secret(m.name);
  if (!o) return std::unexpected(o.error());
  // Both keys as typed, the integration's prefix not put before them.
  if (bare_key(m.from).empty() || bare_key(m.to).empty()) return std::unexpected("no object key given");
  const std::string from = object_key(*o, m.from);
  const std::string to = object_key(*o, m.to);
  if (from == to) return std::unexpected("source and destination are the same object");
  if (auto there = object_exists(*o, from, m.from, ""); !there) return there;
  if (auto moved = s3::rename_item(*o, m.from, m.to); !moved)
    return std::unexpected(names_no_object(*o, moved.error(), from) ? missing_object_text(*o, m.from, moved.error(), "")
                                                                    : moved.error());
  print_stdout(fmt::format("Moved {} -> {}\n", m.from, m.to));
  return {};
}

Result make_folder(const S3Command::Mkdir& m) {
  auto o = read_saved_s3_secret(m.name);
  if (!o) return std::unexpected(o.error());
  const std::string key = s3::join_key_parts({o->prefix, m.path, ".keep"});
  if (auto put = o->store->put(key, std::string()); !put) return put;
  print_stdout(fmt::format("Created folder {}/\n", m.path));
  return {};
}

// Runs `transfer` while the progress line of `label` follows `progress.bytes` of
// `progress.total` on standard error (redrawn on each whole percent); on success the line is
// drawn complete and ended. The line is sampled beside the transfer, on a helper of the
// blocking pool.
Result with_progress(const std::string& label, s3::TransferProgress& progress, const std::function<Result()>& transfer) {
  ProgressPrinter printer(label);
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  Result result;
  runtime::parallel_for(2, 2, [&](std::size_t i, std::size_t) {
    if (i == 0) {
      result = transfer();
      std::lock_guard lock(mutex);
      finished = true;
      ended.notify_all();
      return;
    }
    // A resumed upload says so once, before its progress goes on.
    bool told_resume = false;
    auto tell_resume = [&] {
      const auto reused = progress.bytes_reused.load();
      if (reused == 0 || told_resume) return;
      told_resume = true;
      print_stderr(fmt::format("\rresuming the upload: {} of {} already stored ({} part(s))\n", size_text(reused),
                               size_text(progress.total.load()), progress.parts_reused.load()));
    };
    // The sampler wakes at once when the transfer ends: the command does not wait out a tick.
    std::unique_lock lock(mutex);
    while (!finished) {
      lock.unlock();
      tell_resume();
      const std::uint64_t total = progress.total.load();
      const std::uint64_t done = std::min(progress.bytes.load(), total);
      if (done < total) printer.update(done, total);
      lock.lock();
      ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; });
    }
    lock.unlock();
    tell_resume();
  });
  if (result) {
    printer.update(progress.total.load(), progress.total.load());
    print_stderr("\n");
  }
  return result;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The user's parallelism and source addresses on the opened integration.
void tune(s3::StorageClient& integration, std::size_t parallel,
          const std::vector<boost::asio::ip::address>& interface) {
  integration.parallel = parallel == 0 ? 1 : parallel;
  if (!interface.empty()) {
    integration.interfaces.clear();
    for (const auto& a : interface) integration.interfaces.push_back(a.to_string());
  }
}

// The bytes and rates of each source address of the latest transfer over several, on standard
// error; nothing when there was none.
void print_interface_report(const s3::InterfaceStats& stats) {
  const auto rows = s3::nic_progress(stats);
  if (rows.empty()) return;
  std::string out = "Per-interface:\n";
  for (const auto& row : rows)
    out += fmt::format("  {:<16} {:>10}  ({}/s)\n", row.ip, size_text(row.bytes),
                       size_text(static_cast<std::uint64_t>(row.bps)));
  print_stderr(out);
}

// What a folder upload left out, one note each on standard error: storage holds files, so
// links, empty folders and other entries are said, not dropped without a word.
void print_left_out(std::string_view local, const std::vector<s3::LeftOut>& left_out) {
  std::string base(local);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (const auto& l : left_out) {
    const std::string path = sanitize_for_terminal(base + "/" + l.relative);
    switch (l.kind) {
      case s3::LeftOut::Kind::Link: print_stderr("note: not uploaded: " + path + " (a symbolic link)\n"); break;
      case s3::LeftOut::Kind::EmptyFolder: print_stderr("note: not uploaded: " + path + "/ (an empty folder)\n"); break;
      case s3::LeftOut::Kind::Special: print_stderr("note: not uploaded: " + path + " (not a regular file)\n"); break;
    }
  }
}

Result upload(const S3Command::Up& u) {
  auto o = read_saved_s3_secret(u.name);
  if (!o) return std::unexpected(o.error());
  tune(*o, u.parallel, u.interface);
  std::error_code ec;
  const fs::path local(u.local);
  if (fs::is_directory(local, ec)) {
    s3::TransferProgress progress;
    std::size_t count = 0;
    std::vector<s3::LeftOut> left_out;
    auto sent = with_progress("Uploading " + u.local + "/", progress, [&]() -> Result {
      auto done = s3::upload_folder(*o, local, u.dest, {}, &progress, {}, &left_out);
      if (!done) return std::unexpected(done.error());
      count = *done;
      return {};
    });
    if (!sent) return sent;
    print_left_out(u.local, left_out);
    print_stdout(fmt::format("Uploaded {} file(s) from {}/\n", count, u.local));
    return {};
  }
  const std::string file_name = local.filename().string();
  if (file_name.empty() || file_name == "." || file_name == "..") return std::unexpected(fmt::format("not a file: {}", u.local));
  // The destination trimmed of blanks and of "/" at its ends, under the prefix; inside it a
  // key keeps what was typed ("a//b" stays).
  const std::string key = s3::join_key_prefix(s3::join_key_path(o->prefix, u.dest), file_name);
  s3::TransferProgress progress;
  progress.total = file_size_or_zero(local);
  auto sent = with_progress("Uploading " + file_name, progress, [&]() {
    return s3::upload_file(*o, local, key, transfer_options(o->parallel), &progress);
  });
  if (!sent) return sent;
  print_interface_report(*o->interface_stats);
  print_stdout(fmt::format("Uploaded {} -> {}\n", u.local, key));
  return {};
}

Result down(const S3Command::Down& d) {
  auto o = read_saved_s3_secret(d.name);
  if (!o) return std::unexpected(o.error());
  tune(*o, d.parallel, d.interface);
  std::error_code ec;
  if (!d.key.ends_with("/")) {
    // One object: its key exactly as typed, the integration's prefix not put before it (a
    // folder download and every upload go under the prefix).
    const std::string& key = d.key;
    const std::string file_name = s3::sanitize_download_name(d.key);
    fs::path dest;
    if (d.out.empty()) dest = fs::path(".") / file_name;
    else if (d.out.ends_with("/") || d.out.ends_with("\\") || fs::is_directory(d.out, ec)) dest = fs::path(d.out) / file_name;
    else dest = d.out;
    auto info = o->store->head(key);
    if (!info) {
      return std::unexpected(names_no_object(*o, info.error(), key)
                                 ? missing_object_text(*o, d.key, info.error(), "download")
                                 : info.error());
    }
    s3::TransferProgress progress;
    progress.total = info->size;
    auto got = with_progress("Downloading " + file_name, progress, [&]() {
      auto options = transfer_options(o->parallel);
      options.known_size = info->size;  // the size just asked for: no second HEAD
      return s3::download_object(*o, key, dest, options, &progress);
    });
    if (!got) return got;
    print_interface_report(*o->interface_stats);
    if (auto unverified = progress.first_unverified())
      print_stderr(fmt::format("note: {} could not be verified: {}\n", sanitize_for_terminal(d.key), unverified->second));
    print_stdout(fmt::format("Saved {} -> {}\n", d.key, dest.string()));
    return {};
  }
  const fs::path folder = d.out.empty() ? fs::path(".") : fs::path(d.out);
  const std::string folder_prefix(core::trim(d.key, "/").empty() ? "" : std::string(d.key.substr(0, d.key.find_last_not_of('/') + 1)));
  s3::TransferProgress progress;
  std::size_t count = 0;
  auto got = with_progress("Downloading " + d.key, progress, [&]() -> Result {
    auto saved = s3::download_folder(*o, folder_prefix, folder, {}, &progress);
    if (!saved) return std::unexpected(folder_refusal(*o, folder_prefix, saved.error()));
    count = *saved;
    return {};
  });
  if (!got) return got;
  if (auto unverified = progress.first_unverified()) {
    print_stderr(fmt::format("note: {} object(s) could not be verified (the first, {}: {})\n", progress.unverified(),
                             sanitize_for_terminal(unverified->first), unverified->second));
  }
  print_stdout(fmt::format("Saved {} object(s) from {} -> {}\n", count, d.key, folder.string()));
  return {};
}

// An upload that finds no bucket offers to create it, then tries once more.
Result up(const S3Command::Up& u) {
  auto first = upload(u);
  if (first || !s3::is_missing_bucket_error(first.error())) return first;
  if (!confirm_yes_no(fmt::format("\nBucket does not exist. Create it for '{}'?", u.name))) return first;
  s3::Profile p;
  if (auto made = make_bucket(u.name, p); !made) return made;
  std::error_code ec;
  print_stderr(fmt::format("Created bucket '{}'. Retrying{}\n", p.bucket,
                           fs::is_directory(u.local, ec) ? "\xE2\x80\xA6" : " upload\xE2\x80\xA6"));
  return upload(u);
}

// --- measuring ---------------------------------------------------------------------------

std::uint64_t mib_bytes(std::uint64_t mb) {
  return mb > std::numeric_limits<std::uint64_t>::max() / 1048576 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : mb * 1048576;
}

// A rate as "<size>/s  (<x.y> Mbps)" parts: the whole bytes per second and the megabits.
std::uint64_t whole_rate(double bps) {
  if (!(bps > 0)) return 0;
  if (bps >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bps);
}

Result autotune(const S3Command::Autotune& a) {
  auto o = read_saved_s3_secret(a.name);
  if (!o) return std::unexpected(o.error());
  print_stderr(fmt::format("Autotuning '{}' ({} MiB probe, ~{} MiB traffic: 1 up + 4 down)\xE2\x80\xA6\n", a.name, a.mb,
                           a.mb * 5));
  const std::uint64_t probe = std::max<std::uint64_t>(mib_bytes(a.mb), 8ull * 1024 * 1024);
  auto tuned = s3::autotune_parallelism(*o->store, o->prefix, probe);
  if (!tuned) return std::unexpected(tuned.error());
  std::string out = "Parallelism  Throughput\n";
  for (const auto& row : tuned->samples) {
    out += fmt::format("  {:<4}       {}/s  ({:.1f} Mbps)\n", row.parallelism, size_text(whole_rate(row.bytes_per_sec)),
                       row.bytes_per_sec * 8 / 1e6);
  }
  out += fmt::format("Recommended: --parallel {}\n", tuned->recommended);
  print_stdout(out);
  return {};
}

Result speedtest(const S3Command::Speedtest& t) {
  auto o = read_saved_s3_secret(t.name);
  if (!o) return std::unexpected(o.error());
  print_stderr(fmt::format("Speedtest '{}': {} MiB up + down\xE2\x80\xA6\n", t.name, t.mb));
  auto probed = s3::speed_probe(*o->store, o->prefix, std::max<std::uint64_t>(mib_bytes(t.mb), 1), t.parallel);
  if (!probed) return std::unexpected(probed.error());
  print_stdout(fmt::format("Upload:   {:>9}/s  ({:.1f} Mbps)\nDownload: {:>9}/s  ({:.1f} Mbps)\n",
                           size_text(whole_rate(probed->up_bps)), probed->up_bps * 8 / 1e6,
                           size_text(whole_rate(probed->down_bps)), probed->down_bps * 8 / 1e6));
  return {};
}

Result run(const S3Command& cmd, const std::optional<drive::SignInResult>& signed_in) {
  using C = S3Command;
  return std::visit(
      [&signed_in](const auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Providers>) return providers();
        else if constexpr (std::is_same_v<T, C::Add>) return add(c, signed_in);
        else if constexpr (std::is_same_v<T, C::Ls>) return ls();
        else if constexpr (std::is_same_v<T, C::Rm>) return rm(c.name);
        else if constexpr (std::is_same_v<T, C::Test>) return test(c.name);
        else if constexpr (std::is_same_v<T, C::CreateBucket>) return create_bucket(c.name);
        else if constexpr (std::is_same_v<T, C::Autotune>) return autotune(c);
        else if constexpr (std::is_same_v<T, C::Speedtest>) return speedtest(c);
        else if constexpr (std::is_same_v<T, C::Delete>) return delete_objects(c);
        else if constexpr (std::is_same_v<T, C::Mv>) return move(c);
        else if constexpr (std::is_same_v<T, C::Mkdir>) return make_folder(c);
        else if constexpr (std::is_same_v<T, C::List>) return list(c);
        else if constexpr (std::is_same_v<T, C::Up>) return up(c);
        else return down(c);
      },
      cmd.command);
}

}  // namespace

std::string read_secret_access_key(const std::string& option_value) {
  if (!option_value.empty()) {
    print_stderr(
        "nilvo: warning: a secret given with --secret can be read by other users of this machine (process "
        "list, shell history); prefer NILVO_S3_SECRET or the prompt\n");
    return option_value;
  }
  if (auto env = s3_secret_setting(); env && !env->empty()) return *env;
  print_stderr("Secret access key: ");
  const bool console = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (console && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (console) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    print_stderr("\n");
  }
  return trimmed(line);
}

namespace {

// `nilvo s3 add` for Google Drive: the browser sign-in, before the integration is saved.
boost::asio::awaitable<std::expected<drive::SignInResult, std::string>> google_drive_sign_in() {
  using Result = std::expected<drive::SignInResult, std::string>;
  auto config = drive::drive_oauth_config();
  if (!config) co_return Result(std::unexpected(config.error()));
  auto start = drive::begin_drive_sign_in(co_await boost::asio::this_coro::executor, *config);
  if (!start) co_return Result(std::unexpected(start.error()));
  print_stderr("Opening your browser for the Google sign-in\xE2\x80\xA6\nIf it doesn't open, visit:\n  " + start->url + "\n");
  (void)platform::open_browser(start->url);  // a failed launch leaves the printed URL
  auto signing = drive::drive_sign_in(std::move(*start), std::move(*config));
  auto signed_in = co_await std::move(signing);
  if (signed_in) print_stderr("Signed in as " + signed_in->email + ".\n");
  co_return signed_in;
}

bool adds_google_drive(const S3Command& cmd) {
  const auto* a = std::get_if<S3Command::Add>(&cmd.command);
  if (a == nullptr) return false;
  const auto* info = s3::parse_provider_id(a->provider);
  return info != nullptr && info->kind == s3::ProviderKind::GoogleDrive && drive::provider_available(info->id);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_s3_subcommand(S3Command cmd) {
  std::optional<drive::SignInResult> signed_in;
  if (adds_google_drive(cmd)) {
    auto signing = google_drive_sign_in();
    auto result = co_await std::move(signing);
    if (!result) co_return std::expected<void, std::string>(std::unexpected(result.error()));
    signed_in = std::move(*result);
  }
  auto work = runtime::run_blocking([cmd = std::move(cmd), signed_in = std::move(signed_in)]() { return run(cmd, signed_in); });
  co_return co_await std::move(work);
}

}  // namespace nilvo::cli
