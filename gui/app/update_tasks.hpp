#pragma once
// The desktop's self-update tasks over update/ (the release check, the installer download, the
// start of the staged installer), each on the record's runtime with its blocking work on the
// pool, meeting the frame through update_status and staged_installer:
//
//   start_update_check     update_status becomes Checking; the check then stores UpToDate,
//                          Available (version, notes, asset) or Failed (its text).
//   start_update_download  Available becomes Downloading; the download stores Ready (version,
//                          path) after recording the installer in staged_installer, or Failed.
//                          A download that fails verification leaves no file.
//   install_staged_update   hashes the recorded file again from the descriptor it then starts
//                          (update::run_staged_installer) on the blocking pool; a refusal is
//                          Failed with its text, a start raises install_started, and the
//                          update_install step closes the window through the normal exit.
// The frame never waits for any of them.

#include "gui/app/frame_types.hpp"
#include "gui/app/record.hpp"
#include "update/fetch.hpp"

#include <optional>
#include <string>

namespace nilvo::gui {

// The Linux release the client looks for.
inline constexpr std::string_view kUpdatePlatform = "linux-amd64";
inline constexpr std::string_view kUpdateKind = "installer";

// The site and its trust anchors (gui/settings.hpp), and the download folder.
struct UpdateSite {
  std::string base;  // "https://host/"
  update::FetchOptions options;
  std::optional<std::filesystem::path> folder;  // none: update::updates_folder()
};
UpdateSite update_site();

// The check's outcome as the status cell holds it.
UpdateStatus update_check_outcome(const std::expected<std::optional<update::UpdateCandidate>, std::string>& result);

void start_update_check(GuiApp& app);
void start_update_download(GuiApp& app, const UpdateStatus& available);
void install_staged_update(GuiApp& app, const UpdateStatus& ready);

// Frame step: once the installer was started, the window is asked to close.
void update_install_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
