#pragma once
// Construction of the record (the application creator): runs once on the main thread after the
// window and its OpenGL context exist (or in a test, after the headless ImGui context does),
// before the first frame. Builds the fonts and the base style into the current ImGui context,
// fills the record, loads and applies the settings, installs the process-wide hooks, starts the
// start-up work on the runtime and carries out the launch request.

#include "gui/app/launch.hpp"
#include "gui/app/record.hpp"

#include <memory>

namespace nilvo::gui {

struct CreateOptions {
  // Install the process-wide hooks (the hub token source). Tests that build several records
  // leave it off.
  bool install_hooks = true;
  // Read gui_settings.json (the real profile); off in tests that give the settings themselves.
  bool load_settings = true;
  // Read the stored sign-in from the keychain and make its account the active one.
  bool load_account = true;
  // The window's pixels per point: the font ladder is rasterised at this scale.
  float pixels_per_point = 1.0f;
};

std::unique_ptr<GuiApp> gui_app_creator(LaunchRequest request, AppServices services, CreateOptions options = {});

}  // namespace nilvo::gui
