#pragma once
// The hub's join-less sessions: admitted, but neither joined to a room nor subscribed to tag
// events yet. Each has `HubConfig::join_deadline_secs` to do either (its writer closes it
// otherwise, outbox.hpp), and they count against half of the session cap only: when the hub is
// full while more than half of its sessions are join-less, a new session takes the place of the
// oldest of them that has been join-less for `kJoinlessGrace` (admit_connection, registry.hpp).
// A client joins the moment its socket opens, so a socket join-less for that long is not one
// that is about to.
//
//   auto entry = hub.joinless.enter(id, outbox, slot);  // at the session's start
//   entry.leave();                                      // joined (or the entry's end)
//   auto slot = hub.joinless.evict_oldest(now - kJoinlessGrace, busy_text);

#include "signal-server/rendezvous/outbox.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace nilvo::signal_server {

// How long a session must have been join-less before a newcomer may take its place.
inline constexpr std::chrono::seconds kJoinlessGrace{2};

class ConnectionSlot;  // registry.hpp

class JoinlessSessions {
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;  // since, session id

 public:
  // A session's place in the table, left when the session joins or when the entry goes.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& o) noexcept : table_(std::exchange(o.table_, nullptr)), key_(o.key_) {}
    Entry& operator=(Entry&& o) noexcept {
      if (this != &o) {
        leave();
        table_ = std::exchange(o.table_, nullptr);
        key_ = o.key_;
      }
      return *this;
    }
    Entry(const Entry&) = delete;
    ~Entry() { leave(); }
    void leave();

   private:
    friend class JoinlessSessions;
    Entry(JoinlessSessions* table, Key key) : table_(table), key_(key) {}
    JoinlessSessions* table_ = nullptr;
    Key key_{};
  };

  // Registers session `id`, join-less from now. `outbox` is how it is closed to make room,
  // `slot` its place in the connection counts.
  Entry enter(std::uint64_t id, SessionOutbox outbox, std::weak_ptr<ConnectionSlot> slot);

  // Closes the oldest session join-less since `before` or earlier whose close could be queued
  // (`farewell`, then the closing handshake, on its outbox) and takes it out of the table; its
  // slot, for the caller to give back at once, or null when there is no such session.
  std::shared_ptr<ConnectionSlot> evict_oldest(std::chrono::steady_clock::time_point before,
                                               const std::string& farewell);

  std::size_t count() const;

 private:
  struct Item {
    SessionOutbox outbox;
    std::weak_ptr<ConnectionSlot> slot;
  };
  void erase(const Key& key);

  mutable std::mutex mutex_;  // one look-up or update at a time
  std::map<Key, Item> by_age_;  // oldest first
};

}  // namespace nilvo::signal_server
