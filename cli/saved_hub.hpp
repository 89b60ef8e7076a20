#pragma once
// The hub a command dials when its --signal does not name one. `nilvo config set signal URL`
// saves it; every command that dials a hub (send, recv, batch, tag, cloud, speedtest, and the
// profile's key fetch) then takes it as the default of --signal, and only without a saved hub
// the public one (settings::kDefaultSignalUrl).

#include <optional>
#include <string>

namespace nilvo::cli {

// The saved hub, when there is one, looked for in this order:
// 1. the `signal` of the settings (the active profile's file, else the machine's defaults);
// 2. while that file cannot be read because the profile is sealed and its key is not held yet,
//    the hub recorded in the profile's metadata (written with every save of a `signal`);
// 3. with an account active, the `signal` of the signed-out profile, where the README has it
//    set before the first sign-in.
// Empty values count as unset. Blocking (reads files).
std::optional<std::string> saved_signal_url();

}  // namespace nilvo::cli
