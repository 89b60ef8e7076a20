#pragma once
// The storage page's state, StorageTab: the saved integrations, the one open connection, the
// folder shown, the running transfers, the dialogs with what they hold back, the notices and the
// tuning of transfers. Only the window's thread touches it. Background work gets copies of what
// it needs and answers with one StorageMsg on the tab's result queue, applied at the start of a
// later frame (apply_storage_messages); a result carries the connection generation (conn_gen)
// or the editor generation (editor_gen) it started with and is dropped when that has moved on.
//
// Widgets never start work: they record one StorageAction per frame (a later one replaces an
// earlier one) and the frame carries it out at its end (run_storage_action).

#include "gui/views/storage/integration_draft.hpp"
#include "gui/views/storage/placement_gate.hpp"
#include "runtime/task.hpp"
#include "s3/browse.hpp"
#include "s3/jobs.hpp"
#include "s3/profiles.hpp"
#include "s3/store.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nilvo::gui::views::storage {

using s3::Profile;
using s3::StorageEntry;
using StorageConnection = s3::StorageClient;

// An upload waiting for its destination check or held by the remote-conflict dialog.
struct UploadRequest {
  std::filesystem::path local;
  bool is_dir = false;
  std::string remote_name;   // the name it gets in `folder`
  std::string folder;        // the folder shown when it was asked for (relative to the root)
};

// A rename onto the name of another object in the folder, held by the remote-conflict dialog
// (the store replaces what is at the new name).
struct RenameRequest {
  StorageEntry entry;
  std::string name;
};

// A download held by the local-conflict dialog.
struct DownloadRequest {
  StorageEntry entry;
  std::filesystem::path target;            // destination folder / sanitised name
  std::optional<std::string> folder_path;  // a folder row: its path relative to the root
};

// One running upload or download; its progress is shared live with the task.
struct StorageTransfer {
  std::uint64_t id = 0;
  std::string label;
  bool upload = false;
  std::string integration_id;
  std::shared_ptr<s3::TransferProgress> progress = std::make_shared<s3::TransferProgress>();
  std::shared_ptr<s3::InterfaceStats> nic_stats;  // per-address counters of its connection
  // A download's placement against its cancel (a cancelled download never takes its name).
  std::shared_ptr<PlacementGate> gate = std::make_shared<PlacementGate>();
  std::chrono::steady_clock::time_point started{};
  runtime::Task<void> abort_handle;
};

struct SpeedTestResult {
  std::uint64_t bytes = 0;
  double upload_rate = 0;
  double download_rate = 0;
};

struct AutotunePoint {
  std::uint64_t parallel = 0;
  double bps = 0;
};

template <class T>
using Outcome = std::expected<T, std::string>;

namespace msg {
struct ProfilesLoaded { Outcome<std::vector<Profile>> profiles; };
struct Connected { std::string id; Outcome<StorageConnection> connection; std::uint64_t conn_gen = 0; };
struct Listing { Outcome<std::vector<StorageEntry>> entries; std::string id; std::string prefix; std::uint64_t conn_gen = 0; };
struct Tested { Outcome<void> result; std::uint64_t editor_gen = 0; };
struct Saved { Outcome<std::vector<Profile>> profiles; std::string id; bool saved = false; std::uint64_t editor_gen = 0; };
struct Removed { Outcome<std::vector<Profile>> profiles; std::string id; std::string name; };
struct UploadChecked { std::string id; UploadRequest request; Outcome<bool> exists; std::uint64_t conn_gen = 0; };
struct DownloadChecked { DownloadRequest request; Outcome<bool> exists; std::uint64_t conn_gen = 0; };
struct TransferDone { Outcome<std::string> notice; std::string id; std::uint64_t transfer_id = 0; };
struct SpeedTested { Outcome<SpeedTestResult> result; std::string id; std::uint64_t conn_gen = 0; };
struct BucketCreated { Outcome<std::string> id; };
struct OpDone { Outcome<std::string> notice; std::string id; std::uint64_t conn_gen = 0; };
struct Autotuned { std::string id; Outcome<std::pair<std::vector<AutotunePoint>, std::uint64_t>> tuned; std::uint64_t conn_gen = 0; };
struct DriveSignInStarted { Outcome<std::string> url; std::uint64_t editor_gen = 0; };
struct Picked {
  std::vector<std::filesystem::path> paths;
  bool folder = false;
  std::uint64_t conn_gen = 0;
  bool download_dir = false;  // the "Save to:" folder, not an upload
};
struct DriveSignedIn { Outcome<std::pair<std::string, std::string>> grant; std::uint64_t editor_gen = 0; };  // (token, e-mail)
}  // namespace msg

