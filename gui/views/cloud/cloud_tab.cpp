/*
 * Turns the results of background cloud work into changes of the tab's state, and starts the work
 * that follows from them. Tasks receive a copy of the client and the tab's inbox, and post a
 * message there when done; once a frame's drain takes the queue, Applier handles each message by
 * lowering its busy flag, storing the value or the error, and often starting another fetch.
 * Generation numbers tie listing and share replies to their latest request. cloud_auto_fetch sets
 * the cycle going and repeats it until a status arrives, while the remaining functions derive
 * labels, locks and job rows from the same state.
 */
#include "gui/views/cloud/cloud_tab.hpp"

#include "gui/app/format.hpp"
#include "s3/store.hpp"
#include "gui/app/i18n.hpp"
#include "gui/views/cloud/cloud_tasks.hpp"

#include <algorithm>
#include <chrono>

namespace nilvo::gui::views {

using std::chrono::duration;
using std::chrono::seconds;

namespace {

// The share-list fetch after the first status: the share list is what the "Shared links (n)"
// label counts.
template <class Result>
bool not_signed_in(const Result& result) {
  // The failure test comes first because error() may be read only when the result holds no value.
  return !result && result.error().kind == cloud::CloudError::Kind::NotSignedIn;
}

// Clearing status_loaded lets cloud_auto_fetch ask again once the user is signed in, and makes the
// next good status count as a first one, which also fetches the shares.
void sign_in_again(CloudTab& tab) {
  tab.signed_out = true;
  tab.status_loaded = false;
}

void refresh_after_change(CloudTab& tab, const std::string& signal_url) {
  fetch_listing(tab, signal_url);
  fetch_status(tab, signal_url);
}

// Each task gets its own client copy, so a later change of lane or switch does not reach work
// already started. The inbox is shared, so it outlives the tab for as long as a task holds it.
CloudTaskArgs task_args(CloudTab& tab, const std::string& signal_url) {
  return CloudTaskArgs{tab_cloud_client(tab, signal_url), tab.result_tx};
}

std::vector<CloudRow> rows_of(const std::string& folder, std::vector<cloud::Entry> entries) {
  std::vector<CloudRow> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    // The path is built before the entry is moved into the row; afterwards e.name could no longer
    // be relied on.
    std::string path = s3::join_key_prefix(folder, e.name);
    rows.push_back(CloudRow{std::move(e), std::move(path)});
  }
  return rows;
}

// Made afresh for each message, with one overload per variant alternative. The overloads take the
// message by non-const reference so that they can move its contents into the tab.
struct Applier {
  CloudTab& tab;
  runtime::SteadyTime now;
  const std::string& signal_url;

  void operator()(StatusLoaded& m) {
    tab.status_loading = false;
    // An earlier "no storage" answer is dropped on any reply; only a new 503 or 404 below sets it
    // again.
    tab.no_cloud_here.reset();
    if (m.result) {
      // Read before status_loaded is set below. The refresh after a job or operation finds it
      // already true and does not fetch the shares again.
      const bool first = !tab.status_loaded;
      tab.status = std::move(*m.result);
      tab.signed_out = false;
      tab.status_loaded = true;
      tab.error.reset();
      if (first) fetch_shares(tab, signal_url);
      // The flag stops a second question while the first is still unanswered; tab_cloud_client
      // clears both fields when it builds a new client.
      if (!tab.quic_plane && !tab.quic_plane_asked) {
        tab.quic_plane_asked = true;
        tab.tasks->quic_plane_task(task_args(tab, signal_url));
      }
    } else if (not_signed_in(m.result)) {
      sign_in_again(tab);
    } else {
      tab.status_loaded = false;
      const auto& e = m.result.error();
      // A hub without cloud storage: said on the page, not as an error to retry.
      if (e.status == 503 || e.status == 404) {
        tab.no_cloud_here = e.reply;
        tab.error.reset();
      } else {
        tab.error = cloud_error_words(e);
        tab.error_retry = true;
      }
    }
  }

