#include "gui/app/modal_host.hpp"

#include "gui/app/i18n.hpp"
#include "gui/toolkit/modal.hpp"

namespace nilvo::gui {

bool escape_pressed(const GuiApp& app) { return app.toolkit.keys.pressed(toolkit::Key::Escape); }

bool show_modal(GuiApp& app, const ModalSpec& spec, const std::function<void()>& content) {
  bool open = true;
  const std::string title = tr(spec.title_key);
  if (toolkit::begin_modal(spec.id, title, spec.dim_alpha, spec.closable ? &open : nullptr)) content();
  toolkit::end_modal();
  return spec.closable && (!open || escape_pressed(app));
}

}  // namespace nilvo::gui
