#pragma once
// The hub's one shared state, handed by shared handle to every route handler and session task,
// and the seams through which the later services plug in (token check, version policy,
// session history, tag service). Every seam left empty means "feature absent".
//
// Locks: `rooms` and `tag_sessions` are asynchronous FIFO mutexes; the connection counts, the
// live-session registry, the refusal counters and the join-code limiter are plain mutexes,
// each held for one look-up/update and never across a wait; no code holds two at once.

#include "signal-server/failure_backoff.hpp"
#include "signal-server/rendezvous/code_limiter.hpp"
#include "signal-server/geo.hpp"
#include "signal-server/hub_config.hpp"
#include "signal-server/rendezvous/group_sessions.hpp"
#include "signal-server/rendezvous/joinless.hpp"
#include "signal-server/rendezvous/outbox.hpp"
#include "signal-server/speedtest/speedtest_gate.hpp"
#include "signal/message.hpp"
#include "signal/notices.hpp"

#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nilvo::signal_server {

// --- seams ---------------------------------------------------------------------------------

struct TokenClaims {
  std::string sub;
  std::optional<std::string> preferred_username;
  std::optional<std::string> plan;
};

// Checks a bearer token (the OpenID Connect verifier plugs in here).
class BearerVerifier {
 public:
  virtual ~BearerVerifier() = default;
  virtual bool require_auth() const = 0;
  // The claims, or the error text shown after "invalid token: ".
  virtual boost::asio::awaitable<std::expected<TokenClaims, std::string>> verify(std::string token) = 0;
};

// A verifier that refuses every token with `reason`.
std::shared_ptr<BearerVerifier> refusing_verifier(bool require_auth, std::string reason);
// A verifier for an open hub: sign-in is not required, and any token asked about is refused.
std::shared_ptr<BearerVerifier> open_signaling_verifier();

enum class RefusalReason { Blocked, BelowFloor, Unversioned };
std::string_view refusal_label(RefusalReason reason);  // "blocked", "belowFloor", "unversioned"

struct VersionRefusal {
  std::string message;
  std::string min_app;
  std::string update_url;
  RefusalReason reason = RefusalReason::Blocked;
};

// The decision for one joining client: Allow; Grace (below the minimum, but no deadline
// applies yet: admitted and marked); Refuse with its refusal.
struct PolicyVerdict {
  enum class Kind { Allow, Grace, Refuse };
  Kind kind = Kind::Allow;
  std::optional<VersionRefusal> refusal;  // with Refuse

  static PolicyVerdict allow() { return {}; }
  static PolicyVerdict grace() { return {Kind::Grace, std::nullopt}; }
};

// The client version policy in force (the policy store plugs in here). Absent: every client
// passes and no limits message follows a join of an anonymous session.
class VersionGate {
 public:
  virtual ~VersionGate() = default;
  // The verdict under the policy in force; nullopt when no policy is in force.
  virtual std::optional<PolicyVerdict> evaluate(std::string_view app_version, std::string_view platform,
                                                std::int64_t now) const = 0;
  // The policy's members of the join's limits message (plan, maxBytes and serverCaps are
  // filled by the session loop); nullopt when no policy is in force.
  virtual std::optional<signal::Limits> limits_for(std::string_view platform) const = 0;
};

struct LiveSessionEntry;
class VersionPolicyCell;  // version_policy.hpp
struct TagStore;          // tag_store.hpp
struct CloudState;        // cloud.hpp
// The session history (the database store plugs in here); writes one row per finished session.
class HistorySink {
 public:
  virtual ~HistorySink() = default;
  // Called from the session's end; must not block (hand the row to a task of its own).
  virtual void insert_session_row(LiveSessionEntry entry) = 0;
};

// The tag service as the session loop uses it.
class TagService {
 public:
  virtual ~TagService() = default;
  virtual boost::asio::awaitable<bool> authorize_room(std::string user_sub, signal::Role role,
                                                      std::string code) = 0;
  // The encoded tagEvent texts to replay to a new subscriber (empty on any failure).
  virtual boost::asio::awaitable<std::vector<std::string>> replay(std::string user_sub) = 0;
};

// --- tables --------------------------------------------------------------------------------

// The most bytes a session's row records (2^50, a pebibyte); a session's report of more is out
// of range.
inline constexpr std::uint64_t kHistoryBytesCap = std::uint64_t{1} << 50;

