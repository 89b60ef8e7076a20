#pragma once
// The tag sync loop: the daemon's one task that follows the signed-in account (start-up's
// profile-key supervisor). It runs a pass at once, then whenever the account's change signal
// rings (a permit stored while a pass runs counts at once) or 15 s pass. A pass:
//
//   1. reads the signed-in account; when it changed (sign-in, sign-out, switch): stops the
//      inbox, clears TagStatus, empties the tag peer slot, clears the process-wide identity
//      seed, empties the storage connection and tells the page ("profile");
//   2. with no account, ends;
//   3. while no profile key is held, fetches it from the tag service (a hub without profile
//      keys is said once; a failure is said and tried again next pass);
//   4. once per account, fetches the tag profile; for a claimed tag loads the identity seed and
//      registers the identity key when the service lacks it; tells the page ("profile");
//   5. starts the inbox when the tag is usable (profile loaded, supported, a tag, enabled at
//      the service and not switched off locally) and stops it when it is not.
//
// Problems are lines on standard error ("[tag] ...", "nilvod: ..."), never HTTP answers.

#include "webd/shell/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace nilvo::webd {

inline constexpr std::chrono::seconds kTagSyncPeriod{15};

// The identity public key of the account's identity seed (made and stored first when the
// account has none) in standard base64, 44 characters; run on the blocking pool.
boost::asio::awaitable<std::expected<std::string, std::string>> identity_public_key();

// Loads the identity seed into the process-wide cell transfers sign with, unless TagStatus says
// it is loaded; a failure is one line on standard error and leaves identity_ready false.
boost::asio::awaitable<void> ensure_identity_ready(const WebdState& state);

// What one sync loop keeps from pass to pass beside TagStatus.
struct TagSyncMemory {
  bool profile_key_notice_shown = false;
};

boost::asio::awaitable<void> tag_sync_pass(const WebdState& state, TagSyncMemory& memory);

// The loop; runs until the process ends.
boost::asio::awaitable<void> tag_sync_task(WebdState state);

}  // namespace nilvo::webd
