#pragma once
// The hosting road of a front end: a send list (HostState) offered under one room code to one
// receiver after another (host_session_loop), or to many at once (the fan-out road,
// agent/runner/fanout_road.hpp), with the preparation of a hosted transfer in front of it
// (run_host_session: the walk of the chosen paths, the web seeds, the background hashing).
//
// The road tells its front end what happens as HostEvents, through one callback it awaits, in
// order; the front end turns them into what it shows (the daemon's Progress events, the desktop's
// transfer record). One receiver at a time, each round:
//
//   HostJoining       the room is joined (and the road waits for a receiver there)
//   HostJoinRefused   the join failed: the next one follows after `retry_in`, a back-off that
//                     grows with the refusals in a row (kHostRejoinPolicy), so a hub that refuses
//                     is not asked again every second
//   HostLinkUp        a receiver's link is up
//   HostNotices       the sender's notices, then HostTick with the counters, every tick
//   HostSendEnded     the receiver's session is over (agent/runner/send_outcome.hpp): what it
//                     took (delivered), or that it refused the security code, left before taking
//                     what it asked for, vanished, or the error of a session that broke off; the
//                     room is joined again for the next receiver
//
// A receiver is known by its link identity across its links: one whose link was cut and that
// comes back (its receive reconnects) gets what it lacks, and is told complete once every file
// reached it on any of its links (SenderOptions::delivered_by_peer, one record per road).
//
// The road never ends on its own, except when it cannot start (HostEnded) and when the hub
// refuses this client as unauthorized (HostEnded with the hub's text, in place of a
// HostJoinRefused: asking again cannot help); otherwise the front end stops it
// by dropping (aborting) its task. A link that is up then is closed with "stopped by the sender",
// so its receiver learns at once that this sender is gone, not after the link's idle time-out.

#include "agent/base/conn_config.hpp"
#include "agent/base/conn_env.hpp"
#include "agent/base/session_link.hpp"
#include "agent/progress/rate_sampler.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/retry_policy.hpp"
#include "agent/runner/send_outcome.hpp"
#include "agent/runner/send_runner.hpp"
#include "agent/send/fanout_lobby.hpp"
#include "agent/send/host_state.hpp"
#include "agent/send/sender_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nilvo::agent {

// Who stopped a hosted link (its close reason is "stopped by the sender", transport/live_links.hpp),
// and what its receiver reads when the offer goes on under a new code (HostState::new_code):
// this code is gone, what arrived is kept for the new one.
inline constexpr std::string_view kStoppedBySender = "the sender";
inline constexpr std::string_view kStoppedForNewCode = "the sender, to go on under a new code";

// The rejoin back-off of the hosting road after refused joins: 1 s doubling up to 20 s, with the
// jitter of backoff_delay; it never gives up.
inline constexpr RetryPolicy kHostRejoinPolicy{std::chrono::milliseconds(1000), std::chrono::milliseconds(20000),
                                               std::chrono::milliseconds(0), 0};

// --- what the road reports ----------------------------------------------------------------------

// The rate of one path (subflow) of the link between two ticks.
struct PathRate {
  std::string name;
  double bytes_per_sec = 0;
};

// The counters of one tick while a selection is sent; `active` false once it ended (the
// counters are then 0 and only the speed-test flag is told).
struct HostSample {
  bool active = false;
  std::string file_name;
  std::int64_t total_bytes = 0;
  std::int64_t transfer_bytes = 0;
  std::int64_t total_chunks = 0;
  std::int64_t done_chunks = 0;
  double bytes_per_sec = 0;  // smoothed (RateSampler)
  std::int64_t elapsed_ms = 0;  // since the link came up
  bool relay_limited = false;
  bool peer_can_speedtest = false;
  std::optional<std::string> bottleneck;  // bottleneck_name of the sender's verdict
  std::vector<PathRate> paths;
  Delivered delivered;  // what the receiver of this link took so far
};