struct LiveSessionEntry {
  std::uint64_t id = 0;
  std::uint64_t connected_at = 0;
  std::string ip;
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<std::string> user_sub;
  std::optional<std::string> username;
  std::string plan = "unknown";
  std::optional<std::string> role;
  std::optional<std::string> code;
  std::optional<std::string> transport;
  std::uint64_t bytes = 0;
  std::optional<std::vector<signal::RungOutcome>> rungs;
  std::uint64_t last_seen = 0;
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
  std::optional<std::uint32_t> sig_rev;
  std::optional<std::uint32_t> wire_rev;
  std::optional<std::string> rejected;
  bool below_minimum = false;  // admitted in grace, below the policy's minimum
};
using LiveSession = LiveSessionEntry;

struct Room {
  std::optional<SessionOutbox> sender;
  std::optional<SessionOutbox> receiver;
  bool fanout = false;
  // Raised (and replaced by a fresh flag) whenever a member comes or goes: a session's kept
  // route to its peer (PeerRoute, registry.hpp) is stale from then on. Under the rooms lock.
  std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);

  void members_changed() {
    changed->store(true, std::memory_order_release);
    changed = std::make_shared<std::atomic<bool>>(false);
    const bool alone = size() == 1;
    if (sender) sender->mark_alone(alone);
    if (receiver) receiver->mark_alone(alone);
  }

  std::optional<SessionOutbox>& member(signal::Role r) {
    return r == signal::Role::Sender ? sender : receiver;
  }

  std::size_t size() const { return (sender ? 1 : 0) + (receiver ? 1 : 0); }
};

// One speed-test plane as the information endpoint advertises it.
struct SpeedtestPlane {
  std::string public_addr;
  std::string cert_sha256;
};

struct HubState {
  explicit HubState(HubConfig cfg) : config(std::move(cfg)) {}
  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  const HubConfig config;
  std::shared_ptr<BearerVerifier> verifier = open_signaling_verifier();
  std::shared_ptr<const GeoReader> geoip;
  std::optional<std::string> admin_token;
  std::optional<std::string> erasure_token;
  std::optional<std::string> usage_token;
  // Failed admin authentications per client address (IPv6 by /64): five are free, then each
  // holds the address back for a delay that doubles from 1 s up to 15 minutes.
  FailureBackoff admin_failures{FailureBackoff::Policy{}};
  std::shared_ptr<const VersionGate> version_gate;
  // The same policy holder when the hub built it (the admin API sets its override through
  // it); empty when the gate was handed in from outside.
  std::shared_ptr<VersionPolicyCell> version_policy;
  std::shared_ptr<HistorySink> history;
  std::shared_ptr<TagService> tags;
  // The tag tables, present exactly when the hub built its PostgreSQL pool (NILVO_PG).
  std::shared_ptr<TagStore> tag_store;

  runtime::Mutex rooms_lock;
  std::unordered_map<std::string, Room> rooms;

  std::atomic<std::uint64_t> conn_count{0};
  std::mutex per_ip_lock;
  std::map<boost::asio::ip::address, std::uint32_t> per_ip_conns;
  // Sessions that have not joined a room or subscribed to tag events yet.
  JoinlessSessions joinless;
  // Every session by its client's address group, for the places a full hub takes back.
  GroupSessions groups;

  std::mutex live_lock;
  std::map<std::uint64_t, LiveSessionEntry> live_sessions;

  runtime::Mutex tag_sessions_lock;
  std::unordered_map<std::string, std::vector<SessionOutbox>> tag_sessions;

  std::mutex refusals_lock;
  std::map<std::string, std::uint64_t> refusals;

  std::atomic<std::uint64_t> bad_messages{0};
  CodeLimiter code_attempts;

  // Filled by the optional listeners once they run (later services).
  std::optional<std::string> speedtest_tcp_addr;
  // The speed-test service: one gate for both planes; each plane present once it runs.
  std::shared_ptr<SpeedtestGate> speedtest_gate = std::make_shared<SpeedtestGate>();
  std::optional<SpeedtestPlane> tcp_plane;
  std::optional<SpeedtestPlane> quic_plane;
  // Hosted storage: absent when it is off for the life of the process (cloud.hpp).
  std::shared_ptr<CloudState> cloud;
  // The hosted-storage QUIC endpoint (address clients dial, certificate fingerprint), set
  // before the routes are served when that endpoint runs.
  std::optional<SpeedtestPlane> cloud_quic;
};

using HubHandle = std::shared_ptr<HubState>;

// Unix seconds now (0 before 1970), by the runtime's clock.
using runtime::unix_now;

}  // namespace nilvo::signal_server