  void operator()(ListingLoaded& m) {
    // Only the latest fetch of the folder shown counts; an older or another folder's is dropped.
    if (m.generation != tab.listing_generation || m.path != tab.cloud_path) return;
    tab.listing_loading = false;
    if (m.result) {
      tab.entries = rows_of(m.path, std::move(*m.result));
      tab.entries_path = m.path;
      // rename_row is a plain position, not a path, so it could point at a different file among
      // the new rows.
      tab.rename_row.reset();
      tab.error.reset();
    } else if (not_signed_in(m.result)) {
      sign_in_again(tab);
    } else {
      tab.error = cloud_error_words(m.result.error());
      tab.error_retry = true;
    }
  }

  void operator()(JobFinished& m) {
    // Progress and start time are copied out before the job is erased, which invalidates the
    // iterator. If the job is no longer in the list, the notice simply carries no speed.
    auto it = std::find_if(tab.jobs.begin(), tab.jobs.end(), [&](const CloudJob& j) { return j.id == m.id; });
    std::optional<JobProgress> progress;
    double elapsed = 0;
    if (it != tab.jobs.end()) {
      progress = it->progress->copy();
      elapsed = duration<double>(now - it->started).count();
    }
    std::erase_if(tab.jobs, [&](const CloudJob& j) { return j.id == m.id; });
    if (m.failed) {
      tab.error = std::move(m.text);
      tab.error_retry = false;
      return;
    }
    // The last progress update may trail the end, so the larger number counts: done 9,000,000 of
    // 10,000,000 after 4 s gives 2,500,000 per second. A job of 0.05 s or less shows no speed, as
    // so short a time would give a meaningless one.
    const std::uint64_t bytes = progress ? std::max(progress->done, progress->total) : 0;
    if (progress && elapsed > 0.05 && bytes != 0) {
      const std::string speed = format_rate(static_cast<double>(bytes) / elapsed);
      tab.notice = fill_placeholders(tr("cloud.done_speed2"), {{"{msg}", m.text}, {"{speed}", speed}});
    } else {
      tab.notice = std::move(m.text);
    }
    refresh_after_change(tab, signal_url);
  }

  void operator()(OpFinished& m) {
    // The row's lock ends on failure too; only a success fetches the listing and status again.
    tab.ops.erase(m.op);
    if (m.failed) {
      tab.error = std::move(m.text);
      tab.error_retry = false;
      return;
    }
    tab.notice = std::move(m.text);
    tab.error.reset();
    refresh_after_change(tab, signal_url);
  }

  void operator()(ShareMade& m) {
    tab.share_creating = false;
    if (m.result) {
      // The dialog shows the link only while it is still open for a share.
      if (tab.share_target) tab.share_created = std::move(*m.result);
      tab.error.reset();
      fetch_shares(tab, signal_url);
    } else {
      tab.error = std::move(m.result.error());
      tab.error_retry = false;
    }
  }

  void operator()(SharesLoaded& m) {
    // The loading flag is left set for a stale reply, because the newer fetch is still on its way:
    // with 4 and 5 outstanding, reply 4 changes nothing and reply 5 ends the loading.
    if (m.generation != tab.shares_generation) return;
    tab.shares_loading = false;
    if (m.result) {
      tab.shares = std::move(*m.result);
    } else {
      tab.error = std::move(m.result.error());
      tab.error_retry = true;
    }
  }

  void operator()(ShareRevoked& m) {
    tab.revoking.erase(m.op);
    if (m.result) {
      tab.notice = tr("cloud.share_revoked");
      fetch_shares(tab, signal_url);
    } else {
      tab.error = std::move(m.result.error());
      tab.error_retry = false;
    }
  }

  void operator()(ShareUpdated& m) {
    tab.share_updating = false;
    // The edit form closes and the typed password is cleared whether or not the update succeeded.
    tab.edit_share.reset();
    tab.edit_password.clear();
    if (m.result) {
      tab.notice = tr("cloud.share_updated");
      fetch_shares(tab, signal_url);
    } else {
      tab.error = std::move(m.result.error());
      tab.error_retry = false;
    }
  }

