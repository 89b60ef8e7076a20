#pragma once
// The send list panel of the form's "Files" row: the drop zone while the list is empty, else a
// toolbar (add files, add folder, the count, Clear) over one row per entry (delete, the folder
// part, the name, the size, the hashing spinner with its time left); the per-file size limit of
// the plan and the wire compression switch. The panel only raises requests; the form carries
// them out after it, in the order add files, add folder, clear, delete. A pure model
// (send_list_model) and a thin draw (send_list_panel).

#include "agent/send/host_state.hpp"
#include "gui/app/record.hpp"
#include "gui/views/transfer/client_files.hpp"
#include "signal/cells.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

inline constexpr float kDropZoneMinWidth = 360;
inline constexpr float kDropZoneHeight = 150;
inline constexpr float kDeleteButtonSize = 36;
inline constexpr std::string_view kFreePlanLimit = "500 MB";

struct SendListRow {
  std::uint64_t id = 0;
  std::optional<std::string> empty_dir;  // a row of an empty folder (its path), not of a file
  std::optional<PathPrefix> prefix;
  std::string name;
  std::string hover;  // the relative path, else the name
  std::string size;
  bool pending = false;
  std::string hashing;  // "hashing…" and the time left, for a pending row
};

struct SendListModel {
  bool drop_zone = true;  // no rows
  float zone_width = kDropZoneMinWidth;
  std::string file_count;
  std::optional<std::string> limit_line;  // "Max file size: …"
  std::vector<SendListRow> rows;
  bool compress_on = false;
  std::string compress_tip;
};

// The size limit's text: the hub's last limit (none for 0), else "500 MB" for an account on the
// free plan, else none.
std::optional<std::string> size_limit_text(const std::optional<signal::PlanCell>& hub,
                                           const std::optional<std::string>& account_plan);

// The empty folders a send takes along are rows too (after the files), so that nothing goes out
// that the list does not show.
SendListModel send_list_model(const std::vector<agent::CatalogFileInfo>& entries, float width, bool busy,
                              std::uint8_t codec, const std::optional<std::string>& limit,
                              const std::vector<std::string>& empty_dirs = {});

// The codec after the switch was flipped: the last one other than off when it is now on, else 0.
std::uint8_t flipped_codec(bool on, std::uint8_t last_codec);

struct SendListRequests {
  bool add_files = false;
  bool add_folder = false;
  bool clear = false;
  std::optional<std::uint64_t> remove;
  std::optional<std::string> remove_dir;  // an empty folder's path
};

// Carries the requests out in order: the file dialog, the folder dialog (picker.hpp), Clear
// (the list and its empty folders, the change signalled), the removal of one entry or empty folder.
void apply_send_list_requests(GuiApp& app, const SendListRequests& requests);

// Draws the panel and returns what it asked for.
SendListRequests send_list_panel(GuiApp& app, bool busy, float width, float list_height);

}  // namespace nilvo::gui
