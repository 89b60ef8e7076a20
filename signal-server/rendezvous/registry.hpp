#pragma once
// The live-session registry and room table operations of the hub: admission by connection
// counts, registration, client details, room entry and pairing (with fan-out lobbies), peer
// delivery, leaving, tag subscriptions, refusal counters and removal with the history hand-off.

#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

// The end of a session: one connection less in total and for its address (dropped at 0).
void release_connection_slot(HubState& hub, const boost::asio::ip::address& addr);

// One admitted session's place in the connection counts, given back once: at the session's end
// (its guard), or when the hub closes the session to make room for another (joinless.hpp).
class ConnectionSlot {
 public:
  ConnectionSlot(HubState& hub, boost::asio::ip::address addr) : hub_(hub), addr_(addr) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  void release();

 private:
  HubState& hub_;  // kept alive by the guard's handle
  boost::asio::ip::address addr_;
  std::atomic<bool> released_{false};
};

// Holds a connection slot; releases it when it goes.
class ConnectionGuard {
 public:
  ConnectionGuard(HubHandle hub, boost::asio::ip::address addr)
      : hub_(std::move(hub)), slot_(std::make_shared<ConnectionSlot>(*hub_, addr)) {}
  ConnectionGuard(ConnectionGuard&& o) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ~ConnectionGuard();
  std::weak_ptr<ConnectionSlot> slot() const { return slot_; }

 private:
  HubHandle hub_;
  std::shared_ptr<ConnectionSlot> slot_;
};

// A session slot: at most `max_conns` in all and `max_conns_per_ip` per client address (an IPv6
// client by its /64); nullopt: refused ("server busy: connection limit reached"). When the hub
// is full while more than half of its sessions are join-less, the oldest of those that has been
// join-less for kJoinlessGrace is closed with that text and its place taken; else a session of
// an address above its fair share of the cap, or one alone in its room for `lone_wait_secs`
// (group_sessions.hpp).
std::optional<ConnectionGuard> admit_connection(const HubHandle& hub,
                                                const boost::asio::ip::address& addr);

// The next session id (process-wide, from 1).
std::uint64_t next_session_id();

void register_session(HubState& hub, LiveSessionEntry entry);
void record_client_info(HubState& hub, std::uint64_t id, std::string_view app_version,
                        std::string_view platform, std::uint32_t sig_rev, std::uint32_t wire_rev,
                        std::uint64_t now);
void record_room_join(HubState& hub, std::uint64_t id, std::string_view code, signal::Role role,
                      std::uint64_t now);
void record_policy_rejection(HubState& hub, std::uint64_t id, std::string_view kind,
                             std::uint64_t now);
void record_transport_intent(HubState& hub, std::uint64_t id, std::string_view intent,
                             std::uint64_t now);
// Keeps a stats report: non-empty transport replaces (cut to 32 bytes), bytes add (saturating),
// the first non-empty rung list is kept (8 entries, texts cut to 24 bytes, ms capped). Only a
// session that joined a room reports (a transfer's usage report joins a room of its own); a
// report out of range (a transport that is not one the clients report,
// signal::reported_transport, or more bytes than the history keeps, kHistoryBytesCap) is
// dropped whole.
void note_session_activity(HubState& hub, std::uint64_t id, std::string_view transport,
                           std::uint64_t bytes, const std::vector<signal::RungOutcome>& rungs,
                           std::uint64_t now);
void count_refusal(HubState& hub, std::string_view kind);
// Removes the entry; with a role, transport, bytes or rejection it goes to the history seam.
std::optional<LiveSessionEntry> remove_session(HubState& hub, std::uint64_t id, std::uint64_t now);
// A copy of one entry (for the operators' list and tests).
std::optional<LiveSessionEntry> live_session(HubState& hub, std::uint64_t id);

struct EnterResult {
  enum class Kind { Joined, InUse, Assigned } kind = Kind::Joined;
  bool paired = false;
  std::string sub_room;  // Assigned
};

// A member that is placed (Joined) gets `notices` on its outbox first, before it is in the room
// for a peer to reach.
boost::asio::awaitable<EnterResult> enter_room(HubState& hub, std::string code, signal::Role role,
                                               bool allow_fanout, SessionOutbox own,
                                               std::vector<std::string> notices = {});
// A fan-out sender has joined a room where a receiver was waiting: both get one assignment.
// True when a live receiver was moved (no peer-joined notice follows).
boost::asio::awaitable<bool> move_waiting_receiver(HubState& hub, std::string code,
                                                   SessionOutbox own);
boost::asio::awaitable<void> announce_pairing(HubState& hub, std::string code);
boost::asio::awaitable<void> leave_room(HubState& hub, std::string code, signal::Role role,
                                        SessionOutbox own);
// Puts the frame on the outbox of the room's member of `peer_role`; dropped when absent/full.
boost::asio::awaitable<void> deliver_to_peer(HubState& hub, std::string code, signal::Role peer_role,
                                             OutFrame frame);

// A session's way to its peer, found once under the rooms lock and kept while the room's
// members stay the same: a join, a move or a leave in the room makes it stale, and the next
// delivery finds the peer again. It does not keep the peer's outbox open (a peer that has gone
// ends its writer as before; frames put on its route are then dropped).
struct PeerRoute {
  WeakOutbox peer;  // none: the room had no such member when the route was found
  std::shared_ptr<const std::atomic<bool>> stale;
  bool current() const { return stale && !stale->load(std::memory_order_acquire); }
};

// As deliver_to_peer, by `route`: true when the route was current and took the frame (queued,
// or dropped as deliver_to_peer drops it); false leaves `frame` untouched.
bool deliver_on_route(PeerRoute& route, OutFrame& frame);
// deliver_on_route, or when the route is stale the peer found again under the rooms lock.
boost::asio::awaitable<void> deliver_by_route(HubState& hub, const std::string& code, signal::Role peer_role,
                                              PeerRoute& route, OutFrame frame);

boost::asio::awaitable<void> subscribe_tag_events(HubState& hub, std::string user_sub,
                                                  SessionOutbox own);
boost::asio::awaitable<void> unsubscribe_tag_events(HubState& hub, std::string user_sub,
                                                    SessionOutbox own);

}  // namespace nilvo::signal_server
