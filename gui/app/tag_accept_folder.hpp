#pragma once
// Accepting an offer while no receive folder is set: the folder dialog is asked first (on the
// blocking pool, like every dialog of the window), the offer staying where it is listed. The
// chosen folder becomes the receive folder and the accept goes on; a cancelled dialog (or one
// that cannot be shown, its reason a notice) answers nothing and the offer stays to be answered.

#include <string>

namespace nilvo::gui {

struct GuiApp;

// Opens the folder dialog for the accept of offer `id`. True while the dialog for this offer is
// open (a second Accept of the same offer changes nothing); false when no dialog could open or
// another offer's accept waits for one.
bool ask_receive_folder(GuiApp& app, const std::string& id, const std::string& from, bool also_trust);

// The tag step's part: once the dialog is closed, the chosen folder becomes the receive folder
// and the waiting accept is started.
void receive_folder_step(GuiApp& app);

}  // namespace nilvo::gui
