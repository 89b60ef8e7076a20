#pragma once
// The listening side of an HTTPS link: the direct TCP listener with its accept loop, the
// sixteen connections parked at the hub's TCP relay, the dispatch of accepted connections by
// their link preamble, and the wait for the control connection that builds the listener's link.
//
//   auto listener = https_listener_bind(port);
//   auto [ctx, rx] = https_accept_channels(ex);
//   tasks.push_back(runtime::spawn(ex, https_accept_loop(std::move(*listener), cfg, ctx, token)));
//   auto link = co_await await_control_connection(std::move(tasks), peer_fp, std::move(rx), true);

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/https_link.hpp"

namespace nilvo::transport {

inline constexpr std::size_t kControlQueueCap = 1;
inline constexpr std::size_t kDataQueueCap = 64;
inline constexpr std::size_t kUniQueueCap = 64;
inline constexpr std::size_t kLiveDataConnCap = 64;
inline constexpr std::size_t kAcceptInFlightCap = 128;
inline constexpr int kListenBacklog = 1024;
inline constexpr auto kAcceptDeadline = std::chrono::seconds(20);
inline constexpr unsigned kAcceptFailureLimit = 64;
inline constexpr auto kAcceptFailurePause = std::chrono::milliseconds(50);
inline constexpr auto kParkRetryPause = std::chrono::milliseconds(500);
inline constexpr std::size_t kRelayParkTasks = 16;
inline constexpr std::string_view kNoControlText = "https: control connection never arrived";

struct ControlConnection {
  LinkWriterPtr writer;
  LinkReaderPtr reader;
  SasMaterial keying_material{};
  std::optional<asio::ip::tcp::endpoint> peer_address;
};

// Producer side shared by every accept task and relay task of one listener.
struct AcceptContext {
  HandoffSender<ControlConnection> control;
  HandoffSender<BiStream> data;
  HandoffSender<LinkReaderPtr> uni;
  std::shared_ptr<PermitPool> live_data_cap;
};
using AcceptContextPtr = std::shared_ptr<AcceptContext>;

struct AcceptReceivers {
  HandoffReceiver<ControlConnection> control;
  HandoffReceiver<BiStream> data;
  HandoffReceiver<LinkReaderPtr> uni;
};

// Dual-stack [::] first, else 0.0.0.0 (the IPv4 attempt's error is reported).
std::expected<asio::ip::tcp::acceptor, std::string> https_listener_bind(asio::any_io_executor ex,
                                                                        std::uint16_t port);

std::pair<AcceptContextPtr, AcceptReceivers> https_accept_channels(asio::any_io_executor ex);

// Timing knobs of the accept path (defaults are the listener's; tests shorten them).
struct AcceptTimings {
  std::chrono::milliseconds deadline = kAcceptDeadline;
  std::chrono::milliseconds park_retry = kParkRetryPause;
};

asio::awaitable<void> https_accept_loop(asio::ip::tcp::acceptor listener, TlsConfigPtr config,
                                        AcceptContextPtr ctx, SessionToken token,
                                        AcceptTimings timings = {});

asio::awaitable<void> dispatch_accepted_connection(TlsStream stream, AcceptContextPtr ctx,
                                                   SessionToken token);

// One relay presence of the listener: park, pair, TLS as server, dispatch, park again.
asio::awaitable<void> park_at_relay(asio::ip::tcp::endpoint relay, SessionToken token,
                                    TlsConfigPtr config, AcceptContextPtr ctx,
                                    AcceptTimings timings = {});

// Waits for the first control connection and builds the listener's link. On failure (or when
// abandoned) the background tasks are aborted.
asio::awaitable<std::expected<std::shared_ptr<HttpsLink>, std::string>> await_control_connection(
    std::vector<runtime::Task<void>> tasks, std::string peer_fingerprint, AcceptReceivers rx,
    bool keep_peer_address);

}  // namespace nilvo::transport