struct HostNotices {
  std::vector<std::string> notices;
};
// The progress record of the one-receiver road, made (or taken) before its first join.
struct HostStarted {
  TransferProgressPtr progress;
};
struct HostJoining {};
struct HostJoinRefused {
  std::string error;
  std::chrono::milliseconds retry_in{0};
  std::uint32_t refusals = 0;  // in a row, this one included
};
struct HostLinkUp {
  std::string sas;
  std::uint8_t transport = 0;  // < 2 QUIC, 2 HTTPS
  bool relayed = false;
  bool ipv6 = false;
  bool lan = false;  // the local-network route
  std::shared_ptr<const SessionLink> link;
};
struct HostTick {
  HostSample sample;
};
struct HostSendEnded {
  std::optional<std::string> error;  // none: the session ran to its end
  SendOutcome outcome = SendOutcome::left;
  Delivered delivered;
};

// The fan-out road's lobby is (re)joining the room: no receiver listed yet.
struct FanoutOpen {};
// A fan-out receiver's link is up; its progress record is its own.
struct FanoutReceiverUp {
  std::string room;
  TransferProgressPtr progress;
};
// One row of the fan-out receivers list.
struct FanoutReceiver {
  std::string tag;  // the sub-room up to its first '#'
  std::string sas;
  bool relayed = false;
  double frac = 0;  // 0 to 1
  double bytes_per_sec = 0;  // smoothed (RateSampler) over the bytes sent to it
  std::string room;  // the whole sub-room
  bool done = false;  // it took everything and nothing more is being sent to it
  bool ended = false;  // its session ran to its end: listed, no longer connected
  std::uint8_t transport = 0;  // its link: 1 QUIC, 2 HTTPS
};
// Every fan-out tick: the notices taken from the receivers' records, then the list.
struct FanoutPass {
  std::vector<std::string> notices;
  std::vector<FanoutReceiver> receivers;
};
// A listed receiver whose session failed left the list.
struct FanoutReceiverLost {
  std::string notice;
  std::string sas;
  std::string error;
  Delivered delivered;  // what reached it whole before
  std::string room{};   // its whole sub-room, as its row had it
};
// A listed receiver's session ran to its end (it stays listed, done): what reached it.
struct FanoutReceiverDone {
  std::string sas;
  Delivered delivered;
};
// The lobby ended; it joins again after `retry_in`.
struct FanoutLost {
  std::string error;
  std::chrono::milliseconds retry_in{0};
};
// The road cannot go on (no identity, nothing to host, the hub's unauthorized); it returns
// after this.
struct HostEnded {
  std::string error;
  // When the identity could not be made: the certificate's own error (`error` is then
  // "identity: " and it), for a front end that words it in its own language.
  std::optional<std::string> identity_error = std::nullopt;
};

using HostEvent = std::variant<HostNotices, HostStarted, HostJoining, HostJoinRefused, HostLinkUp, HostTick,
                               HostSendEnded, FanoutOpen, FanoutReceiverUp, FanoutPass, FanoutReceiverLost,
                               FanoutReceiverDone, FanoutLost, HostEnded>;
// Whether a join's error is the hub refusing this client: "unauthorized" or "not authorized",
// letter case respected (an HTTP reason phrase's "Unauthorized" alone is a refusal retried).
bool names_unauthorized(std::string_view error);

// Awaited by the road before it goes on, so the front end sees the events in order.
using HostReport = std::function<boost::asio::awaitable<void>(HostEvent)>;
// `report` with `event`, when there is a report.
boost::asio::awaitable<void> report_host_event(const HostReport& report, HostEvent event);

// --- the road ------------------------------------------------------------------------------------

// One join of the room: the link of one receiver session (replaceable for tests).
using HostConnect = std::function<boost::asio::awaitable<ConnectResult>(ConnConfig config, std::string room,
                                                                        LinkCert cert)>;
// The fan-out lobby (replaceable for tests): fanout_lobby.
using FanoutLobbyRun = std::function<boost::asio::awaitable<std::string>(FanoutLobbyInputs in)>;

