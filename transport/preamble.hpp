#pragma once
// Link and relay preambles.
//
// Link preamble (40 bytes, sent by the dialer as the first application data inside TLS):
//   "NLVO" | version 1 | kind u8 (0 bidirectional, else unidirectional) | slot u16 BE | token[32]
// Relay preamble (38 bytes, sent by either peer in the clear before TLS to the hub's relay):
//   "NLVR" | version 1 | role u8 (0 dialer / TLS client, 1 listener / TLS server) | token[32]

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "transport/byte_stream.hpp"
#include "transport/io_error.hpp"

namespace nilvo::transport {

inline constexpr std::size_t kLinkPreambleLen = 40;
inline constexpr std::size_t kRelayPreambleLen = 38;
inline constexpr std::uint8_t kPreambleVersion = 1;

// The 32-byte session token of an HTTPS link (also the relay pairing token).
using SessionToken = std::array<std::uint8_t, 32>;
using LinkPreambleBytes = std::array<std::uint8_t, kLinkPreambleLen>;
using RelayPreambleBytes = std::array<std::uint8_t, kRelayPreambleLen>;

inline constexpr std::uint8_t kPreambleKindBi = 0;   // control or data connection
inline constexpr std::uint8_t kPreambleKindUni = 1;  // one unidirectional stream

struct LinkPreamble {
  std::uint8_t kind = kPreambleKindBi;
  std::uint16_t slot = 0;
  SessionToken token{};

  LinkPreambleBytes encode() const;
  static LinkPreamble control(const SessionToken& token) { return {kPreambleKindBi, 0, token}; }
  static LinkPreamble data(std::uint16_t slot, const SessionToken& token) {
    return {kPreambleKindBi, slot, token};
  }
  static LinkPreamble uni(std::uint16_t slot, const SessionToken& token) {
    return {kPreambleKindUni, slot, token};
  }
};

// What the listener makes of a preamble that passed its checks.
enum class LinkConnKind : std::uint8_t {
  Control,  // kind 0, slot 0
  Data,     // kind 0, slot != 0
  Uni,      // any kind != 0, whatever the slot
};
struct LinkPreambleInfo {
  LinkConnKind conn = LinkConnKind::Control;
  std::uint8_t kind = 0;
  std::uint16_t slot = 0;
};

// The listener's checks, in order: magic ("bad preamble magic"), version ("unsupported preamble
// version"), token ("preamble token mismatch", compared in constant time), then the kind.
std::expected<LinkPreambleInfo, std::string> check_link_preamble(
    std::span<const std::uint8_t, kLinkPreambleLen> bytes, const SessionToken& expected);

// Data-connection slot counter of a dialing link: 1, 2, 3, ... wrapping as u16 and skipping 0.
std::uint16_t next_data_slot(std::uint16_t& counter);
// Unidirectional slot counter: 0, 1, 2, ... wrapping as u16 (0 allowed).
std::uint16_t next_uni_slot(std::uint16_t& counter);

enum class RelayRole : std::uint8_t { Dialer = 0, Listener = 1 };

struct RelayPreamble {
  RelayRole role = RelayRole::Dialer;
  SessionToken token{};

  RelayPreambleBytes encode() const;
  // The relay's acceptance: magic "NLVR", version 1, role 0 or 1; otherwise no value.
  static std::optional<RelayPreamble> parse(std::span<const std::uint8_t, kRelayPreambleLen> bytes);
};

// Writes the 40 bytes and then flushes the stream (write zero rule applies).
template <ByteWriter W>
asio::awaitable<IoResult<void>> write_link_preamble(W& w, const LinkPreamble& p) {
  const auto bytes = p.encode();
  if (auto ok = co_await write_all(w, std::span<const std::uint8_t>(bytes)); !ok) co_return ok;
  co_return co_await flush(w);
}

// Writes the 38 bytes to the plain TCP stream, before TLS starts on it.
template <ByteWriter W>
asio::awaitable<IoResult<void>> write_relay_preamble(W& w, const RelayPreamble& p) {
  const auto bytes = p.encode();
  co_return co_await write_all(w, std::span<const std::uint8_t>(bytes));
}

// Reads exactly N bytes (a preamble).
template <std::size_t N, ByteReader R>
asio::awaitable<IoResult<std::array<std::uint8_t, N>>> read_preamble_bytes(R& r) {
  std::array<std::uint8_t, N> bytes{};
  if (auto ok = co_await read_exact(r, std::span<std::uint8_t>(bytes)); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return bytes;
}

// Reads exactly 40 bytes. A failure here (for instance "early eof") means the connection closed
// before its preamble; the bytes are then judged with check_link_preamble.
template <ByteReader R>
asio::awaitable<IoResult<LinkPreambleBytes>> read_link_preamble(R& r) {
  return read_preamble_bytes<kLinkPreambleLen>(r);
}

template <ByteReader R>
asio::awaitable<IoResult<RelayPreambleBytes>> read_relay_preamble(R& r) {
  return read_preamble_bytes<kRelayPreambleLen>(r);
}

}  // namespace nilvo::transport
