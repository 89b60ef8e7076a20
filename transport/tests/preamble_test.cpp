/*
 * Pins the exact bytes of the two connection preambles and the order in which a receiver rejects
 * bad ones. Both begin with a magic, a version and a type byte and end in a 32-byte token; the
 * link preamble also carries a two-byte slot, which makes it 40 bytes against the relay's 38. Bad
 * inputs come from encoding a good preamble and changing a byte or the token. The last test sends
 * the link preamble through a connected pair of local sockets, whole and then cut short.
 */
#include "transport/preamble.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <vector>

#include "transport/tests/tls_test_support.hpp"

namespace nilvo::transport {
namespace {

using testing::run_coro;
using Bytes = std::vector<std::uint8_t>;

// Bytes count up from the seed, so tokens of different seeds differ at every position and a
// shifted token cannot pass for the right one.
SessionToken token_of(std::uint8_t seed) {
  SessionToken t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

TEST(LinkPreamble, Layout) {
  const auto tok = token_of(0x10);
  const auto control = LinkPreamble::control(tok).encode();
  const Bytes head(control.begin(), control.begin() + 8);
  EXPECT_EQ(head, (Bytes{'N', 'L', 'V', 'O', 1, 0, 0, 0}));
  EXPECT_TRUE(std::equal(tok.begin(), tok.end(), control.begin() + 8));

  // 258 is 0x0102, so the slot goes out high byte first. The kind byte at index 5 is 0 here just
  // as for control: slot 0 is what marks the control connection.
  const auto data = LinkPreamble::data(258, tok).encode();
  EXPECT_EQ(data[5], 0);
  EXPECT_EQ(data[6], 0x01);
  EXPECT_EQ(data[7], 0x02);
  const auto uni = LinkPreamble::uni(0, tok).encode();
  EXPECT_EQ(uni[5], 1);
}

TEST(LinkPreamble, ListenerChecksInOrder) {
  const auto tok = token_of(1);
  const auto other = token_of(2);
  // Takes the array by value, so each row alters its own copy.
  auto with = [](LinkPreambleBytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  struct Case {
    LinkPreambleBytes bytes;
    const char* error;               // nullptr: accepted
    LinkConnKind conn = LinkConnKind::Control;
  };
  // Kind bytes 2 and 255 read as uni, as 1 does. 'R' at index 3 spells the relay's magic, and that
  // row's token is wrong too, which shows the magic is judged first. Index 39 is the token's last
  // byte, 32 for seed 1, so a difference there alone must be caught.
  const std::vector<Case> cases = {
      {LinkPreamble::control(tok).encode(), nullptr, LinkConnKind::Control},
      {LinkPreamble::data(7, tok).encode(), nullptr, LinkConnKind::Data},
      {LinkPreamble::uni(0, tok).encode(), nullptr, LinkConnKind::Uni},
      {with(LinkPreamble::control(tok).encode(), 5, 2), nullptr, LinkConnKind::Uni},
      {with(LinkPreamble::control(tok).encode(), 5, 255), nullptr, LinkConnKind::Uni},
      {with(LinkPreamble::control(tok).encode(), 0, 'X'), "bad preamble magic"},
      {with(LinkPreamble::control(other).encode(), 3, 'R'), "bad preamble magic"},
      // version is checked before the token
      {with(LinkPreamble::control(other).encode(), 4, 2), "unsupported preamble version"},
      {LinkPreamble::data(1, other).encode(), "preamble token mismatch"},
      {with(LinkPreamble::control(tok).encode(), 39, 0), "preamble token mismatch"},
  };
  for (const auto& c : cases) {
    auto r = check_link_preamble(c.bytes, tok);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->conn, c.conn);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The data counter is raised before it is handed out, which leaves 0 to the control connection.
// The uni counter hands out its value first and may use 0, because the kind byte already sets uni
// apart.
TEST(LinkPreamble, SlotCounters) {
  std::uint16_t data = 0;
  EXPECT_EQ(next_data_slot(data), 1);
  EXPECT_EQ(next_data_slot(data), 2);
  data = 0xFFFF;
  EXPECT_EQ(next_data_slot(data), 1);  // 0 is skipped after the wrap
  std::uint16_t uni = 0;
  EXPECT_EQ(next_uni_slot(uni), 0);
  EXPECT_EQ(next_uni_slot(uni), 1);
  uni = 0xFFFF;
  EXPECT_EQ(next_uni_slot(uni), 0xFFFF);
  EXPECT_EQ(next_uni_slot(uni), 0);
}

TEST(RelayPreamble, LayoutAndRelayAcceptance) {
  const auto tok = token_of(0x40);
  const auto bytes = RelayPreamble{RelayRole::Listener, tok}.encode();
  ASSERT_EQ(bytes.size(), 38u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{'N', 'L', 'V', 'R', 1, 1}));
  EXPECT_TRUE(std::equal(tok.begin(), tok.end(), bytes.begin() + 6));

  auto parsed = RelayPreamble::parse(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->role, RelayRole::Listener);
  EXPECT_EQ(parsed->token, tok);
  auto bad_role = bytes;
  // Role 2 is refused, whereas the link preamble reads an unlisted kind as uni.
  bad_role[5] = 2;
  EXPECT_FALSE(RelayPreamble::parse(bad_role).has_value());
  auto bad_version = bytes;
  bad_version[4] = 2;
  EXPECT_FALSE(RelayPreamble::parse(bad_version).has_value());
  auto bad_magic = bytes;
  // 'O' spells the link preamble's magic, so the relay parser must not take one for the other.
  bad_magic[3] = 'O';
  EXPECT_FALSE(RelayPreamble::parse(bad_magic).has_value());
}

TEST(LinkPreamble, StreamRoundTripAndShortPreambleIsEarlyEof) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  const auto tok = token_of(9);
  auto got = run_coro(io, [&]() -> asio::awaitable<IoResult<LinkPreambleBytes>> {
    // The 40 bytes fit in the socket's buffer, so the write ends before anyone reads.
    if (auto ok = co_await write_link_preamble(a, LinkPreamble::data(3, tok)); !ok)
      co_return std::unexpected(ok.error());
    co_return co_await read_link_preamble(b);
  }());
  ASSERT_TRUE(got.has_value());
  auto info = check_link_preamble(*got, tok);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->conn, LinkConnKind::Data);
  EXPECT_EQ(info->slot, 3);

  // 39 bytes and then the end: closed before its preamble, not a bad preamble.
  auto short_read = run_coro(io, [&]() -> asio::awaitable<IoResult<LinkPreambleBytes>> {
    const auto bytes = LinkPreamble::control(tok).encode();
    if (auto ok = co_await write_all(a, std::span<const std::uint8_t>(bytes.data(), 39)); !ok)
      co_return std::unexpected(ok.error());
    // Without this close the read would go on waiting for the fortieth byte.
    a.close();
    co_return co_await read_link_preamble(b);
  }());
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().text, "early eof");
}

}  // namespace
}  // namespace nilvo::transport
