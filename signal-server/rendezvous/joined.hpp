#pragma once
// The hub's joined sessions by client address (an IPv6 client by its /64), for the place a
// session waiting alone in its room may have to give up. When the hub is full, a newcomer takes
// the place of the session that has waited alone longest, past `HubConfig::lone_wait_secs`, of
// the address that holds the most joined sessions, if that address holds more than the
// newcomer's own (admit_connection, registry.hpp): a few addresses holding rooms that nobody
// joins cannot keep the hub from everyone else, and a pair that has met is never taken apart.
//
//   auto entry = hub.joined.enter(group, id, outbox, slot);  // the session joined a room
//   auto slot = hub.joined.evict_lone(newcomer, now - wait, busy_text);

#include "signal-server/rendezvous/outbox.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace nilvo::signal_server {

class ConnectionSlot;  // registry.hpp

class JoinedSessions {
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
    friend class JoinedSessions;
    Entry(JoinedSessions* table, Address group, std::uint64_t id) : table_(table), group_(group), id_(id) {}
    JoinedSessions* table_ = nullptr;
    Address group_;
    std::uint64_t id_ = 0;
  };

  // Registers session `id` of the address group `group` (net::address_group) as joined. Its
  // outbox tells whether and since when it is alone in its room, and is how it is closed to make
  // room; `slot` is its place in the connection counts.
  Entry enter(const Address& group, std::uint64_t id, SessionOutbox outbox, std::weak_ptr<ConnectionSlot> slot);

  // Closes (`farewell`, then the closing handshake, on its outbox) the session alone in its
  // room since `alone_before` or earlier, longest alone, of the group holding the most joined
  // sessions when that is more than `newcomer`'s group holds, and takes it out of the table; its
  // slot, for the caller to give back at once, or null when there is no such session.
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

  mutable std::mutex mutex_;  // one look-up or update at a time
  std::map<Address, Group> by_group_;
};

}  // namespace nilvo::signal_server
