#include "signal-server/rendezvous/joinless.hpp"

#include "runtime/clock.hpp"

namespace nilvo::signal_server {

void JoinlessSessions::Entry::leave() {
  if (auto* table = std::exchange(table_, nullptr)) table->erase(key_);
}

JoinlessSessions::Entry JoinlessSessions::enter(std::uint64_t id, SessionOutbox outbox,
                                                std::weak_ptr<ConnectionSlot> slot) {
  const Key key{runtime::now(), id};
  std::lock_guard lock(mutex_);
  by_age_.insert_or_assign(key, Item{std::move(outbox), std::move(slot)});
  return Entry(this, key);
}

std::shared_ptr<ConnectionSlot> JoinlessSessions::evict_oldest(std::chrono::steady_clock::time_point before,
                                                               const std::string& farewell) {
  std::lock_guard lock(mutex_);
  for (auto it = by_age_.begin(); it != by_age_.end() && it->first.first <= before;) {
    auto slot = it->second.slot.lock();
    // A session whose outbox is full or closed is ending (or cannot be told): it keeps its
    // place until its own end gives it back.
    const bool told = slot && it->second.outbox.put(OutFrame::close(farewell));
    if (!told) {
      ++it;
      continue;
    }
    by_age_.erase(it);
    return slot;
  }
  return nullptr;
}

std::size_t JoinlessSessions::count() const {
  std::lock_guard lock(mutex_);
  return by_age_.size();
}

void JoinlessSessions::erase(const Key& key) {
  std::lock_guard lock(mutex_);
  by_age_.erase(key);
}

}  // namespace nilvo::signal_server
