#pragma once
// POST /api/pick {"kind":"files"|"folders"}: opens the desktop's own dialog (platform/
// file_picker.hpp) on the blocking pool and answers {"items":[{isDir,name,path,size}]}, each
// chosen entry recorded (canonical) in picked_paths, folders also in picked_dirs.
//
//   403 "missing or invalid CSRF token"
//   409 "a file dialog is already open — finish or cancel it first"   one pick dialog at a time
//   500 "file picker: <why>"   ("no native file dialog available" without a display or dialog)
//
// DialogSlot is that one-dialog rule, over a flag: this route's (picker_busy), the cloud
// uploads' own (CloudState::upload_dialog_open) or the storage routes' own
// (s3::StorageState::dialog_open).

#include "webd/shell/routes.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kDialogBusyText = "a file dialog is already open — finish or cancel it first";

// Holds a native-dialog slot while it lives (an abandoned request frees it at once).
class DialogSlot {
 public:
  // Nothing when a dialog is already open.
  static std::optional<DialogSlot> take(std::shared_ptr<std::atomic<bool>> busy);
  DialogSlot(DialogSlot&& other) noexcept : busy_(std::move(other.busy_)) {}
  DialogSlot& operator=(DialogSlot&&) = delete;
  ~DialogSlot();

 private:
  explicit DialogSlot(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
  std::shared_ptr<std::atomic<bool>> busy_;
};

struct PickedEntry {
  std::string path;  // as the dialog printed it, trimmed
  std::string name;  // after the last "/" ("\" is a character of names here); "" when the path ends in one
  std::uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const PickedEntry&) const = default;
};

// The dialog's paths (platform::run_file_dialog): UTF-8 (invalid bytes replaced), trimmed, empty
// ones skipped, one that is not absolute (never resolved against the working folder) or whose
// metadata cannot be read (links followed) dropped; `missing`, when given, receives the paths
// dropped for that (a folder that does not exist), so that the user can be told.
std::vector<PickedEntry> read_picker_output(const std::vector<std::string>& paths,
                                            std::vector<std::string>* missing = nullptr);

struct PickedPaths {
  std::vector<PickedEntry> entries;
  std::vector<std::string> missing;  // chosen, but not there to read
};
// The dialog itself, blocking until it closes.
std::expected<PickedPaths, std::string> native_pick(bool folders);
std::expected<std::vector<PickedEntry>, std::string> native_picker(bool folders);

void add_picker_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
