#include "signal-server/rendezvous/registry.hpp"

#include "signal-server/rendezvous/session_frames.hpp"
#include "signal/report_lists.hpp"

#include "net/conn_limits.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace nilvo::signal_server {

void release_connection_slot(HubState& hub, const boost::asio::ip::address& addr) {
  hub.conn_count.fetch_sub(1);
  std::lock_guard g(hub.per_ip_lock);
  auto it = hub.per_ip_conns.find(addr);
  if (it != hub.per_ip_conns.end()) {
    if (it->second <= 1) hub.per_ip_conns.erase(it);
    else --it->second;
  }
}

void ConnectionSlot::release() {
  if (!released_.exchange(true)) release_connection_slot(hub_, addr_);
}

ConnectionGuard::~ConnectionGuard() {
  if (slot_) slot_->release();
}

namespace {

// The hub is full: when more than half of its sessions are join-less (their share of the cap),
// the oldest of them gives its place to a newcomer whose address has room; else a session of an
// address above its fair share of the cap, for a newcomer whose address stays within it; else a
// session that has waited alone in its room past the lone wait, of an address holding more
// sessions than the newcomer's (group_sessions.hpp). True: a place was given back.
bool make_room(HubState& hub, const boost::asio::ip::address& addr) {
  if (const auto per_ip = hub.config.max_conns_per_ip; per_ip != 0) {
    std::lock_guard g(hub.per_ip_lock);
    auto it = hub.per_ip_conns.find(addr);
    if (it != hub.per_ip_conns.end() && it->second >= per_ip) return false;  // refused all the same
  }
  std::shared_ptr<ConnectionSlot> victim;
  if (hub.joinless.count() * 2 > hub.config.max_conns) {
    victim = hub.joinless.evict_oldest(runtime::now() - kJoinlessGrace, busy_frame());
  }
  if (!victim) victim = hub.groups.evict_over_share(addr, hub.config.max_conns, busy_frame());
  if (!victim) {
    const auto wait = std::chrono::seconds(hub.config.lone_wait_secs);
    victim = hub.groups.evict_lone(addr, runtime::now() - wait, busy_frame());
  }
  if (!victim) return false;
  victim->release();
  return true;
}

}  // namespace

std::optional<ConnectionGuard> admit_connection(const HubHandle& hub,
                                                const boost::asio::ip::address& client) {
  // One host holds a whole IPv6 /64: its sessions count together.
  const auto addr = net::address_group(client);
  const auto max = hub->config.max_conns;
  const auto per_ip = hub->config.max_conns_per_ip;
  auto n = hub->conn_count.fetch_add(1) + 1;
  if (max != 0 && n > max && !make_room(*hub, addr)) {
    hub->conn_count.fetch_sub(1);
    return std::nullopt;
  }
  if (per_ip != 0) {
    std::lock_guard g(hub->per_ip_lock);
    auto& count = hub->per_ip_conns[addr];
    if (count >= per_ip) {
      if (count == 0) hub->per_ip_conns.erase(addr);
      hub->conn_count.fetch_sub(1);
      return std::nullopt;
    }
    ++count;
  }
  return std::optional<ConnectionGuard>(std::in_place, hub, addr);
}

std::uint64_t next_session_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

namespace {
template <class F>
void with_entry(HubState& hub, std::uint64_t id, F&& f) {
  std::lock_guard g(hub.live_lock);
  auto it = hub.live_sessions.find(id);
  if (it != hub.live_sessions.end()) f(it->second);
}
}  // namespace

void register_session(HubState& hub, LiveSessionEntry entry) {
  std::lock_guard g(hub.live_lock);
  auto id = entry.id;
  hub.live_sessions.insert_or_assign(id, std::move(entry));
}

void record_client_info(HubState& hub, std::uint64_t id, std::string_view app_version,
                        std::string_view platform, std::uint32_t sig_rev, std::uint32_t wire_rev,
                        std::uint64_t now) {
  with_entry(hub, id, [&](LiveSessionEntry& e) {
    if (!app_version.empty()) e.app_version = truncate_label(app_version);
    if (!platform.empty()) e.platform = truncate_label(platform);
    if (sig_rev != 0) e.sig_rev = sig_rev;
    if (wire_rev != 0) e.wire_rev = wire_rev;
    e.last_seen = now;
  });
}

