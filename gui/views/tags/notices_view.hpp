#pragma once
// The notices frame at the top of the chat page: every notice of the record under one header,
// with a Dismiss button that empties the list. Nothing at all while the list is empty.

#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {
struct GuiApp;
}

namespace nilvo::gui::views {

// The frame's lines ("• " and the notice, oldest first); none while there is no notice.
std::optional<std::vector<std::string>> notices_lines(const GuiApp& app);

void notices_frame(GuiApp& app);

}  // namespace nilvo::gui::views
