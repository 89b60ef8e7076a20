#pragma once
// The tag-room steps around a SAS question, one piece for every front end (the daemon's page,
// the desktop client's dialog, the command line's box):
//
//   tag_room_peer     the tag peer that a running transfer entered for this room; tag rooms
//                     (core::is_tag_room) only
//   stored_pin        the peer's pin. A pins file that cannot be read is said (a "tag" warning
//                     event) and read as "cannot tell", never as "no pin": a changed key must
//                     not be asked as a first meeting
//   check_peer_key    what the presented identity key says against that pin
//   confirmed_by_pin  the automatic yes: the verified pinned key was presented and the local
//                     policy does not demand that the user compare the code
//   pin_key           after a yes (automatic or the user's), the key pinned as verified
//
// An unreadable pins file is never rewritten (tag/pins.hpp refuses every change to it): its
// peer is asked as an unverified peer, and pin_key reports why the key was not pinned.

#include "tag/peer_table.hpp"
#include "tag/pins.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::tag {

// The context of a SAS prompt's room: none unless the room is a tag room and a running
// transfer entered it.
std::optional<PendingTagPeer> tag_room_peer(const TagPeerTable& table, std::string_view room_code);

// A tag peer's pin as the SAS step reads it.
struct StoredPin {
  std::optional<Pin> pin;                 // none: no pin (a locked profile shows none either)
  std::optional<std::string> unreadable;  // the pins file cannot be read: why (`pin` is none)
};

// Blocking (file access); an unreadable file also emits the "tag" warning
// "[tag] pins: @<tag> is treated as unverified: <why>".
StoredPin read_stored_pin(std::string_view peer_tag);
// read_stored_pin on the blocking pool.
boost::asio::awaitable<StoredPin> stored_pin(std::string peer_tag);

// check_peer_key of tag/pins.hpp against what was stored: Unverifiable when the file could not
// be read.
PinCheck check_peer_key(const std::optional<std::string>& key, const StoredPin& stored);

// The automatic yes.
constexpr bool confirmed_by_pin(PinCheck check, bool policy_demands) {
  return check == PinCheck::Matches && !policy_demands;
}

// Pins `key` as the verified key of `peer_tag`, last verified now (record_pin on the blocking
// pool). The transfer goes on either way; a failure gives the text for the front end to show:
// "the key of @<tag> was not pinned: <why>".
boost::asio::awaitable<std::expected<void, std::string>> pin_key(std::string peer_tag, std::string key);

}  // namespace nilvo::tag
