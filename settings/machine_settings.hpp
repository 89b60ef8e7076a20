#pragma once
// The machine's own settings: the hub, the security level and the two unit choices belong to
// this computer, not to the account signed in on it. They live in the signed-out profile's
// gui_settings.json (the configuration root's, never sealed):
//
// - a signed-in profile whose own file lacks one of them takes the machine's (a new account's
//   profile thus starts on the hub it signed in with, at the level already chosen);
// - every write of a signed-in profile's settings lays them over the machine's file as well, so
//   a sign-out keeps the hub, the level and the units the user last chose and the first-run
//   question does not come back.
//
// Both are done by the store itself (load_settings_with_defaults, write_settings), so the
// command line, the daemon and the desktop client keep them alike.

#include "settings/app_settings.hpp"

#include <optional>

namespace nilvo::settings {

// The machine's fields of `from` laid over `into`: only those `from` has; with `only_absent`
// only where `into` has none.
void lay_machine_settings(AppSettings& into, const AppSettings& from, bool only_absent);

// The signed-out profile's record as stored (plain, migrated); none when there is no file or it
// cannot be read or parsed. Blocking.
std::optional<AppSettings> signed_out_settings();

// The machine's fields of `settings` written into the signed-out profile's file, under its
// settings lock, when one differs there (other keys of that file kept). Nothing without a
// configuration root or a field to write; a failure is dropped (the account's own file holds the
// values all the same). Blocking.
void keep_machine_settings(const AppSettings& settings);

}  // namespace nilvo::settings
