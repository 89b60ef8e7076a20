#include "gui/views/settings/connection_window.hpp"

#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"

#include <imgui.h>

#include <array>

namespace nilvo::gui::views {

void connection_window_content(const std::string& badge, bool busy, std::uint8_t& transport, bool& open) {
  static constexpr std::array<const char*, 3> kTransportKeys = {"settings.transport_auto", "settings.transport_quic",
                                                                "settings.transport_https"};
  ImGui::Dummy(ImVec2(400, 0));
  weak_text(fill_placeholder(tr("net.current"), "{path}", badge));
  vgap(16);
  strong_text(tr("settings.transport"));
  ImGui::BeginDisabled(busy);
  for (std::uint8_t i = 0; i < kTransportKeys.size(); ++i) {
    if (radio(tr(kTransportKeys[i]), transport == i) && !busy) transport = i;
  }
  ImGui::EndDisabled();
  if (busy) small_weak(tr("settings.applies_next_transfer"));
  vgap(16);
  const std::string ok = tr("common.ok");
  if (ImGui::Button(ok.c_str(), ImVec2(120, 32))) open = false;
  toolkit::trace_last_item("button", ok);
}

}  // namespace nilvo::gui::views
