#pragma once
// Driving the settings page's Update section of a window under test: its traced items waited for
// and clicked, the section opened with the settings shortcut.
#include "gui/main/tests/window_fixture.hpp"
#include "tests/testkit/eventually.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace nilvo::gui::testing {

struct UpdateUi {
  GuiRun& run;
  const std::string& display;
  std::string id;
  // The first item of `kind` with `text` in the first frame that draws it, within `within`.
  std::optional<nlohmann::json> item(const std::string& kind, const std::string& text,
                                     std::chrono::milliseconds within = std::chrono::seconds(20)) {
    auto frame = run.wait_frame([&](const nlohmann::json& f) { return has_item(f, kind, text); }, within);
    if (!frame) return std::nullopt;
    return *item_of(*frame, kind, text);
  }
  bool click(const std::string& kind, const std::string& text) {
    auto found = item(kind, text);
    return found && click_item(display, id, *found);
  }
  bool open_update_section() {
    const bool shown = testkit::eventually([&] {
      (void)press_keys(display, id, {"ctrl+comma"});
      return run.wait_frame([](const nlohmann::json& f) { return f["page"] == "settings"; },
                            std::chrono::seconds(2))
          .has_value();
    }, std::chrono::seconds(20));
    return shown && click("choice", "Update");
  }
  std::string last_texts() { return frame_texts(run); }
};

}  // namespace nilvo::gui::testing
