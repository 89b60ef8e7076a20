// The hub's relay of binary and relay-data messages between the two members of a room: order
// and bytes kept through bursts (the writer's batches), the peer's kept route going stale when
// a member leaves or comes, and the payload buffers used again within their bounds.
#include "signal-server/rendezvous/frame_pool.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nilvo::signal_server {
namespace {

using namespace std::chrono_literals;
using testing::join_text;
using testing::TestHub;
using testing::WsClient;

std::string peer_joined(const std::string& code) { return testing::peer_joined_text(code); }
std::string bye(const std::string& code) { return R"({"type":"bye","code":")" + code + "\"}"; }

struct Pair : testing::JoinedPair {
  Pair(std::uint16_t port, const std::string& code) : JoinedPair(port, code) { EXPECT_TRUE(joined) << code; }
};

// True once `hub` holds `n` sessions (waits up to `limit`).
bool sessions_become(TestHub& hub, std::uint64_t n, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (hub.state().conn_count.load() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A burst larger than one write batch, written without waiting: sizes around every frame-length
// boundary and the hub's message limit, relay-data texts in between (runs of both kinds), each
// message arriving whole, of its kind and in order, both ways.
TEST(HubRelay, BurstsArriveWholeAndInOrderBothWays) {
  TestHub hub;
  Pair p(hub.port(), "burst");
  const std::size_t sizes[] = {1, 125, 126, 4095, 4096, 4097, 16384, 65535, 65536, 0};
  std::vector<testing::ClientMessage> sent;
  for (int i = 0; i < 120; ++i) {
    if (i % 9 == 4) {
      const std::string text = R"({"type":"relayData","code":"burst","payload":{"data":")" + std::to_string(i) + "\"}}";
      sent.push_back({false, text});
    } else {
      std::string bytes(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
      if (!bytes.empty()) bytes.front() = static_cast<char>(i);  // tells messages of one size apart
      sent.push_back({true, std::move(bytes)});
    }
  }
  for (WsClient* from : {&p.sender, &p.receiver}) {
    WsClient& to = from == &p.sender ? p.receiver : p.sender;
    for (const auto& m : sent) m.binary ? from->send_binary(m.data) : from->send(m.data);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto got = to.next();
      ASSERT_TRUE(got) << "message " << i;
      EXPECT_EQ(got->binary, sent[i].binary) << i;
      EXPECT_TRUE(got->data == sent[i].data) << i << ": " << got->data.size() << " bytes, sent " << sent[i].data.size();
    }
    EXPECT_FALSE(to.next(100ms)) << "nothing more";
  }
}

// True once the hub has answered a ping from `c`: it has handled every message `c` sent before
// (a session reads, and relays, its messages in order).
bool hub_caught_up(WsClient& c) {
  c.ping();
  for (int i = 0; i < 60 && !c.got_pong(); ++i) {
    if (auto m = c.next(50ms)) ADD_FAILURE() << "unexpected message of " << m->data.size() << " bytes";
  }
  return c.got_pong();
}

// The receiver goes in the middle of a transfer: the sender's kept route must neither hold the
// leaving session open (its end waits for its writer, which a kept strong handle would hold for
// the whole 2 s grace) nor reach the next receiver's session with what came before its join.
// Frames sent while the room has no receiver are dropped, as before; the next receiver gets what
// follows its join, and its own frames reach the sender.
TEST(HubRelay, APeerLeavingMidTransferLeavesTheRouteAndItsSuccessorIsServed) {
  TestHub hub;
  Pair p(hub.port(), "leave");
  for (int i = 0; i < 40; ++i) p.sender.send_binary(std::string(16384, static_cast<char>(i)));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(p.receiver.next()) << i;
  p.receiver.close();  // its writer idle, the sender's route to it kept
  EXPECT_EQ(p.sender.next_text(), bye("leave"));
  EXPECT_TRUE(sessions_become(hub, 1, 1000ms)) << "the leaving session ended within a second";

  for (int i = 0; i < 10; ++i) p.sender.send_binary(std::string(16384, 'n'));  // no receiver: dropped
  ASSERT_TRUE(hub_caught_up(p.sender));
  WsClient next(hub.port());
  next.send(join_text("leave", "receiver"));
  EXPECT_EQ(next.next_text(), peer_joined("leave"));
  EXPECT_EQ(p.sender.next_text(), peer_joined("leave"));
  p.sender.send_binary("found");
  auto first = next.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->binary);
  EXPECT_EQ(first->data, "found");
  next.send_binary("back");
  auto back = p.sender.next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "back");

  // The sender leaves in turn: the receiver's route goes stale with it.
  p.sender.close();
  EXPECT_EQ(next.next_text(), bye("leave"));
  EXPECT_TRUE(sessions_become(hub, 1, 1000ms));
  next.send_binary("to nobody");
  EXPECT_FALSE(next.next(200ms));
}

// What the pool keeps: a buffer given back is taken again (empty, with its capacity); at most
// kFramePoolBuffers buffers and kFramePoolBytes of capacity are kept, the rest freed.
TEST(FramePool, KeepsBuffersWithinItsBounds) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t given;
    std::size_t kept;
  };
  const Case cases[] = {
      {"relayed 16 KiB messages", 16384, 40, std::min(kFramePoolBuffers, kFramePoolBytes / 16384)},
      {"largest messages", 65536 + 1536, 40, kFramePoolBytes / (65536 + 1536)},
      {"small texts", 100, 40, kFramePoolBuffers},
      {"larger than the pool", kFramePoolBytes + 1, 3, 0},
  };
  for (const auto& c : cases) {
    FramePool pool;
    for (std::size_t i = 0; i < c.given; ++i) {
      std::string b;
      b.reserve(c.capacity);
      b.assign(10, 'x');
      pool.give(std::move(b));
    }
    EXPECT_EQ(pool.kept(), c.kept) << c.name;
    EXPECT_LE(pool.kept_bytes(), kFramePoolBytes) << c.name;
    if (c.kept == 0) continue;
    auto again = pool.take();
    EXPECT_TRUE(again.empty()) << c.name;
    EXPECT_GE(again.capacity(), c.capacity) << c.name;
    EXPECT_EQ(pool.kept(), c.kept - 1) << c.name;
  }
  FramePool empty;
  EXPECT_TRUE(empty.take().empty());
}

}  // namespace
}  // namespace nilvo::signal_server
