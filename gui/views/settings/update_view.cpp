/*
 * Decides how the updater's status should look and draws it. The decision is a plain function from
 * a status copy and the busy flag to a model, which lets the tests check it without a window. The
 * drawing function builds that model anew on each call and takes lines, buttons and enabled flags
 * from it, while the tasks it starts get the same status copy the model came from.
 */
#include "gui/views/settings/update_view.hpp"

#include "core/version.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/update_tasks.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "platform/browser_launch.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

namespace {

using Phase = UpdateStatus::Phase;

const ImVec4 kWarning(220 / 255.0f, 160 / 255.0f, 40 / 255.0f, 1.0f);

}  // namespace

UpdateSectionModel update_section_model(const UpdateStatus& status, bool busy) {
  UpdateSectionModel m;
  // The busy flag plays no part here: during a transfer a release can still be checked for, only
  // not downloaded or installed. Failed leaves the button on as well, so a new check can follow a
  // failure.
  m.check_enabled = status.phase != Phase::Checking && status.phase != Phase::Downloading;
  switch (status.phase) {
    case Phase::Idle: break;
    case Phase::Checking: m.weak_line = tr("update.checking"); break;
    case Phase::UpToDate: m.weak_line = tr("update.up_to_date"); break;
    // A transfer locks the button but doesn't hide it, and the hint gives the reason: Available
    // with busy set yields download_button true, download_enabled false and busy_hint true.
    case Phase::Available:
      m.strong_line = fill_placeholder(tr("update.available"), "{version}", status.version);
      m.file_line = status.asset.file;
      m.download_button = true;
      m.download_enabled = !busy;
      m.notes_link = !status.notes_url.empty();
      m.busy_hint = busy;
      break;
    case Phase::Downloading: m.weak_line = tr("update.downloading"); break;
    case Phase::Ready:
      m.strong_line = fill_placeholder(tr("update.ready"), "{version}", status.version);
      m.install_button = true;
      m.install_enabled = !busy;
      m.busy_hint = busy;
      break;
    case Phase::Failed: m.failed_line = fill_placeholder(tr("update.failed"), "{error}", status.error); break;
  }
  return m;
}

namespace {

// Check now (enabled while no check or download runs) and the program's version.
void update_check_row(bool check_enabled, GuiApp& app) {
  ImGui::BeginDisabled(!check_enabled);
  if (toolkit::button(tr("settings.check_now")) && check_enabled) start_update_check(app);
  ImGui::EndDisabled();
  ImGui::SameLine();
  weak_text(fill_placeholder(tr("settings.about_version"), "{version}", core::kProgramVersion));
}

}  // namespace

void update_settings_view(GuiApp& app, bool busy) {
  heading(tr("settings.sec_update"));
  checkbox(tr("settings.auto_update"), &app.settings.auto_update);
  const UpdateStatus status = app.update_status->copy();
  const UpdateSectionModel m = update_section_model(status, busy);

  update_check_row(m.check_enabled, app);

  if (m.weak_line) weak_text(*m.weak_line);
  if (m.strong_line) strong_text(*m.strong_line);
  if (m.file_line) weak_text(*m.file_line);
  if (m.download_button) {
    ImGui::BeginDisabled(!m.download_enabled);
    // The enabled flag is tested again beside the click, so the task can't start unless the model
    // allows it.
    if (toolkit::button(tr("update.install")) && m.download_enabled) start_update_download(app, status);
    ImGui::EndDisabled();
    if (m.notes_link) {
      ImGui::SameLine();
      if (toolkit::link(tr("update.whats_new"))) {
        // A browser that fails to open leaves its error as a notice in the app.
        if (auto opened = platform::open_browser(status.notes_url); !opened) app.add_notice(opened.error());
      }
    }
  }
  if (m.install_button) {
    ImGui::BeginDisabled(!m.install_enabled);
    if (toolkit::button(tr("update.install_now")) && m.install_enabled) install_staged_update(app, status);
    ImGui::EndDisabled();
  }
  if (m.busy_hint) weak_text(tr("update.busy"));
  if (m.failed_line) coloured_text(*m.failed_line, kWarning);
}

}  // namespace nilvo::gui::views
