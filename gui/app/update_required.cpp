/*
 * Chooses the text and download address for a refused version and draws them as a box. The
 * contents are laid out first and the background afterwards, because the box's height is known
 * only once the text has wrapped; two draw channels put the background underneath all the same.
 */
#include "gui/app/update_required.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/update_tasks.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "platform/browser_launch.hpp"
#include "signal/cells.hpp"

#include <imgui.h>

namespace nilvo::gui {

RequiredBox required_box(const signal::SignalError& refusal, std::string_view site) {
  RequiredBox box;
  box.text = !refusal.message.empty()
                 ? refusal.message
                 : fill_placeholder(tr("update.required"), "{min}", tr("update.required_latest"));
  // `site` has to end in its slash: the prefix then covers the complete host name, and "download"
  // appended to it forms a path.
  const bool on_site = !site.empty() && site.starts_with("https://") && refusal.update_url.starts_with(site);
  box.download_url = on_site ? refusal.update_url : std::string(site) + "download";
  return box;
}

void update_required_notice(GuiApp& app) {
  const auto refusal = signal::upgrade_required_info();
  if (!refusal) return;
  const RequiredBox box = required_box(*refusal, update_site().base);
  const ImU32 red = IM_COL32(200, 70, 70, 255);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  // The upper channel takes the contents; the merge puts channel 0 below it.
  dl->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + 6, start.y + 6));
  ImGui::BeginGroup();
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(200 / 255.0f, 70 / 255.0f, 70 / 255.0f, 1));
  ImGui::TextUnformatted("\xE2\x9B\x94");
  ImGui::PopStyleColor();
  ImGui::SameLine();
  toolkit::label(tr("update.required_title"), toolkit::kBodySize);
  const std::string action = tr("update.required_action");
  ImGui::SameLine();
  toolkit::align_right(toolkit::text_width(action, true) + 6);
  if (toolkit::button(action)) {
    if (auto opened = platform::open_browser(box.download_url); !opened) app.add_notice(opened.error());
  }
  // ImGui wants the wrap position relative to the window, so the window's screen position is taken
  // off.
  ImGui::PushTextWrapPos(start.x + width - 6 - ImGui::GetWindowPos().x);
  ImGui::TextUnformatted(box.text.c_str());
  ImGui::PopTextWrapPos();
  toolkit::trace_last_item("label", box.text);
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group, so its lower edge plus the 6 of padding is
  // the bottom of the box.
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + 6);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(ImVec2(start.x, start.y + 1), ImVec2(end.x, end.y + 1), IM_COL32(0, 0, 0, 14), 8);
  dl->AddRectFilled(start, end, IM_COL32(48, 22, 22, 255), 8);
  dl->AddRect(start, end, red, 8, 0, 1);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(start.x, end.y + 4));
  // An item has to follow the moved cursor for ImGui to count the space in the window's content
  // size.
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace nilvo::gui
