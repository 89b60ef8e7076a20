#pragma once
// Text that another party controls (a peer's file name or error, a tag, a server message) is
// made safe for the terminal before it is printed; plus the identity-alarm box and the two
// process-wide slots through which the tag commands and the SAS prompt share a tag rendezvous.

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::cli {

// C0 and C1 controls, DEL, zero-width characters, bidirectional embeddings, overrides and
// isolates and U+FEFF become "\u{hex}"; everything else is copied. Invalid UTF-8 bytes become
// "\u{fffd}".
std::string sanitize_for_terminal(std::string_view text);

struct TagPeerContext {
  std::string tag;
  std::optional<std::string> offer;
  bool pin_verified = false;
};

void set_tag_peer_context(std::optional<TagPeerContext> context);
std::optional<TagPeerContext> tag_peer_context();
// After a transfer that `succeeded`, the offer id taken out of the context held (which keeps
// no offer then); nothing after a failed one, or when no context or no offer id is held.
std::optional<std::string> take_tag_offer_id(bool succeeded);
// Sets pin_verified on the context held, if any.
void mark_tag_peer_verified();
void set_pending_alarm(std::string text);
std::optional<std::string> take_pending_slot();

// The identity-alarm box (no trailing line end).
std::string format_identity_alarm(std::string_view tag, bool changed);

}  // namespace nilvo::cli
