#pragma once
// File offers from one tag to another, and their life on the hub.
//
//   POST /tag/offers                {"to","files":[{"n","s"}],"totalBytes"?} -> {"expiresAt","offerId"}
//   GET  /tag/offers                -> {"incoming":[...],"outgoing":[...]}
//   POST /tag/offers/{id}/accept    {"alsoTrust"?} -> {"room","senderOnline"}   (the recipient)
//   POST /tag/offers/{id}/decline   -> {}                                        (the recipient)
//   POST /tag/offers/{id}/cancel    -> {}                                        (the sender)
//   POST /tag/offers/{id}/complete  -> {}                                        (either party)
//
// An accept or a decline is told to the sender ("offerAccepted", "offerDeclined") and to the
// recipient's own live sessions ("offerAnswered", `body` "accepted" or "declined"), so another
// window of the same account lets the offer go.
//
// States: created -> delivered -> accepted -> done; declined, canceled, expired. Every
// transition is one guarded statement; 409 "offer not available" for anything its row does
// not allow. Times come from the store's clock.

#include "net/router.hpp"
#include "signal-server/hub_state.hpp"
#include "signal/tag_event.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

inline constexpr std::size_t kOfferMaxFiles = 100;
inline constexpr std::size_t kOfferMaxName = 255;        // Unicode scalar values
inline constexpr std::size_t kOfferSummaryMax = 16384;   // bytes of the stored summary
inline constexpr std::int64_t kOfferMaxOutstanding = 32; // per sender
inline constexpr std::int64_t kOfferMaxPending = 256;    // per recipient

// The stored file summary: compact [{"n":..,"s":..},...].
std::string offer_files_json(const std::vector<signal::TagFile>& files);
// Reads a stored summary strictly (a repeated or missing member fails the whole list).
std::expected<std::vector<signal::TagFile>, std::string> parse_offer_files(std::string_view text);

void mount_tag_offer_routes(net::Router& router, const HubHandle& hub);

}  // namespace nilvo::signal_server
