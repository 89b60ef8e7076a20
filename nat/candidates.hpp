#pragma once
// ICE candidate exchange: per-type tallies with their fixed text form, the sending of local
// candidates as the agent gathers them, the intake of the peer's candidates (at most 64 added,
// undialable addresses filtered), and the settings reader of the ICE time-outs.

#include "runtime/channel.hpp"
#include "signal/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::nat {

enum class CandidateType : std::uint8_t { Host, Srflx, Relay, Prflx };

struct CandidateTally {
  std::atomic<std::uint32_t> host{0};
  std::atomic<std::uint32_t> srflx{0};
  std::atomic<std::uint32_t> relay{0};
  std::atomic<std::uint32_t> prflx{0};     // any other type
  std::atomic<std::uint32_t> filtered{0};  // peer candidates not dialable

  void count(CandidateType type);
};
using TallyPtr = std::shared_ptr<CandidateTally>;

// "host=1 srflx=0 relay=0 prflx=0" and, only when filtered > 0, " filtered=2".
std::string tally_text(const CandidateTally& tally);

// Whether a peer may be dialled at `address` (no unspecified, broadcast, link-local or
// multicast addresses; IPv4 carried in IPv6 judged as IPv4).
bool is_dialable_ip(const boost::asio::ip::address& address);

// An ICE time-out setting: absent/blank/not a number -> `default_seconds`; 0 -> none (the
// agent's own default); n -> n milliseconds.
std::optional<std::chrono::milliseconds> parse_ms_setting(std::optional<std::string_view> text,
                                                          std::uint64_t default_seconds);

// A candidate in the agent's text form ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ <type> ..."); nullopt when it has fewer than eight fields or
// no "typ" at field seven.
struct CandidateFields {
  std::string address;  // the connection address as written (an IP or an mDNS name)
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Host;
};
std::optional<CandidateFields> candidate_fields(std::string_view text);
CandidateType candidate_type_from_name(std::string_view name);

// Counts the candidate and sends it as a "candidate" message; nothing for the end of gathering
// (nullopt). Send failures are dropped.
void send_local_candidate(const signal::SignalSender& sender, CandidateTally& tally,
                          const std::optional<std::string>& candidate);

class IceAgent;
// Takes the peer's candidate texts until the queue closes: at most 64 added to `agent`,
// unparsable ones dropped, undialable ones counted as filtered. mDNS names (".local") are
// resolved first; a name that does not resolve counts as unparsable. With `drop_relay` (this
// side stays off relays) the peer's TURN relay candidates are counted as filtered too.
boost::asio::awaitable<void> remote_candidate_task(runtime::Receiver<std::string> candidates,
                                                   TallyPtr tally, std::shared_ptr<IceAgent> agent,
                                                   bool drop_relay = false);

inline constexpr std::size_t kMaxPeerCandidates = 64;

}  // namespace nilvo::nat
