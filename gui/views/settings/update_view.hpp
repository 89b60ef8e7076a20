#pragma once
// The Update section of the settings page: the automatic check's switch, Check now with the
// program's version, and one status line with its action (Download update and What's new while
// a release is available, Install and restart once it is ready). The status is copied from
// update_status once per frame; the actions start the tasks of gui/app/update_tasks.hpp.

#include "gui/app/record.hpp"

#include <optional>
#include <string>

namespace nilvo::gui::views {

// What the section shows for a status copy and the transfer-busy flag.
struct UpdateSectionModel {
  bool check_enabled = true;
  std::optional<std::string> weak_line;     // checking, up to date, downloading
  std::optional<std::string> strong_line;   // available, ready
  std::optional<std::string> file_line;     // available: the published file name
  std::optional<std::string> failed_line;   // failed, in the warning colour
  bool download_button = false, download_enabled = false;
  bool notes_link = false;
  bool install_button = false, install_enabled = false;
  bool busy_hint = false;
};
UpdateSectionModel update_section_model(const UpdateStatus& status, bool busy);

void update_settings_view(GuiApp& app, bool busy);

}  // namespace nilvo::gui::views
