#pragma once
// The running program's composition: the record as gui_app_creator builds it (the shell, the
// session runner and the transfer pages), then every page family's register_* call, which fill
// the hooks the shell calls for their pages, windows and modal contents. main runs it; the
// start-up test of the composition runs the same function and finds no hook left unset
// (unset_hooks, gui/app/hooks.hpp).

#include "gui/main/create.hpp"

#include <memory>

namespace nilvo::gui {

std::unique_ptr<GuiApp> compose_gui_app(LaunchRequest request, AppServices services, CreateOptions options = {});

}  // namespace nilvo::gui
