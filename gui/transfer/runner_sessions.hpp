#pragma once
// The transfer runner as the shell's steps see it (gui/app/sessions.hpp): an accepted tag offer
// and the next batch of a send queue start their sessions through start_gui_session, a finished
// queue batch ends through disconnect_session. Installed in the record by its construction.

#include "gui/app/sessions.hpp"

#include <memory>

namespace nilvo::gui {

std::shared_ptr<GuiSessions> transfer_runner();

}  // namespace nilvo::gui
