#pragma once
// The platform's file and folder dialog for the send and receive views. The dialog blocks until
// the user closes it, so it runs on the blocking pool (app.services.platform->pick_paths); the
// frame goes on drawing, and take_pick hands the answer over in the first frame after it came:
// files and a folder join the send list (add_to_send_list), a folder for the destination becomes
// out_dir. One dialog at a time; a cancelled one changes nothing, one that cannot be shown leaves
// its reason in the notice list.

#include "gui/app/record.hpp"

namespace nilvo::gui {

// Opens the dialog for `what`; false (nothing opened) while another one is open or without a
// runtime or platform.
bool start_pick(GuiApp& app, PickFor what);
// Whether a dialog is open.
bool picking(const GuiApp& app);
// Carries out the answer of the last dialog, once.
void take_pick(GuiApp& app);

}  // namespace nilvo::gui
