#include "gui/app/modal_host.hpp"

#include "gui/app/i18n.hpp"
#include "gui/toolkit/modal.hpp"

namespace nilvo::gui {

bool escape_pressed(const GuiApp& app) { return app.toolkit.keys.pressed(toolkit::Key::Escape); }

bool show_modal(GuiApp& app, const ModalOptions& modal, const std::function<void()>& content) {
  bool open = true;
  const std::string title = tr(modal.title_key);
  if (toolkit::begin_modal(modal.id, title, modal.dim_alpha, modal.closable ? &open : nullptr)) content();
  toolkit::end_modal();
  return modal.closable && (!open || escape_pressed(app));
}

}  // namespace nilvo::gui