  void operator()(SpeedtestFinished& m) {
    tab.speedtest_running = false;
    tab.speedtest_task.reset();
    if (m.result) {
      tab.speedtest_result = std::move(*m.result);
      tab.error.reset();
      tab.reload_speedtest_record = true;
    } else {
      // On failure the window closes, and the reason appears as the tab's error instead.
      tab.speedtest_open = false;
      tab.error = std::move(m.result.error());
      tab.error_retry = false;
    }
  }

  void operator()(FilesPicked& m) {
    tab.picking = false;
    if (!m.paths) {
      tab.error = std::move(m.paths.error());
      tab.error_retry = false;
      return;
    }
    // A cancelled dialog is not an error: only `picking` has changed.
    if (m.paths->empty()) return;
    start_uploads_from_pick(m);
  }

  void start_uploads_from_pick(FilesPicked& m);

  void operator()(DownloadDirPicked& m) {
    tab.picking = false;
    if (!m.paths) {
      tab.error = std::move(m.paths.error());
      tab.error_retry = false;
    } else if (!m.paths->empty()) {
      tab.download_dir = std::move(m.paths->front());
    }
  }

  void operator()(UploadChecked& m);

  void operator()(DownloadAsk& m) {
    // The job ends here, but its row and destination move into the question, so that the answer
    // has what it needs to act on.
    std::erase_if(tab.jobs, [&](const CloudJob& j) { return j.id == m.job; });
    tab.download_conflict = DownloadConflict{std::move(m.row), std::move(m.destination)};
    tab.focus_request = CloudFocus::Conflict;
  }

  void operator()(RecordLoaded& m) {
    // The client may have been rebuilt for another service while the record was loading; the base
    // URL check keeps one service's measurement from showing under another.
    if (tab.client && tab.client->base_url == m.base_url) tab.stored_speedtest_record = std::move(m.record);
  }

  void operator()(QuicPlaneLoaded& m) {
    if (tab.client && tab.client->base_url == m.base_url) tab.quic_plane = m.offered;
  }
};

}  // namespace

}  // namespace nilvo::gui::views

// The upload steps live with the actions.
#include "gui/views/cloud/cloud_actions.hpp"

namespace nilvo::gui::views {

namespace {

void Applier::start_uploads_from_pick(FilesPicked& m) { start_uploads(tab, std::move(*m.paths), m.folder, signal_url); }

// Splits the picked paths by the server's answer. For three paths of which the second exists, the
// first and third upload at once and the second waits in the overwrite question.
void Applier::operator()(UploadChecked& m) {
  tab.upload_checking = false;
  if (!m.conflicts) {
    if (not_signed_in(m.conflicts)) {
      sign_in_again(tab);
    } else {
      tab.error = cloud_error_words(m.conflicts.error());
      tab.error_retry = false;
    }
    return;
  }
  std::vector<std::string> fresh;
  // The two last values mark an upload's question: no rename is held, and there is no Enter key to
  // wait for.
  PendingOverwrite pending{{}, {}, m.folder, m.dest, std::nullopt, false};
  for (std::size_t i = 0; i < m.paths.size(); ++i) {
    // A path beyond the end of the answer counts as free of conflict. `paths` and `items` grow
    // together, so equal positions describe the same file.
    const auto& conflict = i < m.conflicts->size() ? (*m.conflicts)[i] : std::nullopt;
    if (conflict) {
      pending.paths.push_back(m.paths[i]);
      pending.items.push_back(OverwriteItem{conflict->name, conflict->size, conflict->modified});
    } else {
      fresh.push_back(m.paths[i]);
    }
  }
  // Uses the folder that was checked, not tab.cloud_path, as the user may have moved on since.
  if (!fresh.empty()) start_upload_jobs(tab, fresh, m.folder, m.dest, now, signal_url);
  if (!pending.paths.empty()) {
    tab.overwrite = std::move(pending);
    tab.focus_request = CloudFocus::Overwrite;
  }
}

}  // namespace

// The message is queued before the repaint is requested, so the frame it wakes finds it. The lock
// is released first, so that frame does not have to wait for it.
void CloudInbox::post(CloudTabMsg msg) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(msg));
  }
  if (repaint_) repaint_->request();
}

