#pragma once
// The hub's TCP rendezvous relay.
//
// Two peers each open one plain TCP connection to the relay and send the 38-byte relay
// preamble ("NLVR", version 1, role 0 = dialer / 1 = listener, 32-byte pairing token). The
// relay joins one dialer and one listener that present the same token and from then on copies
// bytes both ways until both directions have ended. It never writes a byte of its own, never
// reads past the preamble before pairing, and never logs: a client learns of a refusal only by
// its connection being closed.
//
// Self-protection: 2048 connections in total, 64 per client address (an IPv4-mapped IPv6
// address counts as its IPv4 address), 4096 distinct waiting tokens, 32 waiters per token and
// role, 15 s for the preamble, 60 s of waiting for a partner, and a byte-rate cap per client
// address (token bucket; NILVO_RELAY_TCP_BYTES_PER_SEC, default 16 MiB/s, 0 = off). A waiting
// connection is watched for its client's hang-up (end of stream, reset), without reading any
// of its bytes, and leaves the queue with its permit and address count as soon as it is seen.
// The paired session runs in the waiter's task, with the guard of the connection that
// completed the pair; the waiter's own guard is released at hand-over.
//
// Under the cap every chunk of 16 KiB is charged before it is forwarded. With the cap off the
// bytes never pass through the relay's memory: each direction splices them socket -> pipe ->
// socket (one pipe of up to 1 MiB per direction, pipes using at most a quarter of the
// descriptor limit); when no pipe can be had or the sockets refuse splicing, the direction
// copies through a 256 KiB buffer instead.
//
//   co_spawn(ex, relay_tcp_accept(std::move(acceptor)), detached);

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace nilvo::signal_server {

inline constexpr std::size_t kRelayCopyBuffer = 16384;
// With the rate cap off: the pipe of a spliced direction, and the copy buffer when splicing is
// not available (no pipe could be made, or the sockets do not support it).
inline constexpr std::size_t kRelaySplicePipe = 1 << 20;
inline constexpr std::size_t kRelayUnmeteredBuffer = 256 * 1024;
inline constexpr double kRelayDefaultRate = 16777216.0;
inline constexpr double kRelayMinBucket = 16384.0;

// The relay's fixed limits. The defaults are the relay's; tests shorten the times and lower the
// counts, and may set the rate in place of the process-wide value.
struct RelayTcpLimits {
  std::chrono::milliseconds preamble_timeout{15000};
  std::chrono::milliseconds wait_timeout{60000};
  std::size_t permits = 2048;
  std::uint64_t per_address = 64;
  std::size_t max_tokens = 4096;
  std::size_t waiters_per_role = 32;
  std::chrono::milliseconds accept_pause{50};
  unsigned max_accept_failures = 64;
  std::optional<double> rate;  // bytes per second; unset = relay_tcp_rate() (hub_config.hpp)
  // With the rate cap off, paired sessions move bytes socket to socket inside the kernel
  // (splice through a pipe per direction) when the system allows it; false always copies.
  bool kernel_splice = true;
};

using RelayToken = std::array<std::uint8_t, 32>;

// Shared state of one running relay (permits, address table, wait table); defined in the .cpp.
struct RelayShared;

// Admission guard of one connection: holds one permit and one count of its address.
class RelayConnGuard {
 public:
  RelayConnGuard(std::shared_ptr<RelayShared> shared, boost::asio::ip::address addr);
  RelayConnGuard(RelayConnGuard&&) noexcept = default;
  RelayConnGuard& operator=(RelayConnGuard&&) = delete;
  RelayConnGuard(const RelayConnGuard&) = delete;
  ~RelayConnGuard();

 private:
  std::shared_ptr<RelayShared> shared_;
  boost::asio::ip::address addr_;
};

// How many directions may splice at once: a pipe takes two descriptors, and pipes may take at
// most a quarter of the process's descriptor limit (never more than `permits` directions).
std::size_t relay_splice_slots(std::size_t permits);

// Accepts connections until `max_accept_failures` accept failures in a row; one detached
// relay_tcp_pair task per admitted connection.
boost::asio::awaitable<void> relay_tcp_accept(boost::asio::ip::tcp::acceptor listener);
boost::asio::awaitable<void> relay_tcp_accept(boost::asio::ip::tcp::acceptor listener,
                                              RelayTcpLimits limits);

// Serves one admitted connection: preamble, pairing or waiting, then the paired session.
boost::asio::awaitable<void> relay_tcp_pair(boost::asio::ip::tcp::socket stream,
                                            RelayConnGuard guard,
                                            std::shared_ptr<RelayShared> shared,
                                            boost::asio::ip::address addr);

// Copies one direction of a paired session; success when the source reached end of stream.
boost::asio::awaitable<std::error_code> relay_tcp_pump(boost::asio::ip::tcp::socket& src,
                                                       boost::asio::ip::tcp::socket& dst,
                                                       RelayShared& shared,
                                                       boost::asio::ip::address src_addr,
                                                       boost::asio::ip::address dst_addr);

// Completes once `n` bytes may pass for `addr` under the per-address byte-rate cap.
boost::asio::awaitable<void> relay_tcp_throttle(RelayShared& shared,
                                                const boost::asio::ip::address& addr,
                                                std::uint64_t n);

// How relay_tcp_rate() (hub_config.hpp) reads NILVO_RELAY_TCP_BYTES_PER_SEC's text
// (nullopt = unset).
double parse_relay_tcp_rate(std::optional<std::string_view> text);

// The relay's canonical form of a client address: IPv4-mapped IPv6 becomes IPv4.
boost::asio::ip::address relay_canonical_address(const boost::asio::ip::address& addr);

}  // namespace nilvo::signal_server
