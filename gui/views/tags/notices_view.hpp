#pragma once
// The notices frame at the top of the chat page: the notices of the record, the others under
// "Notices" and those of items a send left out under "Some items weren't transferred:" (the
// frame's title when there are no others), with a Dismiss button that empties the list. Nothing
// at all while the list is empty.

#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {
struct GuiApp;
}

namespace nilvo::gui::views {

// The frame's lines ("• " and the notice, oldest first; the items' header between the other
// notices and the items); none while there is no notice.
std::optional<std::vector<std::string>> notices_lines(const GuiApp& app);
// The frame's title: "Notices" when any notice is not of an item left out.
std::string notices_title(const GuiApp& app);

void notices_frame(GuiApp& app);

}  // namespace nilvo::gui::views
