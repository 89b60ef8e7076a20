#pragma once
// The cloud tab's state: one record (CloudTab) that the page draws from, the results its
// background work hands back (CloudTabMsg, through the tab's inbox), and the rules that apply
// them.
//
// Every fetch is tagged: a listing with the folder it was asked for and the listing generation,
// the share list with its generation. A result whose tag no longer matches (the user left the
// folder, or a newer fetch was started) is dropped, so the rows always belong to the folder
// shown, and each row carries its full cloud path: a delete, rename or share acts on the object
// that was drawn. File operations are busy each on their own (`ops`, by operation id), so one
// ending does not unlock the controls of another still running.

#include "cloud/client.hpp"
#include "cloud/files.hpp"
#include "cloud/state.hpp"
#include "cloud/targets.hpp"
#include "gui/app/record.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nilvo::gui::views {

class CloudTasks;  // cloud_tasks.hpp

// One row of the listing: the entry and its full cloud path (folder of the fetch + name).
struct CloudRow {
  cloud::Entry entry;
  std::string path;
};

// Progress of one job, written by its task, read by the views.
struct JobProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// A running task the tab can stop.
class CloudTaskHandle {
 public:
  virtual ~CloudTaskHandle() = default;
  virtual void cancel() = 0;
};

// What a cancelled download leaves to remove: its partial target (a file or a folder), known
// once its task has chosen it.
struct JobCleanup {
  std::filesystem::path path;
  bool folder = false;
};

struct CloudJob {
  std::uint64_t id = 0;
  std::string label;
  bool is_upload = false;
  runtime::SteadyTime started{};
  std::shared_ptr<Shared<JobProgress>> progress = std::make_shared<Shared<JobProgress>>();
  std::shared_ptr<CloudTaskHandle> task;
  // Downloads: the partial target, set by the task (empty for uploads).
  std::shared_ptr<Shared<std::optional<JobCleanup>>> cleanup;
};

// --- results --------------------------------------------------------------------------------

struct StatusLoaded {
  cloud::CloudResult<cloud::CloudStatus> result;
};
struct ListingLoaded {
  std::string path;
  std::uint64_t generation = 0;
  cloud::CloudResult<std::vector<cloud::Entry>> result;
};
struct JobFinished {
  std::uint64_t id = 0;
  bool failed = false;
  std::string text;
};
struct OpFinished {
  std::uint64_t op = 0;
  bool failed = false;
  std::string text;
};
struct ShareMade {
  std::expected<cloud::ShareCreated, std::string> result;
};
struct SharesLoaded {
  std::uint64_t generation = 0;
  std::expected<std::vector<cloud::ShareInfo>, std::string> result;
};
struct ShareRevoked {
  std::uint64_t op = 0;
  std::expected<void, std::string> result;
};
struct ShareUpdated {
  std::expected<void, std::string> result;
};
struct CloudSpeedtestResult {
  cloud::SpeedtestRecord record;
  std::uint64_t streams = 0;
};
struct SpeedtestFinished {
  std::expected<CloudSpeedtestResult, std::string> result;
};
// The native dialog's choice (empty: cancelled).
struct FilesPicked {
  bool folder = false;
  std::expected<std::vector<std::string>, std::string> paths;
};
// The "Save to:" row's folder dialog (empty: cancelled).
struct DownloadDirPicked {
  std::expected<std::vector<std::string>, std::string> paths;
};
// The server's answer to which picked names exist in the destination folder.
struct UploadChecked {
  std::vector<std::string> paths;
  bool folder = false;
  std::string dest;
  cloud::CloudResult<std::vector<std::optional<cloud::UploadConflict>>> conflicts;  // one per path
};
// A download whose destination is taken: the job ends unstarted and the question opens.
struct DownloadAsk {
  std::uint64_t job = 0;
  CloudRow row;
  std::string destination;
};
// The stored measurement for a base URL (after a load or a forget).
struct RecordLoaded {
  std::string base_url;
  std::optional<cloud::SpeedtestRecord> record;
};
// Whether the storage service at a base URL offers its QUIC endpoint for uploads.
struct QuicPlaneLoaded {
  std::string base_url;
  bool offered = false;
};