using StorageMsg = std::variant<msg::ProfilesLoaded, msg::Connected, msg::Listing, msg::Tested, msg::Saved, msg::Removed,
                                msg::UploadChecked, msg::DownloadChecked, msg::TransferDone, msg::SpeedTested,
                                msg::BucketCreated, msg::OpDone, msg::Autotuned, msg::DriveSignInStarted,
                                msg::DriveSignedIn, msg::Picked>;

// The result queue: any number of senders, one receiver; a send after the tab is gone is kept
// by nobody. `wake` asks the window for a frame.
class StorageResults {
 public:
  explicit StorageResults(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  void send(StorageMsg m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(m));
    }
    if (wake_) wake_();
  }
  std::deque<StorageMsg> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<StorageMsg> queue_;
  std::function<void()> wake_;
};

enum class ActionKind : std::uint8_t {
  NewIntegration, SelectIntegration, EditIntegration, AskRemoveIntegration, ConfirmRemoveIntegration,
  CancelRemoveIntegration, Connect, Disconnect, SaveEditor, CancelEditor, TestConnection, DiscardEditor,
  KeepEditing, ProviderChanged, DriveSignIn, Refresh, FolderUp, OpenFolder, Navigate, UploadFile, UploadFolder,
  DownloadFile, DownloadFolder, ReplaceRemote, KeepBothRemote, CancelRemoteConflict, ReplaceLocal, KeepBothLocal,
  CancelLocalConflict, CancelTransfer, CancelAllTransfers, RunSpeedTest, Autotune, CreateBucket, AskDelete,
  StartRename, ConfirmDelete, CancelDelete, ConfirmRename, CancelRename, StartNewFolder, CreateFolder,
  CancelNewFolder, DismissError,
  // The "…" of the download folder: the folder dialog, its choice the new "Save to:" folder.
  ChooseDownloadDir,
  // The sign-in's cancel, beside its address (the browser may not have opened).
  CancelDriveSignIn,
};

struct StorageAction {
  ActionKind kind = ActionKind::DismissError;
  std::size_t index = 0;   // into profiles or entries; a transfer id
  std::string text;        // a folder name or path
};

// The network interfaces offered for multiconnect.
struct InterfaceChoice {
  std::string name;
  std::string addr;
  bool routable = false;
  bool is_virtual = false;
};

// What the tab's work needs from outside: where tasks run, how stores are opened, the file
// dialogs and the browser. Tests hand in their own.
struct StorageEnv {
  boost::asio::any_io_executor executor;
  s3::ConnectOptions connect_options;
  // Blocking (run on the pool): the chosen files (the file dialog takes several) or the chosen
  // folder; empty when cancelled.
  std::function<std::vector<std::filesystem::path>(bool folder)> pick;
  // Opens a URL in the browser (blocking); false when it cannot.
  std::function<bool(const std::string& url)> open_url;
  // Whether Google Drive is offered (its OAuth client configured).
  bool drive_available = false;
};

struct StorageTab {
  std::vector<Profile> profiles;
  bool profiles_loading = false;
  std::optional<std::string> selected_id, connected_id, connecting_id;
  std::optional<StorageConnection> connection;
  std::string prefix;
  std::vector<StorageEntry> entries;
  std::vector<StorageTransfer> transfers;
  std::optional<std::string> missing_bucket_id, remove_confirm_id;
  std::string rename_text, new_folder_text;
  std::optional<IntegrationDraft> editor;
  std::optional<UploadRequest> pending_upload;
  // Picked items waiting for their destination check, one check at a time (each may open the
  // remote-conflict dialog, which holds the next ones back until it is answered).
  std::deque<UploadRequest> upload_queue;
  std::optional<DownloadRequest> pending_download;
  std::optional<RenameRequest> pending_rename;
  std::string search;
  std::string download_dir;
  std::vector<InterfaceChoice> interfaces;
  std::vector<std::string> multiconnect_addrs;
  std::optional<std::string> error, status, load_error;
  std::shared_ptr<StorageResults> result_tx = std::make_shared<StorageResults>();

