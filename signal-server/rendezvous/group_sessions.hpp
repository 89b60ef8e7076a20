#pragma once
// The hub's sessions by client address group (an IPv6 client by its /64), from admission to
// their end, for the places a full hub takes back from the addresses that hold the most. When the
// hub is full (admit_connection, registry.hpp):
// - an address above its fair share of the cap (the cap over the number of address groups that
//   hold sessions, the newcomer's counted; every session of a group counts) gives a newcomer
//   whose own address stays within it the session it has waiting alone in its room longest,
//   however short that wait: so however often a few addresses renew their rooms (leave, join
//   again, take back any freed place), they cannot keep the hub from a new pair;
// - failing that, the session that has waited alone longest, past `HubConfig::lone_wait_secs`,
//   of the address that holds the most sessions, if that holds more than the newcomer's own: a
//   hub full of rooms that nobody joins, one an address, takes a new pair too.
// A pair that has met is never taken apart, and a session that has not joined yet is left to the
// join-less rule (joinless.hpp).
//
//   auto entry = hub.groups.enter(group, id, outbox, slot);  // the session was admitted
//   auto slot = hub.groups.evict_over_share(newcomer, max_conns, busy_text);
//   auto slot = hub.groups.evict_lone(newcomer, now - wait, busy_text);

#include "signal-server/rendezvous/outbox.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace nilvo::signal_server {

class ConnectionSlot;  // registry.hpp

class GroupSessions {
  using Address = boost::asio::ip::address;

 public:
  // A session's place in the table, left when the entry goes.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& o) noexcept : table_(std::exchange(o.table_, nullptr)), group_(o.group_), id_(o.id_) {}
    Entry& operator=(Entry&& o) noexcept {
      if (this != &o) {
        leave();
        table_ = std::exchange(o.table_, nullptr);
        group_ = o.group_;
        id_ = o.id_;
      }
      return *this;
    }
    Entry(const Entry&) = delete;
    ~Entry() { leave(); }
    void leave();

   private:
    friend class GroupSessions;
    Entry(GroupSessions* table, Address group, std::uint64_t id) : table_(table), group_(group), id_(id) {}
    GroupSessions* table_ = nullptr;
    Address group_;
    std::uint64_t id_ = 0;
  };

  // Registers session `id` of the address group `group`
  // (net::address_group). Its outbox tells whether and since when it is alone in its room, and
  // is how it is closed to make room; `slot` is its place in the connection counts.
  Entry enter(const Address& group, std::uint64_t id, SessionOutbox outbox, std::weak_ptr<ConnectionSlot> slot);

  // For a newcomer of group `newcomer` on a hub of `cap` sessions: when the newcomer's group stays
  // within its fair share with it, closes (`farewell`, then the closing handshake, on its
  // outbox) the session alone in its room longest of the heaviest group above its share that has
  // one, and takes it out of the table; its slot, for the caller to give back at once, or null.
  std::shared_ptr<ConnectionSlot> evict_over_share(const Address& newcomer, std::uint64_t cap,
                                                   const std::string& farewell);

  // Closes the session alone in its room since `alone_before` or earlier, longest alone, of the
  // group holding the most sessions when that is more than `newcomer`'s group holds, as above.
  std::shared_ptr<ConnectionSlot> evict_lone(const Address& newcomer, std::chrono::steady_clock::time_point alone_before,
                                             const std::string& farewell);

  std::size_t count(const Address& group) const;

 private:
  struct Item {
    SessionOutbox outbox;
    std::weak_ptr<ConnectionSlot> slot;
  };
  using Group = std::map<std::uint64_t, Item>;  // by session id
  void erase(const Address& group, std::uint64_t id);
  // With the lock held: the session alone in its room longest (since `alone_before` or earlier,
  // when given) of the heaviest group holding more than `more_than` that has one, closed and out.
  std::shared_ptr<ConnectionSlot> evict_alone(std::size_t more_than,
                                              std::optional<std::chrono::steady_clock::time_point> alone_before,
                                              const std::string& farewell);
  // Tells the session it goes and takes it out; its slot, or null when it cannot be told (its
  // outbox is full or closed: it is ending, and keeps its place until its own end gives it back).
  std::shared_ptr<ConnectionSlot> take(std::map<Address, Group>::iterator group, Group::iterator victim,
                                       const std::string& farewell);

  mutable std::mutex mutex_;  // one look-up or update at a time
  std::map<Address, Group> by_group_;
};

}  // namespace nilvo::signal_server