using CloudTabMsg = std::variant<StatusLoaded, ListingLoaded, JobFinished, OpFinished, ShareMade, SharesLoaded,
                                 ShareRevoked, ShareUpdated, SpeedtestFinished, FilesPicked, DownloadDirPicked,
                                 UploadChecked, DownloadAsk, RecordLoaded, QuicPlaneLoaded>;

// The tab's result queue: many tasks post, the page takes all at the start of its frame. A
// task of a replaced tab posts into the old inbox, which nobody reads.
class CloudInbox {
 public:
  explicit CloudInbox(std::shared_ptr<RepaintSignal> repaint = nullptr) : repaint_(std::move(repaint)) {}
  void post(CloudTabMsg msg);
  std::vector<CloudTabMsg> take();

 private:
  std::mutex mutex_;
  std::deque<CloudTabMsg> queue_;
  std::shared_ptr<RepaintSignal> repaint_;
};

// --- dialogs' records ------------------------------------------------------------------------

struct OverwriteItem {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
};
// A rename onto the name of another file, held by the overwrite question.
struct PendingRename {
  std::string from, to, name;
};
struct PendingOverwrite {
  std::vector<std::string> paths;
  std::vector<OverwriteItem> items;
  bool folder = false;
  std::string dest;  // the cloud folder the question was asked for
  std::optional<PendingRename> rename;  // set: the question is a rename's, not an upload's
  // Asked by the Enter that ended the rename's field: the answers wait until that key is up, so
  // the press does not answer the question it opened.
  bool wait_enter_up = false;
};
struct DownloadConflict {
  CloudRow row;
  std::string destination;
};
struct ShareTarget {
  std::string path;
  std::string name;
  bool is_dir = false;
};

// Which dialog (or the new-folder row's name field) takes keyboard focus on its next frame.
enum class CloudFocus : std::uint8_t { Share, EditShare, Conflict, Overwrite, DeleteConfirm, RevokeConfirm, NewFolder, Rename, None };

// What a file operation is doing (for the row it locks).
struct RunningOp {
  std::string path;  // the cloud path it acts on
};

struct CloudTab {
  std::shared_ptr<CloudInbox> result_tx;
  std::shared_ptr<CloudTasks> tasks;

  // client
  std::optional<cloud::CloudClient> client;
  std::string client_key;
  bool quic_uploads = false;
  // Whether the service offers its QUIC endpoint (none: not asked yet): without one the QUIC
  // switch is off and greyed, and every upload goes over HTTPS.
  std::optional<bool> quic_plane;
  bool quic_plane_asked = false;
  std::uint8_t http_lane = 3;
  bool reload_speedtest_record = true;
  std::optional<cloud::SpeedtestRecord> stored_speedtest_record;

  // status and sign-in
  std::optional<cloud::CloudStatus> status;
  std::optional<runtime::SteadyTime> status_requested_at;
  bool status_loading = false;
  bool status_loaded = false;
  bool signed_out = false;
  // The hub answered that it has no cloud storage (503, or no storage routes at all: 404), in its
  // words: the page says so instead of connecting, and asks again only every minute.
  std::optional<std::string> no_cloud_here;

  // browser
  std::string cloud_path;
  std::vector<CloudRow> entries;
  std::string entries_path;          // the folder `entries` belong to
  std::uint64_t listing_generation = 0;
  bool listing_loading = false;
  std::map<std::uint64_t, RunningOp> ops;
  std::uint64_t next_op_id = 1;
  std::optional<std::size_t> rename_row;
  std::string rename_text;
  bool new_folder_open = false;
  std::string new_folder_name;
  std::optional<CloudRow> delete_confirm;
  std::string download_dir;
  std::optional<DownloadConflict> download_conflict;
  std::optional<PendingOverwrite> overwrite;
  bool picking = false;
  bool upload_checking = false;
  std::vector<CloudJob> jobs;
  std::uint64_t next_job_id = 0;

  // shares
  bool show_shares = false;
  std::vector<cloud::ShareInfo> shares;
  std::uint64_t shares_generation = 0;
  bool shares_loading = false;
  bool show_revoked = false;
  std::optional<ShareTarget> share_target;
  std::string share_password;
  std::uint8_t share_expiry = 3;
  std::string share_max_downloads;
  std::optional<std::string> share_form_error;
  std::optional<cloud::ShareCreated> share_created;
  // The link being created (or shown) asks for a password: the dialog says what it needs.
  bool share_with_password = false;
  bool share_creating = false;
  std::optional<cloud::ShareInfo> edit_share;
  std::uint8_t edit_expiry = 0;
  std::string edit_max_downloads;
  std::string edit_password;
  bool edit_remove_password = false;
  std::optional<std::string> edit_form_error;
  bool share_updating = false;
  std::optional<std::string> revoke_confirm;
  std::map<std::uint64_t, std::string> revoking;  // op id -> token

