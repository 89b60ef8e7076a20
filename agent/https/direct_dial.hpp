#pragma once
// The sender's dial of the HTTPS direct route: the receiver's advertised addresses become
// candidates (resolved, non-routable ones refused, NAT64 translations added), cheap TCP probes
// race to find one that answers, and the HTTPS link is dialled to the winner first, then to the
// other candidates one at a time.
//
// NILVO_HTTPS_FULL_REDIAL ("1", read at every call): dial every candidate even when no probe
// answered.

#include "agent/https/address_rules.hpp"
#include "agent/https/nat64.hpp"
#include "transport/cert.hpp"
#include "transport/https_link.hpp"
#include "transport/socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

inline constexpr std::size_t kMaxAdvertisedEntries = 8;
inline constexpr auto kProbeStagger = std::chrono::milliseconds(300);
inline constexpr auto kProbeLimit = std::chrono::seconds(4);
inline constexpr auto kLinkDialLimit = std::chrono::seconds(4);
inline constexpr std::string_view kNoCandidatesText = "no candidate addresses";

struct DirectDialTimings {
  std::chrono::milliseconds stagger = kProbeStagger;
  std::chrono::milliseconds probe_limit = kProbeLimit;
  std::chrono::milliseconds dial_limit = kLinkDialLimit;
};

// Where the NAT64 prefix comes from (the process-wide cell unless a test says otherwise).
using Nat64Source = std::function<boost::asio::awaitable<std::optional<Nat64Prefix>>()>;

struct DirectDialResult {
  std::shared_ptr<transport::HttpsLink> link;
  SocketAddress address;  // the address the link was dialled to
};

// At most 8 non-empty trimmed pieces of the comma-separated list.
std::vector<std::string> advertised_entries(std::string_view addresses);

// The candidates before NAT64: resolved entries, refused addresses skipped, repeats dropped.
// `last_failure` takes every failure met on the way.
boost::asio::awaitable<std::vector<SocketAddress>> resolve_candidates(std::string_view addresses,
                                                                      std::string& last_failure);

// Appends the NAT64 form of every public IPv4 candidate (repeats dropped).
void add_nat64_candidates(std::vector<SocketAddress>& candidates, const Nat64Prefix& prefix);

// One probe: waits index x stagger, then a plain TCP connect (closed at once). The address, or
// "https connect {address}: {error}" / "https connect {address}: no response (timed out)".
boost::asio::awaitable<std::expected<SocketAddress, std::string>> probe_https_address(
    SocketAddress address, std::size_t index, DirectDialTimings timings = {});


// The final failure text for `addresses` (as received) and the last failure.
std::string direct_dial_failure(std::string_view addresses, std::string_view last_failure);

boost::asio::awaitable<std::expected<DirectDialResult, std::string>> https_direct_dial(
    HttpsToken token, std::string addresses, std::string fingerprint,
    std::vector<transport::EgressInterface> interfaces, const transport::LocalCert& cert,
    DirectDialTimings timings = {}, Nat64Source nat64 = {});

}  // namespace nilvo::agent
