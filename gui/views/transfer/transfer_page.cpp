#include "gui/views/transfer/transfer_page.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/update_required.hpp"
#include "gui/transfer/status_lines.hpp"
#include "gui/views/transfer/action_bar.hpp"
#include "gui/views/transfer/client_files.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace nilvo::gui {

void transfer_page(GuiApp& app, bool busy) {
  update_required_notice(app);
  transfer_action_bar(app, busy);
  // The pairing code (its own field with words, copy and generate comes with the form).
  std::array<char, 256> buffer{};
  std::memcpy(buffer.data(), app.code_field.data(), std::min(app.code_field.size(), buffer.size() - 1));
  if (busy) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, 520.0f));
  if (ImGui::InputText("##code", buffer.data(), buffer.size())) app.code_field = buffer.data();
  if (busy) ImGui::EndDisabled();
  status_progress_lines(app, app.services.clock().now());
  std::uint8_t phase = 0;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    phase = app.transfer_shared->value.phase;
  }
  if (app.selected_tab == Page::Receive && app.session_role == 1 && phase == kPhaseRunning) {
    ImGui::Dummy(ImVec2(0, 8));
    client_files_section(app);
  }
}

}  // namespace nilvo::gui
