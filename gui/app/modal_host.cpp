#include "gui/app/modal_host.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/toolkit/modal.hpp"

#include <imgui.h>

namespace nilvo::gui {

bool escape_pressed(const GuiApp& app) { return app.toolkit.keys.pressed(toolkit::Key::Escape); }

bool show_modal(GuiApp& app, const ModalOptions& modal, const std::function<void()>& content) {
  bool open = true;
  const std::string title = tr(modal.title_key);
  const bool shown = toolkit::begin_modal(modal.id, title, modal.dim_alpha, modal.closable ? &open : nullptr);
  // A window is sized in the frame it appears in and drawn from the next: that frame is asked
  // for, so that a dialog opened by background work (an offer, a code check) shows without input.
  const bool appearing = ImGui::IsWindowAppearing();
  if (shown) content();
  toolkit::end_modal();
  if (appearing && app.services.repaint) app.services.repaint->request();
  return modal.closable && (!open || escape_pressed(app));
}

}  // namespace nilvo::gui
