#pragma once
// GET and POST /api/settings, GET /api/defaults.
//
// GET answers the stored record (absent fields left out; the machine-wide defaults while the
// user has no file), 423 {"locked":true} while the profile is sealed and no key is held.
//
// POST merges a partial patch (null members skipped, unknown members dropped, a member of the
// wrong kind fails the whole patch) into the stored record and saves it first; only a saved
// record puts the usage-sharing, diagnostics-sharing, local-diagnostics, security-level and
// verification switches into force, and a patch that sets tag_enabled wakes the profile-key
// loader. The read, merge and save run on the blocking pool under profile_write_lock and the
// settings file's advisory lock (the command line and desktop client write the same file).
//
//   400 "the settings patch must be a JSON object" | "settings: <reader's text>"
//   403 "missing or invalid CSRF token"
//   409 "settings: could not read the stored settings: <why>" (nothing written over them)
//   423 "profile is locked — reconnect to unlock"
//   500 "settings: could not save: <why>" (nothing put into force)

#include "core/strict_json.hpp"
#include "settings/app_settings.hpp"
#include "webd/shell/routes.hpp"

#include <expected>
#include <string>

namespace nilvo::webd {

inline constexpr std::string_view kSettingsLockedText = "profile is locked \xE2\x80\x94 reconnect to unlock";

void add_settings_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
