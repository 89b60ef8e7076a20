#pragma once
// What the send and receive views keep from one frame to the next beyond the shell's own fields:
// the file or folder dialog, which runs on the blocking pool so that the window keeps drawing
// while it is open, with what its answer is for; the send target (a code or a @tag) and the
// contact picker's choice.

#include "gui/app/resume_on_start.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui {

struct GuiApp;

// A family's running transfers on the activity page (the cloud and storage tabs fill these):
// the title's key, whether it has any this frame, and its rows with their own controls.
struct ActivitySection {
  std::string title_key;
  std::function<bool(GuiApp&)> active;
  std::function<void(GuiApp&)> rows;
};

// What a dialog's answer is for: files or a folder for the send list, or the destination folder.
enum class PickFor : std::uint8_t { SendFiles, SendFolder, OutDir };

// The dialog's answer as the pool hands it to the frame: the chosen paths (empty: cancelled), or
// why no dialog could be shown.
struct PickAnswerCell {
  std::mutex mutex;
  std::optional<std::expected<std::vector<std::string>, std::string>> answer;
};

struct RecentTagsCell {
  std::mutex mutex;
  std::vector<std::string> tags;
};

// The topics of the receive's notices that go when what they tell is no longer so (GuiApp's
// add_notice with a topic): the files a stopped receive left (the topic ends with its save
// folder), which go once a receive into that folder has every file; a save folder refused, which
// goes when a receive starts; a resume under way, which goes when that receive ends.
inline constexpr std::string_view kFilesLeftTopic = "files-left:";
inline constexpr std::string_view kSaveFolderTopic = "save-folder";
inline constexpr std::string_view kResumingTopic = "resuming";

// A file a stopped receive left partly received: its name (the path in its folder), the save
// folder, and the notice that says so, which goes once a receive into that folder saves it.
struct KeptPartial {
  std::string name;
  std::string folder;
  std::string notice;
};

struct TransferViews {
  std::optional<runtime::Task<void>> pick_task;
  PickFor pick_for = PickFor::SendFiles;
  std::shared_ptr<PickAnswerCell> picked = std::make_shared<PickAnswerCell>();
  // The send tab's target: false a code, true a @tag.
  bool send_to_tag = false;
  // The contact picker: the chosen recipient (without "@") and the time of the last edit.
  std::optional<std::string> offer_target;
  std::optional<runtime::SteadyTime> offer_target_edited;
  // The partly received files told of, until a receive saves them.
  std::vector<KeptPartial> kept_partials;
  // The activity page's cards of other families, in order (cloud, then storage).
  std::vector<ActivitySection> activity_sections;
  // The contact picker's recent names (the pinned tags, most recently verified first), read
  // from the pins file on the blocking pool at most once a minute while the picker is shown.
  std::shared_ptr<RecentTagsCell> recent_tags = std::make_shared<RecentTagsCell>();
  std::optional<runtime::Task<void>> recent_tags_task;
  std::optional<runtime::SteadyTime> recent_tags_read_at;
  // A receive that stopped before it was done (resume_on_start.hpp): offered on the Receive page
  // (the user stopped it), and the files a resumed one still asks for; whether the kept one was
  // looked for since start, and when to look again (a sealed profile not unlocked yet).
  std::optional<InterruptedReceive> resume_offer;
  // The file of the receive list scrolled into view last (1 + its index; 0 none).
  std::uint64_t followed_row = 0;
  std::vector<std::string> resume_wanted;
  bool resume_checked = false;
  std::optional<std::chrono::steady_clock::time_point> resume_next_check;
};

}  // namespace nilvo::gui