void record_room_join(HubState& hub, std::uint64_t id, std::string_view code, signal::Role role,
                      std::uint64_t now) {
  with_entry(hub, id, [&](LiveSessionEntry& e) {
    e.code = std::string(code);
    e.role = std::string(signal::role_name(role));
    e.last_seen = now;
  });
}

void record_policy_rejection(HubState& hub, std::uint64_t id, std::string_view kind,
                             std::uint64_t now) {
  with_entry(hub, id, [&](LiveSessionEntry& e) {
    e.rejected = std::string(kind);
    e.last_seen = now;
  });
}

void record_transport_intent(HubState& hub, std::uint64_t id, std::string_view intent,
                             std::uint64_t now) {
  with_entry(hub, id, [&](LiveSessionEntry& e) {
    if (!e.transport) e.transport = truncate_label(intent);
    e.last_seen = now;
  });
}

void note_session_activity(HubState& hub, std::uint64_t id, std::string_view transport,
                           std::uint64_t bytes, const std::vector<signal::RungOutcome>& rungs,
                           std::uint64_t now) {
  if (bytes > kHistoryBytesCap || (!transport.empty() && !signal::reported_transport(transport))) return;
  with_entry(hub, id, [&](LiveSessionEntry& e) {
    // A session that never joined a room moved nothing: its reports are not kept.
    if (!e.role) return;
    if (!transport.empty()) e.transport = truncate_label(transport);
    e.bytes = bytes > std::numeric_limits<std::uint64_t>::max() - e.bytes
                  ? std::numeric_limits<std::uint64_t>::max()
                  : e.bytes + bytes;
    if (!rungs.empty() && !e.rungs) {
      const auto n = std::min(rungs.size(), signal::kMaxRungEntries);  // copy no more than is kept
      e.rungs = signal::clamp_entries(std::vector<signal::RungOutcome>(rungs.begin(), rungs.begin() + n));
    }
    e.last_seen = now;
  });
}

void count_refusal(HubState& hub, std::string_view kind) {
  std::lock_guard g(hub.refusals_lock);
  ++hub.refusals[std::string(kind)];
}

std::optional<LiveSessionEntry> remove_session(HubState& hub, std::uint64_t id, std::uint64_t now) {
  std::optional<LiveSessionEntry> entry;
  {
    std::lock_guard g(hub.live_lock);
    auto it = hub.live_sessions.find(id);
    if (it == hub.live_sessions.end()) return std::nullopt;
    entry = std::move(it->second);
    hub.live_sessions.erase(it);
  }
  entry->last_seen = now;
  bool worth = entry->role || entry->transport || entry->bytes != 0 || entry->rejected;
  if (worth && hub.history) hub.history->insert_session_row(*entry);
  return entry;
}

std::optional<LiveSessionEntry> live_session(HubState& hub, std::uint64_t id) {
  std::lock_guard g(hub.live_lock);
  auto it = hub.live_sessions.find(id);
  if (it == hub.live_sessions.end()) return std::nullopt;
  return it->second;
}

namespace {
bool live(const std::optional<SessionOutbox>& m) { return m && !m->closed(); }
}  // namespace

boost::asio::awaitable<EnterResult> enter_room(HubState& hub, std::string code, signal::Role role,
                                               bool allow_fanout, SessionOutbox own,
                                               std::vector<std::string> notices) {
  auto guard = co_await hub.rooms_lock.lock();
  Room& room = hub.rooms[code];
  EnterResult result;
  if (role == signal::Role::Receiver && room.fanout && live(room.sender)) {
    result.kind = EnterResult::Kind::Assigned;
    result.sub_room = sub_room_code(code);
    room.sender->put_text(assign_frame(code, result.sub_room));
  } else {
    if (allow_fanout && role == signal::Role::Sender && !live(room.sender)) room.fanout = true;
    auto& slot = room.member(role);
    if (live(slot)) {
      result.kind = EnterResult::Kind::InUse;
    } else {
      for (auto& n : notices) own.put_text(std::move(n));
      slot = std::move(own);
      room.members_changed();
      result.paired = room.size() == 2;
    }
  }
  co_return result;
}

