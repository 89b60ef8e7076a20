/*
 * Tracks sessions by address group and closes one that waits alone when a newcomer needs its
 * place. Both public evict methods hold the mutex while evict_alone() picks the session and take()
 * queues its farewell, removes it and returns its slot. The Entry from enter() erases the session
 * at its own end and finds nothing left to erase if it was evicted. Empty groups are dropped,
 * because the number of groups sets the fair share.
 */
#include "signal-server/rendezvous/group_sessions.hpp"

#include <optional>

namespace nilvo::signal_server {

void GroupSessions::Entry::leave() {
  // Clearing table_ first makes a second leave(), such as the destructor's after an explicit call,
  // do nothing. The pointer does not own the table, which must outlive its entries.
  if (auto* table = std::exchange(table_, nullptr)) table->erase(group_, id_);
}

GroupSessions::Entry GroupSessions::enter(const Address& group, std::uint64_t id, SessionOutbox outbox,
                                          std::weak_ptr<ConnectionSlot> slot) {
  std::lock_guard lock(mutex_);
  by_group_[group].insert_or_assign(id, Item{std::move(outbox), std::move(slot)});
  return Entry(this, group, id);
}

std::shared_ptr<ConnectionSlot> GroupSessions::take(std::map<Address, Group>::iterator group, Group::iterator victim,
                                                    const std::string& farewell) {
  auto slot = victim->second.slot.lock();
  // Both checks come before the erase, so a null result leaves the table as it was.
  if (!slot || !victim->second.outbox.put(OutFrame::close(farewell))) return nullptr;
  group->second.erase(victim);
  if (group->second.empty()) by_group_.erase(group);
  return slot;
}

std::shared_ptr<ConnectionSlot> GroupSessions::evict_alone(std::size_t more_than,
                                                           std::optional<std::chrono::steady_clock::time_point> alone_before,
                                                           const std::string& farewell) {
  // The heaviest group holding more than `more_than` with a session alone long enough, and that
  // session (alone longest).
  auto from = by_group_.end();
  Group::iterator victim;
  for (auto g = by_group_.begin(); g != by_group_.end(); ++g) {
    const auto held = g->second.size();
    // Only a strictly larger group can replace the choice so far, so equal sizes keep the first in
    // address order. A larger group without a fitting session changes nothing, since from is set
    // only on a match: of groups of 5 (nobody alone) and 4 (one alone), the 4 is chosen.
    if (held <= more_than || (from != by_group_.end() && held <= from->second.size())) continue;
    std::optional<std::chrono::steady_clock::time_point> longest;
    for (auto it = g->second.begin(); it != g->second.end(); ++it) {
      const auto since = it->second.outbox.alone_since();
      // The earliest start is the longest wait. longest begins anew for each group, so waits are
      // compared only inside one group, and equal times keep the lower id.
      if (!since || (alone_before && *since > *alone_before) || (longest && *since >= *longest)) continue;
      longest = since;
      from = g;
      victim = it;
    }
  }
  if (from == by_group_.end()) return nullptr;
  return take(from, victim, farewell);
}

std::shared_ptr<ConnectionSlot> GroupSessions::evict_over_share(const Address& newcomer, std::uint64_t cap,
                                                                const std::string& farewell) {
  std::lock_guard lock(mutex_);
  const auto own = by_group_.find(newcomer);
  const std::uint64_t holds = own == by_group_.end() ? 0 : own->second.size();
  // A newcomer without sessions counts as one more group, so groups is at least 1 and the division
  // below is defined.
  const std::uint64_t groups = by_group_.size() + (own == by_group_.end() ? 1 : 0);
  // The share is cap / groups: the newcomer's group must stay within it, the victim's be above,
  // however short its session's wait.
  if ((holds + 1) * groups > cap) return nullptr;
  // With cap 100 and 8 groups the share is 12.5: a newcomer's group holding 11 passes (12 * 8 =
  // 96), one holding 12 does not (104), and the victim's group must hold at least 13.
  return evict_alone(static_cast<std::size_t>(cap / groups), std::nullopt, farewell);
}

std::shared_ptr<ConnectionSlot> GroupSessions::evict_lone(const Address& newcomer,
                                                          std::chrono::steady_clock::time_point alone_before,
                                                          const std::string& farewell) {
  std::lock_guard lock(mutex_);
  const auto own = by_group_.find(newcomer);
  // A group with no sessions passes 0, so even a group of one can lose its session to it; a
  // newcomer's group holding one needs a group of two or more.
  return evict_alone(own == by_group_.end() ? 0 : own->second.size(), alone_before, farewell);
}

std::size_t GroupSessions::count(const Address& group) const {
  std::lock_guard lock(mutex_);
  auto it = by_group_.find(group);
  return it == by_group_.end() ? 0 : it->second.size();
}

void GroupSessions::erase(const Address& group, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = by_group_.find(group);
  if (it == by_group_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) by_group_.erase(it);
}

}  // namespace nilvo::signal_server
