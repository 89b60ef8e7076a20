#pragma once
// The real-window tests' way to open modals at start (NILVO_GUI_TEST_MODALS, gui/settings.hpp):
// "sas" asks a SAS question through the installed handler (it waits as a transfer would),
// "firewall", "account", "connection", "stop", "diagnostics" and "reset" set their open flags, "offer" queues a
// three-file offer from @alice for the incoming-offer dialog. Unknown words are
// ignored. Only gui_app_creator calls it, and only when the switch is set.

#include "gui/app/record.hpp"

#include <string_view>

namespace nilvo::gui {

void open_test_modals(GuiApp& app, std::string_view list);

}  // namespace nilvo::gui
