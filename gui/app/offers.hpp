#pragma once
// File offers in the frame: what the offer tasks left in the tag state becomes the window's
// two offer records (the user's own outgoing offer, and an accepted offer whose transfer has
// not started), unanswered own offers expire a minute after the service's expiry with a
// notice, and an accepted offer starts its session through the transfer runner when no other
// transfer runs (otherwise it waits, and a notice asks the user to press Send or Receive). The
// receive of an accepted incoming offer asks for every file offered by itself.

#include <chrono>
#include <cstdint>
#include <optional>

namespace nilvo::gui {

struct GuiApp;
struct Frame;

// An own offer expires locally this long after the service's expiry.
inline constexpr std::int64_t kOfferExpiryGrace = 60;

// True when an own offer with `expires_at` has expired at `now_unix` (whole Unix seconds):
// expires_at of 0 or less never does.
bool offer_expired(std::int64_t expires_at, std::int64_t now_unix);
// True when an incoming offer with `expires_at` has expired at `now_unix`: from its expiry on
// (the service takes no answer to it then); 0 or less never does.
inline bool incoming_offer_expired(std::int64_t expires_at, std::int64_t now_unix) {
  return expires_at >= 1 && now_unix >= expires_at;
}
// How long until an offer with `expires_at` expires by offer_expired (at least a second, at
// most an hour: the window asks again then); none when it never does or already has.
std::optional<std::chrono::milliseconds> expiry_wake(std::int64_t expires_at, std::int64_t now_unix);

// Step 16.
void file_offers_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
