#pragma once
// The storage page's listing in a real window: each row's actions sit in its "•••" menu (traced
// as "row-menu" under the row's name), opened by a click; the menu's entries are buttons.

#include "gui/main/tests/window_fixture.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace nilvo::gui::testing {

// Opens the menu of the row `name` and clicks its entry `entry` ("⬇ Download", "⬇ Folder",
// "Rename", "Delete"); false when the row or the entry did not come.
inline bool click_row_entry(GuiRun& run, const std::string& display, const std::string& window,
                            const std::string& name, const std::string& entry) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "row-menu", name) != nullptr; });
    if (!frame) return false;
    std::this_thread::sleep_for(200ms);
    frame = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "row-menu", name) != nullptr; });
    if (!frame || !click_item(display, window, *item_of(*frame, "row-menu", name))) return false;
    auto menu = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", entry) != nullptr; }, 3s);
    if (!menu) continue;  // a listing that landed with the click redrew the rows
    std::this_thread::sleep_for(200ms);
    menu = run.wait_frame([&](const nlohmann::json& f) { return item_of(f, "button", entry) != nullptr; }, 3s);
    if (menu && click_item(display, window, *item_of(*menu, "button", entry))) return true;
  }
  return false;
}

}  // namespace nilvo::gui::testing
