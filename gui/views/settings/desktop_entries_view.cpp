#include "gui/views/settings/desktop_entries_view.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/services.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/views/settings/registry_entries.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/known_folders.hpp"
#include "platform/system_tools.hpp"

namespace nilvo::gui::views {

namespace fs = std::filesystem;

std::expected<DesktopEntryFiles, std::string> desktop_entry_files() {
  auto config = platform::known_folder(platform::KnownFolder::RoamingAppData);
  if (!config) return std::unexpected(config.error());
  auto data = platform::known_folder(platform::KnownFolder::LocalAppData);
  if (!data) return std::unexpected(data.error());
  return DesktopEntryFiles{platform::autostart_entry_path(*config), platform::send_with_entry_path(*data)};
}

EntryState read_entry_state(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) ? EntryState::On : EntryState::Off;
}

bool send_with_installed_for_all() {
  for (const auto& file : platform::system_send_with_entry_paths()) {
    if (read_entry_state(file) == EntryState::On) return true;
  }
  return false;
}

EntryState read_send_with_state(const fs::path& user_file) {
  if (read_entry_state(user_file) == EntryState::On) return EntryState::On;
  return send_with_installed_for_all() ? EntryState::On : EntryState::Off;
}

std::expected<EntryState, std::string> change_desktop_entry(DesktopEntryKind kind, const fs::path& file,
                                                            const std::optional<fs::path>& exe, bool on) {
  if (!on) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected("remove " + file.string() + ": " + ec.message());
    return EntryState::Off;
  }
  if (!exe) return std::unexpected(std::string("the program's own path is not known"));
  auto text = kind == DesktopEntryKind::Autostart ? platform::autostart_entry_text(*exe)
                                                  : platform::send_with_entry_text(*exe);
  if (!text) return std::unexpected(text.error());
  if (auto written = write_if_changed(file, *text); !written) return std::unexpected(written.error());
  return EntryState::On;
}

namespace {

EntryState read_kind_state(DesktopEntryKind kind, const fs::path& file) {
  return kind == DesktopEntryKind::SendWith ? read_send_with_state(file) : read_entry_state(file);
}

void entry_row(GuiApp& app, DesktopEntryKind kind, const fs::path& file, EntryState& state, const char* key) {
  if (state == EntryState::Unknown) state = read_kind_state(kind, file);
  bool on = state == EntryState::On;
  if (!checkbox(tr(key), &on)) return;
  const auto exe = app.services.platform ? app.services.platform->executable_path() : std::nullopt;
  auto changed = change_desktop_entry(kind, file, exe, on);
  if (!changed) {
    app.add_notice(changed.error());
    return;
  }
  state = read_kind_state(kind, file);
  // The entry an installer made for every user stays: the switch says so instead of going off.
  if (kind == DesktopEntryKind::SendWith && !on && state == EntryState::On && send_with_installed_for_all()) {
    app.add_notice(tr("settings.shell_menu_machine"));
  }
}

}  // namespace

void desktop_entries_rows(GuiApp& app) {
  // Where the registry keeps them (reg.exe among the system tools), in its form.
  if (platform::system_tool_command("reg")) {
    registry_entries_rows(app);
    return;
  }
  auto files = desktop_entry_files();
  if (!files) {
    // No home folder to hold the entries: both switches stay off and say why when used.
    bool autostart = false, send_with = false;
    if (checkbox(tr("settings.autostart"), &autostart)) app.add_notice(files.error());
    if (checkbox(tr("settings.send_with"), &send_with)) app.add_notice(files.error());
    return;
  }
  entry_row(app, DesktopEntryKind::Autostart, files->autostart, app.settings_page.autostart_state, "settings.autostart");
  entry_row(app, DesktopEntryKind::SendWith, files->send_with, app.settings_page.shell_menu_state, "settings.send_with");
  small_weak(tr("settings.send_with_note"));
}

}  // namespace nilvo::gui::views