struct HostLoopInputs {
  std::string signal_url;
  std::string code;
  ConnConfig config;  // allow_fanout: the fan-out road; bandwidth_cap applies to every receiver
  HostStatePtr host;
  SenderOptions sender;  // host_sender_options of the compression setting
  HostReport report;
  // The one-receiver road: told, on the connection attempt's task, each time the hub has taken
  // it into the room (the code works from then on); may be empty.
  std::function<void()> in_room{};
  // The one-receiver road's progress record; none: made by the road.
  TransferProgressPtr progress{};
  std::chrono::milliseconds tick{250};         // one receiver: HostTick
  std::chrono::milliseconds fanout_tick{300};  // fan-out: FanoutPass
  RetryPolicy rejoin = kHostRejoinPolicy;
  std::function<std::uint64_t()> jitter{};  // empty: jitter_random
  HostConnect connect{};                    // empty: connect_session
  FanoutLobbyRun lobby{};                   // empty: fanout_lobby
};

// Makes the road's identity, then serves receivers until dropped: one at a time, or through
// run_peer_session when the settings allow fan-out. Returns only after HostEnded (no identity).
boost::asio::awaitable<void> host_session_loop(HostLoopInputs in);

// The web seeds of a hosted transfer from a front end's own mirror (the daemon's S3 mirror): adds
// to `seeds` and returns the notices to tell.
using SeedMirror = std::function<boost::asio::awaitable<std::vector<std::string>>(WebSeedArgs& seeds)>;

struct HostSessionInputs {
  std::vector<std::string> paths;
  WebSeedArgs web_seeds;  // file name (or path in the offer) -> URL
  SeedMirror mirror{};    // empty: no mirror
  HostLoopInputs loop;
};

// A hosted transfer: the chosen paths walked into the list (their notices; HostEnded with
// kAllEntriesSkipped when paths were given and nothing came of them), the web seeds (the mirror,
// then advertised once the files they name are hashed; withdrawn when the road ends), the
// background hashing, then host_session_loop. With seeds to offer the room is joined after the
// hashing, so the first catalog a receiver gets carries them.
boost::asio::awaitable<void> run_host_session(HostSessionInputs in);

// The sender's codec and preset from the compression setting, and the FEC lane.
SenderOptions host_sender_options(const CompressSetting& c);

// The refused joins in a row and the back-off before the next join. An attempt that held the
// room at least as long as the policy's longest wait (the hub let it in; nobody came) starts
// the count again.
class RejoinBackoff {
 public:
  RejoinBackoff(RetryPolicy policy, std::function<std::uint64_t()> jitter)
      : policy_(policy), jitter_(std::move(jitter)) {}
  // The wait before the next join after one that failed after `held`.
  std::chrono::milliseconds refused(std::chrono::steady_clock::duration held);
  void joined() { refusals_ = 0; }
  std::uint32_t refusals() const { return refusals_; }

 private:
  RetryPolicy policy_;
  std::function<std::uint64_t()> jitter_;  // empty: jitter_random
  std::uint32_t refusals_ = 0;
};

// The counters of a one-receiver road between ticks: the smoothed rate since the link came up (of
// the bytes sent: those a resumed file's receiver already held are not counted) and the rates of
// its paths. `moved_before`: the record's usage_bytes when the link came up.
// The rate of each path of a link, smoothed over the window the link's whole rate is read over
// (RateSampler), each tick: a path new to it is measured from the tick it was first seen, and
// none reads more than the whole link (`whole`), which its paths share.
class PathMeter {
 public:
  std::vector<PathRate> sample(const std::vector<transport::SubflowEntry>& paths,
                               std::chrono::steady_clock::time_point now, double whole);
  void clear() { paths_.clear(); }

 private:
  std::map<std::string, RateSampler> paths_;
};

class HostMeter {
 public:
  explicit HostMeter(std::chrono::steady_clock::time_point start, std::uint64_t moved_before = 0);
  // The sample of a tick at `now`: the counters while a selection is sent, one inactive sample
  // after it ended (and, with `tally`, each time the receiver took more), else none.
  std::optional<HostSample> tick(const SessionLink& link, TransferProgress& progress,
                                 std::chrono::steady_clock::time_point now, const SendTally* tally = nullptr);

 private:
  std::chrono::steady_clock::time_point start_;
  // The time spent sending a selection (not the waits for the code or a choice, nor pauses).
  std::chrono::steady_clock::time_point last_tick_;
  std::chrono::steady_clock::duration sending_{};
  RateSampler rate_;
  bool had_progress_ = false;
  Delivered told_;
  PathMeter paths_;
};

}  // namespace nilvo::agent