boost::asio::awaitable<bool> move_waiting_receiver(HubState& hub, std::string code,
                                                   SessionOutbox own) {
  auto guard = co_await hub.rooms_lock.lock();
  auto it = hub.rooms.find(code);
  if (it == hub.rooms.end() || it->second.size() == 0) co_return false;
  Room& room = it->second;
  bool moved = false;
  if (live(room.receiver)) {
    auto sub = sub_room_code(code);
    auto frame = assign_frame(code, sub);
    room.receiver->put_text(frame);
    own.put_text(std::move(frame));
    moved = true;
  }
  room.receiver.reset();
  room.members_changed();
  co_return moved;
}

boost::asio::awaitable<void> announce_pairing(HubState& hub, std::string code) {
  auto guard = co_await hub.rooms_lock.lock();
  auto it = hub.rooms.find(code);
  if (it == hub.rooms.end()) co_return;
  auto frame = peer_joined_frame(code);
  if (it->second.sender) it->second.sender->put_text(frame);
  if (it->second.receiver) it->second.receiver->put_text(frame);
}

boost::asio::awaitable<void> leave_room(HubState& hub, std::string code, signal::Role role,
                                        SessionOutbox own) {
  auto guard = co_await hub.rooms_lock.lock();
  auto it = hub.rooms.find(code);
  if (it == hub.rooms.end()) co_return;
  Room& room = it->second;
  auto& slot = room.member(role);
  if (!slot || !slot->same_queue(own)) co_return;
  slot.reset();
  room.members_changed();
  auto& other = room.member(role == signal::Role::Sender ? signal::Role::Receiver : signal::Role::Sender);
  if (other) other->put_text(bye_frame(code));
  if (room.size() == 0) hub.rooms.erase(it);
}

boost::asio::awaitable<void> deliver_to_peer(HubState& hub, std::string code, signal::Role peer_role,
                                             OutFrame frame) {
  auto guard = co_await hub.rooms_lock.lock();
  auto it = hub.rooms.find(code);
  if (it == hub.rooms.end()) co_return;
  auto& member = it->second.member(peer_role);
  if (member) member->put(std::move(frame));
}

bool deliver_on_route(PeerRoute& route, OutFrame& frame) {
  if (!route.current()) return false;
  (void)route.peer.put(std::move(frame));  // a full or closed outbox drops it, as deliver_to_peer does
  return true;
}

boost::asio::awaitable<void> deliver_by_route(HubState& hub, const std::string& code, signal::Role peer_role,
                                              PeerRoute& route, OutFrame frame) {
  if (deliver_on_route(route, frame)) co_return;
  {
    auto guard = co_await hub.rooms_lock.lock();
    route = PeerRoute{};
    auto it = hub.rooms.find(code);
    if (it == hub.rooms.end()) co_return;  // no room: nothing to keep, found again next time
    auto& member = it->second.member(peer_role);
    if (member) route.peer = member->weak();
    route.stale = it->second.changed;
  }
  (void)route.peer.put(std::move(frame));
}

boost::asio::awaitable<void> subscribe_tag_events(HubState& hub, std::string user_sub,
                                                  SessionOutbox own) {
  auto guard = co_await hub.tag_sessions_lock.lock();
  auto& list = hub.tag_sessions[user_sub];
  std::erase_if(list, [](const SessionOutbox& o) { return o.closed(); });
  for (const auto& o : list) {
    if (o.same_queue(own)) co_return;
  }
  if (list.size() >= 8) list.erase(list.begin());
  list.push_back(std::move(own));
}

boost::asio::awaitable<void> unsubscribe_tag_events(HubState& hub, std::string user_sub,
                                                    SessionOutbox own) {
  auto guard = co_await hub.tag_sessions_lock.lock();
  auto it = hub.tag_sessions.find(user_sub);
  if (it == hub.tag_sessions.end()) co_return;
  std::erase_if(it->second, [&](const SessionOutbox& o) { return o.closed() || o.same_queue(own); });
  if (it->second.empty()) hub.tag_sessions.erase(it);
}

}  // namespace nilvo::signal_server
