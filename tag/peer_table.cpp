/*
 * Keeps one context per room token behind a mutex and ties its life to a move-only handle. Adding
 * stores the context under a new serial and returns a handle carrying the same serial; releasing
 * the handle removes the entry only while the two still agree. Lookups and marks go by the token
 * alone.
 */
#include "tag/peer_table.hpp"

namespace nilvo::tag {

TagPeerTable::Registration::Registration(std::shared_ptr<TagPeerTable> table, std::string room_token,
                                         std::uint64_t serial)
    : table_(std::move(table)), room_token_(std::move(room_token)), serial_(serial) {}

TagPeerTable::Registration::Registration(Registration&& other) noexcept
    : table_(std::move(other.table_)), room_token_(std::move(other.room_token_)), serial_(other.serial_) {
  other.table_.reset();
}

TagPeerTable::Registration& TagPeerTable::Registration::operator=(Registration&& other) noexcept {
  // Without this check a self-assignment would release, and so remove, the very entry it is meant
  // to keep.
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    room_token_ = std::move(other.room_token_);
    serial_ = other.serial_;
    other.table_.reset();
  }
  return *this;
}

TagPeerTable::Registration::~Registration() { release(); }

void TagPeerTable::Registration::release() {
  if (table_) table_->remove(room_token_, serial_);
  table_.reset();
}

TagPeerTable::Registration TagPeerTable::add(const std::shared_ptr<TagPeerTable>& table, PendingTagPeer context) {
  // Copied before the context is moved into the map, since the handle needs the token too.
  std::string token = context.room_token;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(table->mu_);
    serial = table->next_serial_++;
    table->entries_.insert_or_assign(token, Entry{serial, std::move(context)});
  }
  return Registration(table, std::move(token), serial);
}

TagPeerTable::Registration TagPeerTable::set_pending_tag_peer(const std::shared_ptr<TagPeerTable>& table,
                                                              std::string room, std::string peer_tag,
                                                              std::optional<std::string> offer_id) {
  return add(table, PendingTagPeer{std::move(room), std::move(peer_tag), std::move(offer_id), false});
}

// Hands out a copy, usable after the lock is released; a later mark does not show in it.
std::optional<PendingTagPeer> TagPeerTable::find(const std::string& room_token) const {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(room_token); it != entries_.end()) return it->second.context;
  return std::nullopt;
}

bool TagPeerTable::mark_pin_confirmed(const std::string& room_token) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(room_token);
  if (it == entries_.end()) return false;
  it->second.context.pin_confirmed = true;
  return true;
}

std::size_t TagPeerTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// A room added twice may hold serials 1 and 2: dropping the first handle finds 2 stored and leaves
// the newer context.
void TagPeerTable::remove(const std::string& room_token, std::uint64_t serial) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(room_token); it != entries_.end() && it->second.serial == serial) entries_.erase(it);
}

// The body never touches the handle; as a parameter it lives in the coroutine frame and keeps the
// entry until that goes.
boost::asio::awaitable<void> holding_tag_peer([[maybe_unused]] TagPeerTable::Registration registration,
                                              boost::asio::awaitable<void> body) {
  co_await std::move(body);
}

}  // namespace nilvo::tag
