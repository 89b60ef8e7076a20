#pragma once
// The send and receive tabs' transfer page as far as this step builds it: the action bar, the
// pairing-code field, the status lines under the transfer and, on the receive tab, the
// receiver's file list while the session runs.

#include "gui/app/record.hpp"

namespace nilvo::gui {

void transfer_page(GuiApp& app, bool busy);

}  // namespace nilvo::gui
