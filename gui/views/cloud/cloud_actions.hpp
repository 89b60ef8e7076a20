#pragma once
// The cloud tab's one pending user action of a frame and its dispatcher. Views only set the
// action (the last one set in a frame wins); after drawing, the page hands it to
// dispatch_cloud_action, which changes the record and starts the work.
//
// A row action names its row by index into `entries` as drawn; the dispatcher takes the row's
// own cloud path from there, and an index past the end does nothing (StartRename aside, which
// opens an empty field).

#include "gui/views/cloud/cloud_tab.hpp"

#include <cstdint>
#include <string>

namespace nilvo::gui::views {

struct CloudAction {
  enum class Kind : std::uint8_t {
    None, ShowFiles, ShowShares, Retry, Refresh, GoUp, OpenFolder, OpenPath, UploadFiles, UploadFolder,
    DownloadFile, DownloadFolder, CancelJob, AskDelete, ConfirmDelete, CancelDelete, StartRename, CommitRename,
    CancelRename, OpenNewFolder, CommitNewFolder, CancelNewFolder, OpenShare, CreateShare, CloseShareDialog,
    AskRevoke, ConfirmRevoke, CancelRevoke, EditShare, SaveShareEdit, CloseEditShare, StartSpeedtest,
    CloseSpeedtest, ToggleQuic, SetHttpLane, ForgetSpeedtest, ConfirmOverwrite, CancelOverwrite, ReplaceDownload,
    KeepBothDownload, CancelDownloadConflict, DismissError, SignIn, ChooseDownloadDir
  };
  Kind kind = Kind::None;
  std::uint64_t number = 0;  // row index, job id, lane
  std::string text;          // folder name, path, share token

  static CloudAction of(Kind kind, std::uint64_t number = 0, std::string text = {}) {
    return CloudAction{kind, number, std::move(text)};
  }
};

// Carries out one action (nothing for None and SignIn).
void dispatch_cloud_action(CloudTab& tab, CloudAction action, runtime::SteadyTime now, const std::string& signal_url);

// The operations the dispatcher starts, also used by the results (the overwrite question, the
// download question).
void create_folder(CloudTab& tab, std::string name, const std::string& signal_url);
void delete_entry(CloudTab& tab, const CloudRow& row, const std::string& signal_url);
void rename_entry(CloudTab& tab, std::size_t row, std::string name, const std::string& signal_url);
// The picked items into the current folder: the server is asked which names exist first.
void start_uploads(CloudTab& tab, std::vector<std::string> paths, bool folder, const std::string& signal_url);
// One job per path into the cloud folder `dest`.
void start_upload_jobs(CloudTab& tab, const std::vector<std::string>& paths, bool folder, const std::string& dest,
                       runtime::SteadyTime now, const std::string& signal_url);
// One download job for `row` into `destination` (ask: the question opens if it is taken).
void start_cloud_download(CloudTab& tab, const CloudRow& row, std::string destination, cloud::ConflictMode mode,
                    runtime::SteadyTime now, const std::string& signal_url);

// "a/b/c" -> "a/b", "a" -> "".
std::string parent_cloud_path(std::string_view path);
// The breadcrumbs: ("", root label) then each prefix of the path with its last segment.
std::vector<std::pair<std::string, std::string>> cloud_breadcrumbs(std::string_view path);

// The share dialog's download limit: empty is none; otherwise a positive whole number.
std::expected<std::optional<std::uint64_t>, std::string> parse_share_limit(std::string_view text);
// The edit dialog's: empty keeps it (none); "0" removes the limit; a whole number sets it.
std::expected<std::optional<std::uint64_t>, std::string> parse_edit_limit(std::string_view text);
// The seconds of an expiry choice: share dialog 0 never, 1 one hour, 2 a day, 3 a week, 4 thirty days.
std::optional<std::uint64_t> share_expiry_secs(std::uint8_t choice);

}  // namespace nilvo::gui::views