  std::optional<SpeedTestResult> speedtest_result;
  std::optional<std::size_t> delete_confirm, rename_index;
  std::uint64_t conn_gen = 0, next_transfer_id = 0, editor_gen = 0;
  std::uint64_t parallel = 8;
  bool list_collapsed = false, connecting = false, listing = false, speedtest_running = false,
       autotune_running = false, creating_bucket = false, unsaved_dialog = false, new_folder_open = false,
       op_running = false, upload_check_running = false, download_check_running = false, picking = false;
  std::uint8_t sort_key = 0;
  bool sort_ascending = true;
  bool multiconnect = false;
  // The sign-in listener's stop, while one waits.
  runtime::Task<void> drive_task;
};

// --- building and the frame's model -----------------------------------------------------------

// A fresh tab; its integrations are read on the pool (a ProfilesLoaded message).
std::unique_ptr<StorageTab> init_storage_tab(const StorageEnv& env, std::string download_dir,
                                             std::vector<InterfaceChoice> interfaces,
                                             std::function<void()> wake = {});

// Applies every queued result, in order. Whether something changed.
bool apply_storage_messages(StorageTab& tab, const StorageEnv& env);
void apply_storage_message(StorageTab& tab, const StorageEnv& env, StorageMsg m);

// Carries out the frame's action.
void run_storage_action(StorageTab& tab, const StorageEnv& env, const StorageAction& action);

// Whether the tab holds work a reload must not lose: a connection (or one being made), a
// transfer, a pick or check under way, an open editor or dialog.
bool storage_work_under_way(const StorageTab& tab);
// Reads the integrations again (a ProfilesLoaded message); the selection, the connection and the
// transfers stay while their integration is still listed.
void reload_integrations(StorageTab& tab, const StorageEnv& env);

// Any task under way that the frame polls for (connect, listing, speed test, autotune, bucket,
// folder operations, the checks before an upload or download, the editor's test).
bool storage_busy(const StorageTab& tab);
// The browser's controls: busy while a connect, a listing, a probe or an operation runs.
bool tab_busy(const StorageTab& tab);
bool items_editable(const StorageTab& tab);
// Whether an integration may be edited or removed: nothing busy (a bucket creation included) and
// no transfer listed.
bool integration_idle(const StorageTab& tab);

// The open connection, when the selected integration is connected and no connect runs.
struct ActiveConnection {
  StorageConnection connection;
  std::string id;
  std::uint64_t conn_gen = 0;
};
std::optional<ActiveConnection> active_connection(const StorageTab& tab);

// Drops the connection: a new generation, busy flags but the bucket creation cleared, the
// listing, folder and held transfers dropped.
void reset_connection(StorageTab& tab);

// The listing as shown: filtered by `search` (case-insensitive, on the name), folders first,
// sorted by name (then size) or by size (then name), the direction reversing both.
std::vector<std::size_t> visible_entries(const StorageTab& tab);
bool entry_order(const StorageEntry& a, const StorageEntry& b, std::uint8_t sort_key, bool ascending);
// A click on the sort control `key` (0 name, 1 size): the chosen one flips its direction; another
// starts names A to Z and sizes largest first.
void sort_clicked(StorageTab& tab, std::uint8_t key);

// The transfers' progress as the activity page shows it: (id, label, done, total).
struct TransferLine {
  std::uint64_t id = 0;
  std::string label;
  std::uint64_t done = 0, total = 0;
  double bps = 0;
};
std::vector<TransferLine> s3_transfer_progress(const StorageTab& tab, std::chrono::steady_clock::time_point now);

}  // namespace nilvo::gui::views::storage
