/*
 * Builds a GuiApp in an ImGui context of its own and steps it one frame at a time with no window.
 * The constructor puts the fake platform and the virtual clock into the services before the app is
 * made, and frame() turns clock and display into a FrameInput for the driver. Tracing is switched
 * on at construction because traced(), and click_traced() through it, find their targets in the
 * trace a frame leaves.
 */
#include "gui/app/tests/support/app_fixture.hpp"

#include <cstdlib>

namespace nilvo::gui::testing {

HeadlessApp::HeadlessApp(HeadlessOptions options) : display_(options.display) {
  ::setenv("NILVO_CONFIG_ROOT", config_root.path().c_str(), 1);
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  // With no ini name ImGui neither reads nor writes a layout file, so window positions cannot
  // carry over between tests.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().DisplaySize = display_;
  platform->firewall = options.firewall;
  AppServices services;
  services.platform = platform;
  services.clock_override = &clock;
  services.runtime = options.runtime;
  CreateOptions create;
  create.install_hooks = false;
  create.load_settings = false;
  create.load_account = false;
  app = options.make ? options.make(std::move(options.request), std::move(services), create)
                     : gui_app_creator(std::move(options.request), std::move(services), create);
  app->security_level = options.security_level;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Fetching the pixels builds the font atlas, which has to exist before the first ImGui frame.
  // The id 1 names no real texture.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  app->toolkit.tracing = true;
}

HeadlessApp::~HeadlessApp() {
  // Members are destroyed after this body, so without the reset the app would outlive its ImGui
  // context.
  app.reset();
  ImGui::SetCurrentContext(ctx_);
  ImGui::DestroyContext(ctx_);
  ::unsetenv("NILVO_CONFIG_ROOT");
}

FrameInput HeadlessApp::base_input() const {
  FrameInput in;
  in.now = clock.now();
  in.viewport.monitor_size = ImVec2(1920, 1080);
  in.viewport.inner_pos = ImVec2(100, 100);
  in.viewport.inner_size = display_;
  in.viewport.outer_pos = ImVec2(100, 100);
  in.viewport.outer_size = display_;
  return in;
}

FrameOutput HeadlessApp::frame(const std::function<void(FrameInput&)>& edit) {
  ImGui::SetCurrentContext(ctx_);
  FrameInput in = base_input();
  if (edit) edit(in);
  return driver.run(*app, in);
}

const toolkit::TraceItem* traced(const GuiApp& app, std::string_view kind, std::string_view text) {
  for (const auto& item : app.toolkit.trace) {
    if (item.kind == kind && item.text == text) return &item;
  }
  return nullptr;
}

ImVec2 centre(const toolkit::TraceItem& item) {
  return ImVec2((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
}

void click(HeadlessApp& h, ImVec2 at) {
  h.frame([&](FrameInput& in) {
    in.pointer.pos = at;
    in.pointer.pressed[0] = true;
  });
  // Input does not carry over from the last frame, so the position is given again.
  h.frame([&](FrameInput& in) { in.pointer.pos = at; });
}

bool click_traced(HeadlessApp& h, std::string_view kind, std::string_view text) {
  h.frame([](FrameInput& in) { in.pointer.pos = ImVec2(1, 1); });
  const auto* item = traced(*h.app, kind, text);
  if (item == nullptr) return false;
  // Taken before the next frame, because the item points into the trace.
  const ImVec2 at = centre(*item);
  h.frame([&](FrameInput& in) { in.pointer.pos = at; });
  click(h, at);
  h.frame([&](FrameInput& in) { in.pointer.pos = at; });
  return true;
}

}  // namespace nilvo::gui::testing