  // speed test
  bool speedtest_open = false;
  bool speedtest_running = false;
  std::optional<CloudSpeedtestResult> speedtest_result;
  std::shared_ptr<Shared<std::string>> speedtest_phase = std::make_shared<Shared<std::string>>();
  std::shared_ptr<CloudTaskHandle> speedtest_task;

  // messages and focus
  std::optional<std::string> error;
  // The error is a fetch's (status, listing, share list), which Retry fetches again; an
  // operation's refusal (a quota, a name the hub refuses) is not helped by fetching: no Retry.
  bool error_retry = false;
  std::optional<std::string> notice;
  CloudFocus focus_request = CloudFocus::None;
};

// A fresh tab over `tasks`, saving downloads into `download_dir`.
std::unique_ptr<CloudTab> new_cloud_tab(std::string download_dir, std::shared_ptr<CloudTasks> tasks,
                                        std::shared_ptr<RepaintSignal> repaint = nullptr);

// The cached client for `signal_url` (rebuilt when the URL changed), with the tab's QUIC switch
// and HTTPS lane applied (3, not chosen, is HTTP/1.1); a copy.
cloud::CloudClient tab_cloud_client(CloudTab& tab, const std::string& signal_url);
// "Transport: {proto}" (+ "  ⚡ uploads: QUIC") once the client has seen a reply; none before.
std::optional<std::string> cloud_protocol_line(const CloudTab& tab);
// The hub is an http:// one: its cloud requests go unencrypted.
bool plain_http(const CloudTab& tab);
// The protocol line's hover text: HTTPS, or plain HTTP (unencrypted) on an http:// hub.
std::string cloud_protocol_tip(const CloudTab& tab);
// What a failure says to the user: a refused request in the service's own words (not "503: ..."),
// every other kind as the client writes it.
std::string cloud_error_words(const cloud::CloudError& error);
// The hub refuses cloud storage to this account's plan (the free plan): the page says so and
// offers no upload, and the listing is not asked for.
bool plan_without_storage(const CloudTab& tab);
// tr_or(key, fallback) with "{name}" filled by `value` in one pass.
std::string cloud_text(std::string_view key, std::string_view fallback, std::string_view name, std::string_view value);

// --- starters (GUI thread; each hands one piece of work to the tab's tasks) -------------------

void fetch_status(CloudTab& tab, const std::string& signal_url);
void fetch_listing(CloudTab& tab, const std::string& signal_url);
void fetch_shares(CloudTab& tab, const std::string& signal_url);

// --- the frame's bookkeeping ----------------------------------------------------------------

// Applies one result.
void apply_cloud_msg(CloudTab& tab, CloudTabMsg msg, runtime::SteadyTime now, const std::string& signal_url);
// Takes every queued result and applies it in arrival order.
void drain_cloud_results(CloudTab& tab, runtime::SteadyTime now, const std::string& signal_url);
// The automatic status fetch while signed in: the first frame, and every 5 s until a status came.
void cloud_auto_fetch(CloudTab& tab, bool signed_in, runtime::SteadyTime now, const std::string& signal_url);
// Whether anything runs (the page then repaints every 120 ms).
bool cloud_tab_busy(const CloudTab& tab);
// The browser's navigation, toolbar and table controls are off while a status or listing fetch,
// a file operation, a revoke, a share creation or update, or a speed test runs (uploads and
// downloads do not count).
bool browser_busy(const CloudTab& tab);
// Whether an operation acts on `path` (its row's menu is off).
bool op_running_on(const CloudTab& tab, std::string_view path);

// The rows of the job list (the tab and the activity page show them).
struct CloudJobRow {
  std::uint64_t id = 0;
  std::string text;  // "⬆ label" / "⬇ label"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double rate = 0;  // bytes per second since the job started
};
std::vector<CloudJobRow> cloud_job_rows(const CloudTab& tab, runtime::SteadyTime now);

}  // namespace nilvo::gui::views
