#pragma once
// The storage page in the shell: the tab and what its work needs, held by the shell's hooks
// (GuiApp::hooks.storage_page), built on the first frame the page is shown and again after a
// profile change (the old tab's tasks finish unseen).

#include "gui/app/frame_types.hpp"
#include "gui/app/record.hpp"
#include "gui/views/storage/storage_tab.hpp"

#include <memory>

namespace nilvo::gui::views::storage {

struct StoragePage {
  StorageEnv env;
  std::unique_ptr<StorageTab> tab;
};

// The environment of the desktop: the app's runtime, Drive's opener, the system file dialog and
// the browser.
StorageEnv desktop_storage_env(GuiApp& app);

// One frame of the page: results applied, a repaint asked for in 120 ms while work runs, the
// page and at most one dialog drawn, then the recorded action carried out.
void s3_tab_view(GuiApp& app, StoragePage& page);

// Draws the page into the current window and gives the frame's action (none: nothing asked).
std::optional<StorageAction> draw_storage_page(StorageTab& tab, const StorageEnv& env);

void register_storage_tab(GuiApp& app);

}  // namespace nilvo::gui::views::storage