// Empties the queue in posting order under the lock. The messages are applied after it is
// released, so tasks can go on posting meanwhile.
std::vector<CloudTabMsg> CloudInbox::take() {
  std::lock_guard lock(mutex_);
  std::vector<CloudTabMsg> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

// `tasks` must not be null: the fetch functions call through it without a check.
std::unique_ptr<CloudTab> new_cloud_tab(std::string download_dir, std::shared_ptr<CloudTasks> tasks,
                                        std::shared_ptr<RepaintSignal> repaint) {
  auto tab = std::make_unique<CloudTab>();
  tab->result_tx = std::make_shared<CloudInbox>(std::move(repaint));
  tab->tasks = std::move(tasks);
  tab->download_dir = std::move(download_dir);
  return tab;
}

// The client is cached under the signal URL and rebuilt only when that changes, but the QUIC
// switch and lane are set on every call, so a changed setting takes effect with the next task.
cloud::CloudClient tab_cloud_client(CloudTab& tab, const std::string& signal_url) {
  if (!tab.client || tab.client_key != signal_url) {
    cloud::CloudClient c = cloud::cloud_client_from_env(signal_url);
    c.parallel = 4;
    c.parallel_fixed = false;
    tab.client = std::move(c);
    tab.client_key = signal_url;
    tab.reload_speedtest_record = true;
    tab.quic_plane.reset();  // another service: asked again with its first status
    tab.quic_plane_asked = false;
  }
  // A service without its QUIC endpoint takes every upload over HTTPS: none tries the lane.
  tab.client->quic = tab.quic_uploads && tab.quic_plane != false;
  const std::uint8_t lane = tab.http_lane <= 2 ? tab.http_lane : 2;
  cloud::set_http_mode(*tab.client, static_cast<cloud::HttpMode>(lane));
  return *tab.client;
}

bool plain_http(const CloudTab& tab) { return tab.client && tab.client->base_url.starts_with("http://"); }

std::optional<std::string> cloud_protocol_line(const CloudTab& tab) {
  // Nothing goes to the cloud from a hub without storage or on a plan without it.
  if (!tab.client || tab.no_cloud_here || plan_without_storage(tab)) return std::nullopt;
  auto label = cloud::cloud_locked_label(*tab.client);
  if (!label || label->empty()) return std::nullopt;
  std::string line = fill_placeholders(tr("cloud.protocol_line"), {{"{proto}", *label}});
  // What uploads take: QUIC only while the service offers it (the switch alone says nothing).
  if (tab.quic_uploads && tab.quic_plane == false) {
    line += "  " + tr(plain_http(tab) ? "cloud.uploads_http" : "cloud.uploads_https");
  } else if (tab.quic_uploads) {
    // Also reached while the service has not answered yet: an empty optional does not equal false.
    // The client is given QUIC under the same condition.
    line += "  " + tr("cloud.uploads_quic");
  }
  return line;
}

std::string cloud_protocol_tip(const CloudTab& tab) {
  return tr(plain_http(tab) ? "cloud.protocol_tip_http" : "cloud.protocol_tip");
}

std::string cloud_error_words(const cloud::CloudError& error) {
  // A Message with status 0 has no server status behind it and takes the client's own text, like
  // the other kinds.
  if (error.kind == cloud::CloudError::Kind::Message && error.status != 0) return error.reply;
  return error.text();
}

// False until a status has been loaded, so an unknown plan is not treated as the free one.
bool plan_without_storage(const CloudTab& tab) { return tab.status && tab.status->plan == "free"; }

std::string cloud_text(std::string_view key, std::string_view fallback, std::string_view name, std::string_view value) {
  const std::string placeholder = "{" + std::string(name) + "}";
  return fill_placeholders(tr_or(key, fallback), {{placeholder, value}});
}

void fetch_status(CloudTab& tab, const std::string& signal_url) { tab.tasks->status_task(task_args(tab, signal_url)); }

void fetch_listing(CloudTab& tab, const std::string& signal_url) {
  auto args = task_args(tab, signal_url);
  tab.listing_loading = true;
  // The counter is raised before it is passed on, so the task carries the number the tab now
  // holds: from 4 it becomes 5, and a late reply tagged 4 is dropped.
  tab.tasks->list(std::move(args), tab.cloud_path, ++tab.listing_generation);
}

void fetch_shares(CloudTab& tab, const std::string& signal_url) {
  auto args = task_args(tab, signal_url);
  tab.shares_loading = true;
  tab.tasks->shares_task(std::move(args), ++tab.shares_generation);
}

void apply_cloud_msg(CloudTab& tab, CloudTabMsg msg, runtime::SteadyTime now, const std::string& signal_url) {
  std::visit(Applier{tab, now, signal_url}, msg);
}

void drain_cloud_results(CloudTab& tab, runtime::SteadyTime now, const std::string& signal_url) {
  // Handlers may start new tasks; whatever those post after take() waits for the next drain.
  for (auto& msg : tab.result_tx->take()) apply_cloud_msg(tab, std::move(msg), now, signal_url);
}

void cloud_auto_fetch(CloudTab& tab, bool signed_in, runtime::SteadyTime now, const std::string& signal_url) {
  if (!signed_in) return;
  tab.signed_out = false;
  if (tab.status_loaded || tab.status_loading) return;
  // Without a previous request the fetch starts at once. After one, a call 3 s later returns and a
  // call at 5 s asks again; a hub without storage is left alone for 60 s.
  const auto pause = tab.no_cloud_here ? seconds(60) : seconds(5);
  if (tab.status_requested_at && now - *tab.status_requested_at < pause) return;
  // The pause runs from the request, not from its answer, and status_loading keeps a slow request
  // from being doubled.
  tab.status_requested_at = now;
  tab.status_loading = true;
  fetch_status(tab, signal_url);
  fetch_listing(tab, signal_url);
}

bool cloud_tab_busy(const CloudTab& tab) {
  return tab.status_loading || tab.listing_loading || !tab.ops.empty() || !tab.revoking.empty() ||
         tab.shares_loading || tab.share_creating || tab.share_updating || tab.speedtest_running ||
         tab.upload_checking || tab.picking || !tab.jobs.empty();
}

bool browser_busy(const CloudTab& tab) {
  return tab.status_loading || tab.listing_loading || !tab.ops.empty() || !tab.revoking.empty() || tab.share_creating ||
         tab.share_updating || tab.speedtest_running;
}

bool op_running_on(const CloudTab& tab, std::string_view path) {
  // Compares whole paths, so an operation on a folder does not lock the rows of what lies inside
  // it.
  return std::any_of(tab.ops.begin(), tab.ops.end(), [&](const auto& op) { return op.second.path == path; });
}

std::vector<CloudJobRow> cloud_job_rows(const CloudTab& tab, runtime::SteadyTime now) {
  std::vector<CloudJobRow> rows;
  for (const auto& job : tab.jobs) {
    const JobProgress p = job.progress->copy();
    // A job started in this very frame has an elapsed time of 0; the floor of one millisecond
    // keeps the division finite.
    const double elapsed = std::max(0.001, duration<double>(now - job.started).count());
    rows.push_back(CloudJobRow{job.id, std::string(job.is_upload ? "\xE2\xAC\x86 " : "\xE2\xAC\x87 ") + job.label,
                               p.done, p.total, static_cast<double>(p.done) / elapsed});
  }
  return rows;
}

}  // namespace nilvo::gui::views
