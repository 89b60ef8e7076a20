#pragma once
// The notices frames at the top of the chat page: the items a transfer left out (the record's
// skipped_notices) under "Some items weren't transferred:", and every other notice (tag and chat
// failures, offer outcomes) in a frame without that heading, each with a Dismiss button that
// empties its own list. Nothing at all for an empty list.

#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {
struct GuiApp;
}

namespace nilvo::gui::views {

// A frame's lines ("• " and the notice, oldest first); none while `list` is empty.
std::optional<std::vector<std::string>> notices_lines(const std::vector<std::string>& list);

void notices_frame(GuiApp& app);

}  // namespace nilvo::gui::views
