#include "signal-server/rendezvous/joined.hpp"

namespace nilvo::signal_server {

void JoinedSessions::Entry::leave() {
  if (auto* table = std::exchange(table_, nullptr)) table->erase(group_, id_);
}

JoinedSessions::Entry JoinedSessions::enter(const Address& group, std::uint64_t id, SessionOutbox outbox,
                                            std::weak_ptr<ConnectionSlot> slot) {
  std::lock_guard lock(mutex_);
  by_group_[group].insert_or_assign(id, Item{std::move(outbox), std::move(slot)});
  return Entry(this, group, id);
}

std::shared_ptr<ConnectionSlot> JoinedSessions::evict_lone(const Address& newcomer,
                                                           std::chrono::steady_clock::time_point alone_before,
                                                           const std::string& farewell) {
  std::lock_guard lock(mutex_);
  const auto own = by_group_.find(newcomer);
  const std::size_t newcomer_holds = own == by_group_.end() ? 0 : own->second.size();
  // The heaviest group with a session alone long enough, and that session (alone longest).
  auto from = by_group_.end();
  Group::iterator victim;
  for (auto g = by_group_.begin(); g != by_group_.end(); ++g) {
    const auto held = g->second.size();
    if (held <= newcomer_holds || (from != by_group_.end() && held <= from->second.size())) continue;
    std::optional<std::chrono::steady_clock::time_point> longest;
    for (auto it = g->second.begin(); it != g->second.end(); ++it) {
      const auto since = it->second.outbox.alone_since();
      if (!since || *since > alone_before || (longest && *since >= *longest)) continue;
      longest = since;
      from = g;
      victim = it;
    }
  }
  if (from == by_group_.end()) return nullptr;
  auto slot = victim->second.slot.lock();
  // A session whose outbox is full or closed is ending (or cannot be told): it keeps its place
  // until its own end gives it back.
  if (!slot || !victim->second.outbox.put(OutFrame::close(farewell))) return nullptr;
  from->second.erase(victim);
  if (from->second.empty()) by_group_.erase(from);
  return slot;
}

std::size_t JoinedSessions::count(const Address& group) const {
  std::lock_guard lock(mutex_);
  auto it = by_group_.find(group);
  return it == by_group_.end() ? 0 : it->second.size();
}

void JoinedSessions::erase(const Address& group, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = by_group_.find(group);
  if (it == by_group_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) by_group_.erase(it);
}

}  // namespace nilvo::signal_server
