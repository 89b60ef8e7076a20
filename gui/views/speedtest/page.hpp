#pragma once
// The speed-test page of the desktop client: registers its views in the shell's hooks (the run
// view, the hardware test card and the history card, which the central panel composes on the
// speed-test page) and the peer speed-test modal's content. The program calls it after
// gui_app_creator (the app library cannot link the views).

#include "gui/app/record.hpp"

namespace nilvo::gui::views {

void register_speedtest_page(GuiApp& app);

}  // namespace nilvo::gui::views
