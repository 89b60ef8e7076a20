/*
 * Carries out what the user does on the cloud page. dispatch_cloud_action is the way in: it
 * changes the tab at once and, where the service or the disk is needed, starts a background task
 * that gets a client and the tab's result channel. Work under way is noted in the tab under a
 * fresh id, so that a later result can be matched to it. Dialogs keep their subject in an
 * optional: asking fills it, confirming takes it out before acting, and a second confirm therefore
 * finds nothing to do.
 */
#include "gui/views/cloud/cloud_actions.hpp"

#include "cloud/targets.hpp"
#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/views/cloud/cloud_tasks.hpp"
#include "s3/folders.hpp"
#include "s3/store.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

namespace nilvo::gui::views {

namespace fs = std::filesystem;
using Kind = CloudAction::Kind;

namespace {

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

CloudTaskArgs task_args(CloudTab& tab, const std::string& signal_url) {
  return CloudTaskArgs{tab_cloud_client(tab, signal_url), tab.result_tx};
}

// Indexes come from actions and may be past the end of a list that has since changed; those give
// null. The pointer leads into tab.entries and must not be used once that list changes.
const CloudRow* row_at(const CloudTab& tab, std::uint64_t index) {
  return index < tab.entries.size() ? &tab.entries[index] : nullptr;
}

// Notes the path under a new id and clears the last error, so that an error shown afterwards does
// not belong to an earlier operation.
std::uint64_t start_op(CloudTab& tab, std::string path) {
  const std::uint64_t op = tab.next_op_id++;
  tab.ops.emplace(op, RunningOp{std::move(path)});
  tab.error.reset();
  return op;
}

std::string name_of(const std::string& local, std::string_view fallback) {
  std::string name = cloud::final_name(fs::path(local));
  return name.empty() ? std::string(fallback) : name;
}

// Whole decimal number with one optional "+", below 2^64.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  // from_chars does not accept a plus sign, so one is dropped first. "+5" gives 5, while "++5"
  // fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large: 18446744073709551616 is 2^64, which from_chars reports as
  // out of range, and the result is empty.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A bad limit puts its message in the form and returns before any task starts, with the form's
// input kept.
void create_share(CloudTab& tab, const std::string& signal_url) {
  auto args = task_args(tab, signal_url);
  if (!tab.share_target) return;
  auto limit = parse_share_limit(tab.share_max_downloads);
  if (!limit) {
    tab.share_form_error = limit.error();
    return;
  }
  cloud::ShareRequest request;
  request.path = tab.share_target->path;
  request.dir = tab.share_target->is_dir;
  // A password of spaces only counts as none.
  if (auto password = trimmed(tab.share_password); !password.empty()) request.password = std::move(password);
  // Choice 0 yields 0 seconds, which is sent as no expiry at all: the field stays unset.
  if (auto secs = share_expiry_secs(tab.share_expiry); secs && *secs != 0) request.expires_secs = secs;
  request.max_downloads = *limit;
  // Must be read before the request is moved into the task below.
  tab.share_with_password = request.password.has_value();
  tab.share_creating = true;
  tab.share_form_error.reset();
  tab.share_created.reset();
  tab.tasks->create_share_task(std::move(args), std::move(request));
}

// Only what the user changed goes into the update; fields left unset stand for no change. As in
// create_share, a bad limit stops it before a task is started.
void save_share_edit(CloudTab& tab, const std::string& signal_url) {
  if (!tab.edit_share) return;
  auto limit = parse_edit_limit(tab.edit_max_downloads);
  if (!limit) {
    tab.edit_form_error = limit.error();
    return;
  }
  cloud::ShareUpdate update;
  if (tab.edit_expiry == 1) {
    update.expires_secs = 0;
  } else if (tab.edit_expiry >= 2 && tab.edit_expiry <= 5) {
    update.expires_secs = share_expiry_secs(static_cast<std::uint8_t>(tab.edit_expiry - 1));
  }
  update.max_downloads = *limit;
  // The remove choice wins over anything typed. A blank password without it leaves the field
  // unset.
  if (tab.edit_remove_password) {
    update.password = std::string();
  } else if (auto password = trimmed(tab.edit_password); !password.empty()) {
    update.password = std::move(password);
  }
  auto args = task_args(tab, signal_url);
  tab.share_updating = true;
  tab.edit_form_error.reset();
  tab.tasks->update_share_task(std::move(args), tab.edit_share->token, std::move(update));
}

// Tracked in `revoking`, not in `ops`, and the last error is left standing. The token is copied
// into the map first, because the task then takes it by move.
void revoke_share(CloudTab& tab, std::string token, const std::string& signal_url) {
  auto args = task_args(tab, signal_url);
  const std::uint64_t op = tab.next_op_id++;
  tab.revoking.emplace(op, token);
  tab.tasks->revoke_share_task(std::move(args), op, std::move(token));
}

// An id that is no longer in the list cancels nothing, but the notice is still set and the listing
// and status are still fetched.
void cancel_job(CloudTab& tab, std::uint64_t id, const std::string& signal_url) {
  auto it = std::find_if(tab.jobs.begin(), tab.jobs.end(), [&](const CloudJob& j) { return j.id == id; });
  std::optional<JobCleanup> cleanup;
  if (it != tab.jobs.end()) {
    // Copied now because erasing the job below drops its holder. Upload jobs have none, and a
    // download's may still be empty.
    if (it->cleanup) cleanup = it->cleanup->copy();
    if (it->task) it->task->cancel();
  }
  std::erase_if(tab.jobs, [&](const CloudJob& j) { return j.id == id; });
  // The download's partial target goes (its task also removes it as it unwinds).
  if (cleanup) tab.tasks->cleanup(std::move(*cleanup));
  tab.notice = tr("s3.canceled");
  fetch_listing(tab, signal_url);
  fetch_status(tab, signal_url);
}

void start_speedtest(CloudTab& tab, const std::string& signal_url) {
  tab.speedtest_open = true;
  // Starting again while a test runs only brings its box back; a second test is not started.
  if (tab.speedtest_running) return;
  auto args = task_args(tab, signal_url);
  tab.speedtest_running = true;
  tab.speedtest_result.reset();
  tab.error.reset();
  tab.notice.reset();
  // Emptied before the task gets it, so that the last test's phase does not show at the start of
  // this one.
  tab.speedtest_phase->set(std::string());
  tab.speedtest_task = tab.tasks->speedtest(std::move(args), 4, tab.speedtest_phase);
}

// Closing also cancels. The running mark must be cleared here, or start_speedtest would return
// early at the next try.
void close_speedtest(CloudTab& tab) {
  tab.speedtest_open = false;
  if (tab.speedtest_task) tab.speedtest_task->cancel();
  tab.speedtest_task.reset();
  tab.speedtest_running = false;
}

void download_row(CloudTab& tab, std::uint64_t index, runtime::SteadyTime now, const std::string& signal_url) {
  const CloudRow* row = row_at(tab, index);
  if (row == nullptr) return;
  // The name comes from the listing and becomes part of a local path. With std::filesystem an
  // absolute right-hand side would replace the download folder, so the name goes through the
  // sanitizer before it is joined.
  const fs::path destination = fs::path(tab.download_dir) / s3::sanitize_download_name(row->entry.name);
  // The first try asks about an existing file. The answer comes back as ReplaceDownload or
  // KeepBothDownload, which start the download again in another mode.
  start_cloud_download(tab, *row, destination.string(), cloud::ConflictMode::ask, now, signal_url);
}

// Reached straight from rename_entry or, after the question about an existing file, from
// ConfirmOverwrite. The operation is noted under the old path.
void send_rename(CloudTab& tab, PendingRename rename, const std::string& signal_url) {
  auto args = task_args(tab, signal_url);
  const std::uint64_t op = start_op(tab, rename.from);
  tab.tasks->rename(std::move(args), op, rename.from, std::move(rename.to), std::move(rename.name));
}

}  // namespace

// "a/b/c" gives "a/b". A path without a slash lies in the root, whose path is empty, and the
// root's parent is the root itself.
std::string parent_cloud_path(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Pairs of path and shown name, the root first. "a/b" adds ("a", "a") and ("a/b", "b"), so a click
// on a crumb can open its path as it is.
std::vector<std::pair<std::string, std::string>> cloud_breadcrumbs(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> crumbs{{"", tr("cloud.root")}};
  std::size_t start = 0;
  while (start < path.size()) {
    auto slash = path.find('/', start);
    // For the last part the end of the path stands in for the slash; `start` then passes the end
    // and the loop stops.
    if (slash == std::string_view::npos) slash = path.size();
    // Empty parts are skipped: "a//b" has crumbs for a and b only.
    if (slash > start) crumbs.emplace_back(std::string(path.substr(0, slash)), std::string(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return crumbs;
}

// Three outcomes: blank is an empty optional, no limit; " 5 " is 5; "0", "-1" and "abc" are
// errors.
std::expected<std::optional<std::uint64_t>, std::string> parse_share_limit(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  if (t.empty()) return std::optional<std::uint64_t>();
  auto n = whole_number(t);
  if (!n || *n == 0) {
    return std::unexpected(tr_or("cloud.share_limit_error", "Enter a whole number greater than zero, or leave this blank."));
  }
  return std::optional<std::uint64_t>(*n);
}

// Differs from parse_share_limit in one value: 0 is accepted and passed on, since here it means
// unlimited and blank means keep the current limit.
std::expected<std::optional<std::uint64_t>, std::string> parse_edit_limit(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  if (t.empty()) return std::optional<std::uint64_t>();
  auto n = whole_number(t);
  if (!n) return std::unexpected(tr_or("cloud.edit_limit_help", "Blank keeps the current limit; 0 means unlimited."));
  return std::optional<std::uint64_t>(*n);
}

// Choices 1 to 4 are an hour, a day, 7 days and 30 days in seconds. Choice 0 and anything above 4
// give 0, so the optional is always filled and callers must test for zero.
std::optional<std::uint64_t> share_expiry_secs(std::uint8_t choice) {
  constexpr std::uint64_t kSecs[] = {0, 3600, 86400, 604800, 2592000};
  return choice < 5 ? kSecs[choice] : 0;
}

// A name of spaces only does nothing. The folder is made inside the one the tab shows now.
void create_folder(CloudTab& tab, std::string name, const std::string& signal_url) {
  std::string clean = trimmed(name);
  if (clean.empty()) return;
  auto args = task_args(tab, signal_url);
  std::string path = s3::join_key_prefix(tab.cloud_path, clean);
  const std::uint64_t op = start_op(tab, path);
  tab.tasks->mkdir(std::move(args), op, std::move(path), std::move(clean));
}

// Works from a row rather than an index, so a list refreshed while the confirmation was open
// cannot make it delete another entry.
void delete_entry(CloudTab& tab, const CloudRow& row, const std::string& signal_url) {
  auto args = task_args(tab, signal_url);
  const std::uint64_t op = start_op(tab, row.path);
  tab.tasks->remove(std::move(args), op, row.path, row.entry.is_dir, row.entry.name);
}

void rename_entry(CloudTab& tab, std::size_t index, std::string name, const std::string& signal_url) {
  const CloudRow* row = row_at(tab, index);
  // The index is looked up again at commit, so a row that is gone ends the rename quietly. Folders
  // are not renamed.
  if (row == nullptr || row->entry.is_dir) return;
  std::string clean = trimmed(name);
  if (clean.empty()) return;
  // The new name lies beside the row's own object, wherever the browser is now.
  const std::string folder = parent_cloud_path(row->path);
  PendingRename rename{row->path, s3::join_key_prefix(folder, clean), clean};
  // The service replaces a file already at the new name: another file of that name among the
  // listed rows (the row's own folder) is asked about first, as an upload onto it is.
  for (const CloudRow& other : tab.entries) {
    // The row itself is skipped by its path, so a rename to the same name raises no question.
    // Folders of that name are not asked about.
    if (other.entry.is_dir || other.entry.name != clean || other.path == row->path) continue;
    PendingOverwrite pending;
    pending.items.push_back(OverwriteItem{other.entry.name, other.entry.size, other.entry.modified});
    pending.dest = folder;
    // The rename waits inside the question and is what tells ConfirmOverwrite to rename rather
    // than upload. Moving it is possible only because the function returns right after; without a
    // match it is still needed below.
    pending.rename = std::move(rename);
    pending.wait_enter_up = true;
    tab.overwrite = std::move(pending);
    tab.focus_request = CloudFocus::Overwrite;
    return;
  }
  send_rename(tab, std::move(rename), signal_url);
}

// Starts no upload yet, only the check, which is given the folder open now. The jobs themselves
// begin in start_upload_jobs with an explicit destination.
void start_uploads(CloudTab& tab, std::vector<std::string> paths, bool folder, const std::string& signal_url) {
  if (paths.empty()) return;
  auto args = task_args(tab, signal_url);
  tab.upload_checking = true;
  tab.tasks->check_upload(std::move(args), std::move(paths), folder, tab.cloud_path);
}

// One job for each path. `dest` is passed in rather than read from the tab, as the user may have
// moved to another folder while a question was open.
void start_upload_jobs(CloudTab& tab, const std::vector<std::string>& paths, bool folder, const std::string& dest,
                       runtime::SteadyTime now, const std::string& signal_url) {
  for (const auto& local : paths) {
    auto args = task_args(tab, signal_url);
    std::string name = name_of(local, "upload.bin");
    CloudJob job;
    job.id = tab.next_job_id++;
    job.is_upload = true;
    job.started = now;
    job.label = fill_placeholders(tr(folder ? "s3.uploading_folder" : "s3.uploading"), {{"{name}", name}});
    // The spec carries the job's progress holder, through which the task's progress reaches the
    // job's row.
    UploadJobSpec spec{job.id, local, name, dest, s3::join_key_prefix(dest, name), folder, job.progress};
    tab.notice.reset();
    job.task = tab.tasks->upload(std::move(args), std::move(spec));
    tab.jobs.push_back(std::move(job));
  }
}

void start_cloud_download(CloudTab& tab, const CloudRow& row, std::string destination, cloud::ConflictMode mode,
                    runtime::SteadyTime now, const std::string& signal_url) {
  auto args = task_args(tab, signal_url);
  CloudJob job;
  job.id = tab.next_job_id++;
  job.is_upload = false;
  job.started = now;
  job.label = fill_placeholders(tr(row.entry.is_dir ? "s3.downloading_folder" : "s3.downloading"),
                                {{"{name}", row.entry.name}});
  // The total is set before the task starts, so progress begins at 0 of the row's size rather than
  // with no total.
  job.progress->set(JobProgress{0, row.entry.size});
  // Must be made before the spec is built, which takes a copy of the pointer; cancel_job later
  // reads through it what has to be removed.
  job.cleanup = std::make_shared<Shared<std::optional<JobCleanup>>>();
  tab.notice.reset();
  DownloadJobSpec spec{job.id, row, std::move(destination), mode, job.progress, job.cleanup};
  job.task = tab.tasks->download(std::move(args), std::move(spec));
  tab.jobs.push_back(std::move(job));
}

// Runs one action to its end; tasks it starts report later. Where an action carries an index or a
// token, it is checked against the current lists, and one that no longer fits does nothing or
// opens an empty field.
void dispatch_cloud_action(CloudTab& tab, CloudAction action, runtime::SteadyTime now, const std::string& signal_url) {
  switch (action.kind) {
    case Kind::None:
    case Kind::SignIn: return;
    case Kind::ShowFiles: tab.show_shares = false; return;
    case Kind::ShowShares:
      tab.show_shares = true;
      fetch_shares(tab, signal_url);
      return;
    case Kind::Retry:
      tab.error.reset();
      // Reloads what the user is looking at: the shares only once a status has loaded and their
      // view is open, otherwise the files and the status.
      if (tab.status_loaded && tab.show_shares) {
        fetch_shares(tab, signal_url);
      } else {
        fetch_listing(tab, signal_url);
        fetch_status(tab, signal_url);
      }
      return;
    case Kind::Refresh:
      fetch_listing(tab, signal_url);
      fetch_status(tab, signal_url);
      return;
    case Kind::GoUp:
      tab.cloud_path = parent_cloud_path(tab.cloud_path);
      fetch_listing(tab, signal_url);
      return;
    case Kind::OpenFolder:
      // Joins a name to the current folder, whereas OpenPath below takes a complete path, such as
      // a crumb's.
      tab.cloud_path = s3::join_key_prefix(tab.cloud_path, action.text);
      fetch_listing(tab, signal_url);
      return;
    case Kind::OpenPath:
      tab.cloud_path = std::move(action.text);
      fetch_listing(tab, signal_url);
      return;
    case Kind::UploadFiles:
    case Kind::UploadFolder:
      // One picker at a time: uploads and the download folder share this mark, which is set before
      // the task starts so that a second click is ignored.
      if (tab.picking) return;
      tab.picking = true;
      tab.tasks->pick(task_args(tab, signal_url), action.kind == Kind::UploadFolder);
      return;
    case Kind::ChooseDownloadDir:
      if (tab.picking) return;
      tab.picking = true;
      tab.tasks->pick_download_dir(task_args(tab, signal_url));
      return;
    case Kind::DownloadFile:
    case Kind::DownloadFolder: download_row(tab, action.number, now, signal_url); return;
    case Kind::CancelJob: cancel_job(tab, action.number, signal_url); return;
    case Kind::AskDelete:
      if (const CloudRow* row = row_at(tab, action.number)) {
        // A copy of the row, since the list may be fetched anew while the question is open.
        tab.delete_confirm = *row;
        tab.focus_request = CloudFocus::DeleteConfirm;
      }
      return;
    case Kind::ConfirmDelete:
      if (auto row = std::exchange(tab.delete_confirm, std::nullopt)) delete_entry(tab, *row, signal_url);
      return;
    case Kind::CancelDelete: tab.delete_confirm.reset(); return;
    case Kind::StartRename: {
      tab.rename_row = action.number;
      const CloudRow* row = row_at(tab, action.number);
      // Only the index is kept, with the current name as the starting text; if the row is gone the
      // text starts blank.
      tab.rename_text = row ? row->entry.name : std::string();
      tab.focus_request = CloudFocus::Rename;
      return;
    }
    case Kind::CommitRename:
      if (auto row = std::exchange(tab.rename_row, std::nullopt)) {
        rename_entry(tab, *row, std::exchange(tab.rename_text, std::string()), signal_url);
      }
      return;
    case Kind::CancelRename:
      tab.rename_row.reset();
      tab.rename_text.clear();
      return;
    case Kind::OpenNewFolder:
      tab.new_folder_open = true;
      tab.new_folder_name.clear();
      tab.focus_request = CloudFocus::NewFolder;
      return;
    case Kind::CommitNewFolder:
      // The exchange closes the field and tells whether it was open, so a commit that arrives
      // twice creates one folder.
      if (std::exchange(tab.new_folder_open, false)) {
        create_folder(tab, std::exchange(tab.new_folder_name, std::string()), signal_url);
      }
      return;
    case Kind::CancelNewFolder:
      tab.new_folder_open = false;
      tab.new_folder_name.clear();
      return;
    case Kind::OpenShare:
      if (const CloudRow* row = row_at(tab, action.number)) {
        tab.share_target = ShareTarget{row->path, row->entry.name, row->entry.is_dir};
        tab.share_password.clear();
        tab.share_max_downloads.clear();
        // Preselects 7 days: choice 3 is 604800 seconds in share_expiry_secs.
        tab.share_expiry = 3;
        tab.share_form_error.reset();
        tab.share_created.reset();
        tab.focus_request = CloudFocus::Share;
      }
      return;
    case Kind::CreateShare: create_share(tab, signal_url); return;
    case Kind::CloseShareDialog:
      tab.share_target.reset();
      tab.share_created.reset();
      tab.share_form_error.reset();
      return;
    case Kind::AskRevoke:
      tab.revoke_confirm = std::move(action.text);
      tab.focus_request = CloudFocus::RevokeConfirm;
      return;
    case Kind::ConfirmRevoke:
      if (auto token = std::exchange(tab.revoke_confirm, std::nullopt)) revoke_share(tab, std::move(*token), signal_url);
      return;
    case Kind::CancelRevoke: tab.revoke_confirm.reset(); return;
    case Kind::EditShare: {
      auto it = std::find_if(tab.shares.begin(), tab.shares.end(),
                             [&](const cloud::ShareInfo& s) { return s.token == action.text; });
      // A share no longer in the list opens no form.
      if (it == tab.shares.end()) return;
      tab.edit_share = *it;
      // Each field starts at its "no change" value, so saving an untouched form sends an update
      // with nothing set.
      tab.edit_expiry = 0;
      tab.edit_max_downloads.clear();
      tab.edit_password.clear();
      tab.edit_remove_password = false;
      tab.edit_form_error.reset();
      tab.focus_request = CloudFocus::EditShare;
      return;
    }
    case Kind::SaveShareEdit: save_share_edit(tab, signal_url); return;
    case Kind::CloseEditShare:
      tab.edit_share.reset();
      tab.edit_password.clear();
      tab.edit_form_error.reset();
      return;
    case Kind::StartSpeedtest: start_speedtest(tab, signal_url); return;
    case Kind::CloseSpeedtest: close_speedtest(tab); return;
    case Kind::ToggleQuic: tab.quic_uploads = !tab.quic_uploads; return;
    case Kind::SetHttpLane:
      // Only 0 to 2 are taken. The check comes before the cast, which would otherwise turn 256
      // into 0.
      if (action.number <= 2) tab.http_lane = static_cast<std::uint8_t>(action.number);
      return;
    case Kind::ForgetSpeedtest: tab.tasks->forget_record(task_args(tab, signal_url)); return;
    case Kind::ConfirmOverwrite:
      if (auto pending = std::exchange(tab.overwrite, std::nullopt)) {
        // One question serves both cases: a stored rename is sent, otherwise the uploads start
        // into the folder kept with the question.
        if (pending->rename) {
          send_rename(tab, std::move(*pending->rename), signal_url);
        } else {
          start_upload_jobs(tab, pending->paths, pending->folder, pending->dest, now, signal_url);
        }
      }
      return;
    case Kind::CancelOverwrite: tab.overwrite.reset(); return;
    case Kind::ReplaceDownload:
      if (auto c = std::exchange(tab.download_conflict, std::nullopt)) {
        // A new job with a new id, using the row and destination stored with the conflict, so it
        // does not depend on the folder now shown.
        start_cloud_download(tab, c->row, c->destination, cloud::ConflictMode::replace, now, signal_url);
      }
      return;
    case Kind::KeepBothDownload:
      if (auto c = std::exchange(tab.download_conflict, std::nullopt)) {
        start_cloud_download(tab, c->row, c->destination, cloud::ConflictMode::keep_both, now, signal_url);
      }
      return;
    case Kind::CancelDownloadConflict: tab.download_conflict.reset(); return;
    case Kind::DismissError: tab.error.reset(); return;
  }
}

}  // namespace nilvo::gui::views
