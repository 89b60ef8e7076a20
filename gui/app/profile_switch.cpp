/*
 * Keeps the per-profile state in step with the active account and the held key, and starts an
 * unlock where a key is missing. profile_switch_step compares both with what was last loaded,
 * reloads on a difference and then runs unlock_upkeep. The reload records the new account and key
 * in the app, so the next frame sees no change. profile_status is shared with the unlock task and
 * is accessed under its mutex.
 */
#include "gui/app/profile_switch.hpp"

#include "core/atomic_file.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/profile_reload.hpp"
#include "settings/app_settings.hpp"

#include <nlohmann/json.hpp>


namespace nilvo::gui {

namespace {

// Gives none for a file that cannot be read, is not a JSON object or has no string "signal".
// Parsing runs without exceptions: broken text yields a discarded value, which fails the object
// check.
std::optional<std::string> meta_signal(const std::filesystem::path& dir) {
  auto text = core::read_file_text(dir / "profile.meta.json", 1 << 20);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("signal");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint32_t> held_generation() {
  auto key = core::held_profile_key();  // the copy is wiped when it leaves this scope
  if (!key) return std::nullopt;
  return key->gen;
}

void reset_unlock(GuiApp& app) {
  std::lock_guard lock(app.profile_status->mutex);
  app.profile_status->value = ProfileStatus{};
}

void unlock_upkeep(GuiApp& app) {
  const ProfileStatus state = app.profile_status->copy();
  using Kind = ProfileStatus::Kind;
  if (state.kind == Kind::NotChecked) {
    {
      std::lock_guard lock(app.profile_status->mutex);
      // Checked again under the lock, as the status may have moved on since the copy was taken.
      // Checking is stored before the task starts, so later frames do not start a second one.
      if (app.profile_status->value.kind == Kind::Checking) return;
      app.profile_status->value = ProfileStatus{Kind::Checking, 0, {}};
    }
    std::optional<std::filesystem::path> dir;
    if (auto d = core::profile_dir()) dir = std::move(*d);
    // The hub the profile's settings name (the one signed in with, for a new profile) unless
    // the seal recorded another.
    const std::string fallback = app.settings.signal.empty() ? std::string(settings::kDefaultSignalUrl) : app.settings.signal;
    if (app.start_profile_unlock) app.start_profile_unlock(app, unlock_signal_url(core::read_seal_marker(), dir, fallback));
  } else if (state.kind == Kind::NoKeyOffered || state.kind == Kind::Failed) {
    if (!app.profile_locked_notice_shown && core::profile_sealed()) {
      app.profile_locked_notice_shown = true;
      app.add_notice(tr("account.profile_locked"));
    }
  }
}

}  // namespace

ProfileChange detect_profile_change(const std::optional<std::string>& account,
                                    std::optional<std::uint32_t> held, const std::optional<std::string>& settings_account,
                                    bool key_held, std::uint32_t key_generation) {
  ProfileChange c;
  c.account = account != settings_account;
  // An account change hides a key change, because its reload covers the key too. Held generation 4
  // against a loaded 3 is a change; no key before and none now is not. Without a loaded key,
  // key_generation may be stale and is not compared.
  if (!c.account) c.key = held.has_value() != key_held || (held && key_held && *held != key_generation);
  return c;
}

std::string unlock_signal_url(const std::optional<std::string>& marker,
                              const std::optional<std::filesystem::path>& profile_dir, std::string_view fallback) {
  if (marker) {
    // A marker of blanks only is empty after the trim and falls through to the metadata file.
    std::string url(core::trim(*marker));
    if (!url.empty()) return url;
  }
  if (profile_dir) {
    if (auto url = meta_signal(*profile_dir)) return std::move(*url);
  }
  return std::string(fallback);
}

void profile_switch_step(GuiApp& app, Frame&) {
  std::optional<std::string> account;
  {
    // Held just for copying the id, so the reload below runs without this lock.
    std::lock_guard lock(app.account_state->mutex);
    account = app.account_state->value.account_id;
  }
  const ProfileChange change =
      detect_profile_change(account, held_generation(), app.settings_account, app.key_held, app.key_generation);
  if (change.account) {
    reload_profile_state(app, account);
    reset_unlock(app);
    app.profile_locked_notice_shown = false;
  } else if (change.key) {
    reload_profile_state(app, account, ProfileReload::Key);
    if (app.key_held) {
      app.profile_locked_notice_shown = false;
      return;
    }
  }
  // Reads the values the reload has just set, so a new account without a key starts its unlock in
  // this same frame.
  if (app.settings_account && !app.key_held) unlock_upkeep(app);
}

}  // namespace nilvo::gui
