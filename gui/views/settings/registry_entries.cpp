/*
 * Keeps the two start-up switches in the Windows registry by running reg with argument lists, and
 * draws their check boxes. The states cached in app.settings_page are read while Unknown and then
 * follow the user's changes. After a successful change the autostart state takes the wanted value,
 * while the menu's state is read back from the registry, because the machine's key can keep it on.
 * A failed change becomes a notice and leaves the cached state alone.
 */
#include "gui/views/settings/registry_entries.hpp"

#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/services.hpp"
#include "gui/toolkit/controls.hpp"
#include "platform/system_tools.hpp"
#include "platform/text.hpp"

namespace nilvo::gui::views {

namespace {

using Args = std::vector<std::string>;

// One write: reg could not be run (its error), or refused (its standard error, trimmed).
std::expected<void, std::string> reg_write(const Args& args) {
  auto ran = platform::run_reg(args);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) return std::unexpected(std::string(platform::trim_space(core::lossy_utf8(ran->err))));
  return {};
}

// The quotes keep a path with spaces in one piece when Windows splits the command line, as in
// "C:\Program Files\Nilvo\nilvo.exe".
std::string quoted(const std::filesystem::path& exe) { return "\"" + exe.string() + "\""; }

}  // namespace

bool shell_menu_installed() {
  return platform::reg_key_exists(kUserFilesVerbKey) || platform::reg_key_exists(kMachineFilesVerbKey);
}

// reg query exits with 0 when the value exists. If reg cannot be run the answer is Off, not
// Unknown, so the rows do not ask again at the next draw.
EntryState read_autostart_state() {
  auto ran = platform::run_reg({"query", std::string(kRunKey), "/v", "Nilvo"});
  return ran && ran->exit_code == 0 ? EntryState::On : EntryState::Off;
}

std::expected<void, std::string> change_autostart(const std::optional<std::filesystem::path>& exe, bool on) {
  if (!on) {
    auto ran = platform::run_reg({"delete", std::string(kRunKey), "/v", "Nilvo", "/f"});
    if (!ran) return std::unexpected(ran.error());
    return {};  // a value already gone counts as removed
  }
  if (!exe) return std::unexpected(std::string("the program's own path is not known"));
  // /f overwrites an existing value without reg's question, so switching on twice works and also
  // renews the path.
  return reg_write({"add", std::string(kRunKey), "/v", "Nilvo", "/t", "REG_SZ", "/d", quoted(*exe), "/f"});
}

std::expected<void, std::string> change_shell_menu(const std::optional<std::filesystem::path>& exe, bool on) {
  for (const std::string_view key : {kUserFilesVerbKey, kUserFoldersVerbKey}) {
    const std::string k(key);
    if (!on) {
      (void)platform::run_reg({"delete", k, "/f"});
      continue;
    }
    // Needed only for writing, so removal works without a known path. The first pass checks it
    // before anything is written.
    if (!exe) return std::unexpected(std::string("the program's own path is not known"));
    // /ve sets a key's default value: the caption on the verb's key, the command line on its
    // command subkey. ",0" picks the program's first icon, and Explorer puts the selected item's
    // path in place of %1, quoted because it may hold spaces.
    const Args writes[] = {
        {"add", k, "/ve", "/t", "REG_SZ", "/d", "Send with Nilvo", "/f"},
        {"add", k, "/v", "Icon", "/t", "REG_SZ", "/d", exe->string() + ",0", "/f"},
        {"add", k, "/v", "MultiSelectModel", "/t", "REG_SZ", "/d", "Player", "/f"},
        {"add", k + "\\command", "/ve", "/t", "REG_SZ", "/d", quoted(*exe) + " \"%1\"", "/f"},
    };
    for (const auto& w : writes) {
      if (auto written = reg_write(w); !written) return written;
    }
  }
  return {};
}

void registry_entries_rows(GuiApp& app) {
  auto& autostart = app.settings_page.autostart_state;
  auto& shell_menu = app.settings_page.shell_menu_state;
  if (autostart == EntryState::Unknown) autostart = read_autostart_state();
  if (shell_menu == EntryState::Unknown) shell_menu = shell_menu_installed() ? EntryState::On : EntryState::Off;
  // A function rather than a value, so the path is asked for only when a box is clicked. Without a
  // platform service it is empty, and switching on then fails with a notice.
  const auto exe = [&app] { return app.services.platform ? app.services.platform->executable_path() : std::nullopt; };

  bool start = autostart == EntryState::On;
  // `start` is a copy: if the change fails, the next draw takes the box back to the cached state.
  if (checkbox(tr("settings.autostart"), &start)) {
    if (auto changed = change_autostart(exe(), start); changed) {
      autostart = start ? EntryState::On : EntryState::Off;
    } else {
      app.add_notice(changed.error());
    }
  }
  bool verb = shell_menu == EntryState::On;
  if (checkbox(tr("settings.send_with"), &verb)) {
    if (auto changed = change_shell_menu(exe(), verb); !changed) {
      app.add_notice(changed.error());
    } else {
      shell_menu = shell_menu_installed() ? EntryState::On : EntryState::Off;
      // The verb an installer made for every user stays: the switch says so instead of going off.
      if (!verb && shell_menu == EntryState::On && platform::reg_key_exists(kMachineFilesVerbKey)) {
        app.add_notice(tr("settings.shell_menu_machine"));
      }
    }
  }
}

}  // namespace nilvo::gui::views
