/*
 * Finds the peer behind a tag room, reads its pin and records a confirmed key. The coroutines move
 * the file access to the blocking pool and wait for its result. A failed read travels as text in
 * StoredPin::unreadable, which the key check consults before any pin.
 */
#include "tag/sas_steps.hpp"

#include "core/tag.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"

namespace nilvo::tag {

std::optional<PendingTagPeer> tag_room_peer(const TagPeerTable& table, std::string_view room_code) {
  if (!core::is_tag_room(room_code)) return std::nullopt;
  return table.find(std::string(room_code));
}

StoredPin read_stored_pin(std::string_view peer_tag) {
  auto found = lookup_pin(peer_tag);
  if (found) return StoredPin{std::move(*found), std::nullopt};
  runtime::emit("tag", runtime::EventLevel::warning,
                "[tag] pins: @" + std::string(peer_tag) + " is treated as unverified: " + found.error().text);
  // Moved out only after the event text above has been built from it.
  return StoredPin{std::nullopt, std::move(found.error().text)};
}

boost::asio::awaitable<StoredPin> stored_pin(std::string peer_tag) {
  auto looking = runtime::run_blocking([peer_tag = std::move(peer_tag)] { return read_stored_pin(peer_tag); });
  co_return co_await std::move(looking);
}

PinCheck check_peer_key(const std::optional<std::string>& key, const StoredPin& stored) {
  // Comes first because `pin` is empty here as well, and the call below would take that for a peer
  // without a pin.
  if (stored.unreadable) return PinCheck::Unverifiable;
  const auto& pin = stored.pin;
  return check_peer_key(key, pin ? std::optional<std::string_view>(pin->pubkey) : std::nullopt, pin && pin->verified);
}

boost::asio::awaitable<std::expected<void, std::string>> pin_key(std::string peer_tag, std::string key) {
  // The tag is copied, not moved, because the failure text still needs it.
  auto recording = runtime::run_blocking([peer_tag, key = std::move(key)] { return record_pin(peer_tag, key, true); });
  auto recorded = co_await std::move(recording);
  if (recorded) co_return std::expected<void, std::string>();
  co_return std::unexpected("the key of @" + peer_tag + " was not pinned: " + recorded.error().text);
}

}  // namespace nilvo::tag
