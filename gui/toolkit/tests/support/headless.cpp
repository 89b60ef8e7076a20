#include "gui/toolkit/tests/support/headless.hpp"

#include "gui/toolkit/text_field.hpp"

#include <imgui_internal.h>

namespace nilvo::gui::toolkit::testing {

HeadlessUi::HeadlessUi(ImVec2 display) {
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = display;
  io.DisplayFramebufferScale = ImVec2(1, 1);
  io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
  tk_.fonts = build_font_atlas(*io.Fonts);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  io.FontDefault = tk_.fonts.body();
  install(&tk_);
}

HeadlessUi::~HeadlessUi() {
  ImGui::SetCurrentContext(ctx_);
  ImGui::DestroyContext(ctx_);
}

void HeadlessUi::frame(const std::function<void()>& body, const FrameFeed& feed) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = static_cast<float>(feed.dt);
  io.MousePos = feed.pointer;
  io.MouseDown[0] = feed.left_down;
  keys_.apply(feed.keys);
  for (int k = 0; k < kKeyCodeLimit; ++k) io.KeysDown[k] = keys_.down_this_frame(k);
  io.KeyCtrl = (keys_.mods() & ModControl) != 0;
  io.KeyShift = (keys_.mods() & ModShift) != 0;
  KeyLog log;
  for (const auto& e : feed.keys) log.push(e);
  tk_.begin_frame(std::move(log));
  feed_typed_text(io, tk_, feed.text, held_text_);
  ImGui::NewFrame();
  body();
  tk_.end_frame();
  ImGui::Render();
  keys_.end_frame();
}

void HeadlessUi::click_at(ImVec2 at, const std::function<void()>& body) {
  frame(body, FrameFeed::at(at));
  frame(body, FrameFeed::at(at, true));
  frame(body, FrameFeed::at(at, false));
}

std::vector<ImU32> HeadlessUi::vertex_colors() const {
  std::vector<ImU32> out;
  ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return out;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    for (const auto& v : list->VtxBuffer) out.push_back(v.col);
  }
  return out;
}

std::size_t HeadlessUi::vertex_count() const {
  ImDrawData* data = ImGui::GetDrawData();
  return data == nullptr ? 0 : static_cast<std::size_t>(data->TotalVtxCount);
}

}  // namespace nilvo::gui::toolkit::testing
