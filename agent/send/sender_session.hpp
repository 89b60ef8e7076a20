#pragma once
// The sending side of one transfer session: SAS gate, plan trimming, the control stream with
// the first Catalog and its updates, then the receiver's Selects (files sent one after the
// other), speed tests and PeerInfo, until the receiver closes the control stream.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/base/hub_view.hpp"
#include "agent/base/session_link.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/send/compress.hpp"
#include "agent/send/host_state.hpp"
#include "agent/send/send_file.hpp"

namespace nilvo::agent {

// What one receiver took, filled by the sender as it goes (any thread reads the counters). One
// tally may be shared by the sessions of several links to the same receiver: each entry counts
// once, however many of them asked for it or sent it.
struct SendTally {
  std::atomic<std::uint64_t> asked{0};    // entries it asked for that were sent to it
  std::atomic<std::uint64_t> files{0};    // entries that reached it whole
  std::atomic<std::uint64_t> bytes{0};    // their sizes
  std::atomic<std::uint64_t> moved{0};    // bytes sent over the link for them
  std::atomic<std::uint64_t> busy_ms{0};  // time spent sending them
  std::atomic<bool> complete{false};      // every entry of the catalog reached it

  // An entry about to be sent to it (counted in `asked` the first time).
  void note_asked(std::uint64_t id);
  // An entry that reached it whole (counted in `files` and `bytes` the first time).
  void note_taken(std::uint64_t id, std::uint64_t size);

 private:
  std::mutex ids_mutex_;
  std::unordered_set<std::uint64_t> asked_ids_;
  std::unordered_set<std::uint64_t> taken_ids_;
};
using SendTallyPtr = std::shared_ptr<SendTally>;

// The catalog entries that reached one receiver, over every link of a transfer with it (the
// command line reconnects to the one receiver whose fingerprint it pinned), and whether that
// receiver was counted complete.
struct DeliveredEntries {
  std::mutex mutex;
  std::unordered_set<std::uint64_t> ids;
  bool counted = false;
};
using DeliveredEntriesPtr = std::shared_ptr<DeliveredEntries>;

// The delivered entries of each receiver a host serves, by the fingerprint of the receiver's link
// identity. A receive keeps its identity for all its links, so a receiver that comes back on a
// new link (the hosting road joins the room again after a cut, one receiver after another or in
// a fan-out lobby) finds what reached it on the earlier ones, and is counted complete once.
// Another receiver, or a new receive of the same program, has an identity of its own. Holds the
// receivers most recently served (kPeers). Thread-safe.
class DeliveredByPeer {
 public:
  static constexpr std::size_t kPeers = 64;
  // The record of the receiver with `fingerprint` (made for one not seen, or no longer held);
  // null for an empty fingerprint: a link without an identity shares nothing.
  DeliveredEntriesPtr of(std::string_view fingerprint);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, DeliveredEntriesPtr>> peers_;  // the most recent last
};
using DeliveredByPeerPtr = std::shared_ptr<DeliveredByPeer>;

struct SenderOptions {
  Codec codec = Codec::None;
  std::uint8_t preset = 0;
  // Keep the session after a file failure of a transient class (set by the link set-up).
  bool transient_tolerant = false;
  // The FEC lane; empty while this build has none (files then never ask for FEC).
  FecSendLane fec_lane;
  // Told each file's chunk size and data-stream count as its Hello goes out; may be empty.
  FileHelloHook on_hello;
  // The hub's disabled capabilities and plan limit, from the session set-up that owns the
  // signalling client; empty: nothing from the hub.
  HubView hub;
  // Filled as files reach the receiver; may be null.
  SendTallyPtr tally;
  // Shared by the sessions of one receiver's links: a receiver counts as complete once every
  // entry reached it on any of them (a file whose Done was lost with a link is told again on the
  // next one). Null: what this session sent alone counts.
  DeliveredEntriesPtr delivered;
  // When `delivered` is null: the record of this session's receiver, by its link identity (a
  // host that serves the links of several receivers, one after another or at once).
  DeliveredByPeerPtr delivered_by_peer;
  // The command line's rule for a file over the account's plan limit: the whole send stops
  // (plan_limit_stop_text), and the receiver is told so in place of the catalog. Off (the window's
  // and the daemon's rule): such files leave the offer, each with a notice, and the rest is sent.
  bool plan_limit_stops_send = false;
};

// Why a send stops at a file over the plan limit: "\"<path>\" (<size>) exceeds your <plan> plan
// limit (<limit>) — nothing was sent. Upgrade at <pricing page>", the path being the file's place
// in the offer. The receiver's ProtoError: code "plan_limit", message kPlanLimitStopMessage.
std::string plan_limit_stop_text(std::string_view path, std::uint64_t size, std::string_view plan,
                                 std::uint64_t max_bytes);
inline constexpr std::string_view kPlanLimitStopMessage =
    "the sender's offer holds a file over its account's plan limit: nothing is sent";

// The notice for a file left out by the plan limit.
std::string plan_limit_notice(std::string_view name, std::uint64_t size, std::string_view plan,
                              std::uint64_t max_bytes);
inline constexpr std::string_view kPricingUrl = "https://nilvo.app/pricing";

// The notices of a file found changed as it was about to be sent: hashed again and sent as it is
// now, or deleted and sent from the copy read when it was added. A front end that words them in
// its own language reads them back with source_change_of.
enum class SourceChange { Rehashed, Deleted };
std::string source_change_notice(SourceChange change, std::string_view name);
std::optional<std::pair<SourceChange, std::string>> source_change_of(std::string_view notice);

// The indices one Select asks for: every file for `all`, else the listed ones sorted
// ascending; nullopt when an index is out of range or listed twice (the Select is refused: the
// receiver is told "bad_selection" and the session ends).
std::optional<std::vector<std::size_t>> select_indices(const Select& s, std::size_t catalog_len);
// Why select_indices gave none, for the first index at fault in the list's order: "file index
// <i> is not in the catalog (<n> file(s))", or "file index <i> is asked for more than once".
std::string refused_selection_text(const Select& s, std::size_t catalog_len);
// For a Select body its reader refused: "file index <i> is not in the catalog (<n> file(s))"
// for the first negative index it lists; nothing when it lists none.
std::optional<std::string> negative_index_text(std::string_view body, std::size_t catalog_len);

boost::asio::awaitable<std::expected<void, std::string>> run_sender(
    std::string room_code, const SessionLink& session, HostStatePtr host,
    std::shared_ptr<TransferProgress> progress, SenderOptions options);

}  // namespace nilvo::agent
