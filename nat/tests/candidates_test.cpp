// Local candidates going out and the intake of the peer's candidates into a real agent.

#include "nat/candidates.hpp"
#include "nat/ice_agent.hpp"
#include "nat/tests/support/nat_fixture.hpp"

namespace nilvo::nat::testing {
namespace {

// GoogleTest builds a fresh fixture for each test, so no runtime state carries over from one to
// the next.
class CandidateIntakeTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
};

TEST_F(CandidateIntakeTest, CapsAddedCandidatesFiltersUndialableAndDropsUnparsable) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    IceAgentConfig cfg;
    cfg.local_addresses = {asio::ip::make_address("127.0.0.1")};  // never gathered: no checks go out
    auto agent = co_await IceAgent::create(cfg);
    // The ASSERT_ macros of GoogleTest expand to a plain return, which a coroutine body may not
    // contain.
    CO_ASSERT(agent);
    auto [tx, rx] = runtime::unbounded_channel<std::string>();
    for (int i = 0; i < 100; ++i)
      (void)tx.try_send("candidate:" + std::to_string(i) + " 1 UDP 2130706431 169.254.10." +
                        std::to_string(i % 200 + 1) + " 4000 typ host");
    (void)tx.try_send("candidate:1 1 UDP 2130706431 fe80::1 4000 typ host");
    (void)tx.try_send("candidate:1 1 UDP 2130706431 10.0.0.1 4000 typ");  // seven fields
    (void)tx.try_send("garbage");
    // These 70 come after the 101 filtered ones and 64 still get in, so filtered candidates use up
    // none of the cap; the last six are dropped without raising any count.
    for (int i = 0; i < 70; ++i)
      (void)tx.try_send("candidate:" + std::to_string(i) + " 1 UDP 1686052607 10.9.0." + std::to_string(i + 1) +
                        " 5000 typ srflx raddr 192.168.0.1 rport 5000");
    // Dropping the sender ends the stream, so the awaited task can drain the queue and return, and
    // the counts are final when read.
    tx.reset();
    auto tally = std::make_shared<CandidateTally>();
    co_await remote_candidate_task(std::move(rx), tally, *agent);
    // 100 + 1 link-local; the two unparsable lines are not counted here.
    EXPECT_EQ(tally->filtered.load(), 101u);
    EXPECT_EQ(tally->srflx.load(), 64u);
    EXPECT_EQ(tally_text(*tally), "host=0 srflx=64 relay=0 prflx=0 filtered=101");
  }());
}

TEST_F(CandidateIntakeTest, LocalCandidatesAreCountedAndSentEndOfGatheringIsNot) {
  auto f = make_fake_signal();
  CandidateTally tally;
  auto sender = f.client->make_sender();
  send_local_candidate(sender, tally, std::string("candidate:1 1 UDP 2130706431 10.0.0.1 4000 typ host"));
  send_local_candidate(sender, tally, std::string("candidate:2 1 UDP 1 203.0.113.1 4000 typ relay raddr 1.1.1.1 rport 1"));
  send_local_candidate(sender, tally, std::nullopt);
  // The filtered part, present in the text of the test above, is left out when nothing was
  // filtered.
  EXPECT_EQ(tally_text(tally), "host=1 srflx=0 relay=1 prflx=0");
  auto m = f.sent.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data,
            R"({"type":"candidate","code":"ROOM","role":"sender","payload":{"candidate":"candidate:1 1 UDP 2130706431 10.0.0.1 4000 typ host"}})");
  // Three calls give two messages: the nullopt one sends nothing.
  EXPECT_TRUE(f.sent.try_recv());
  EXPECT_FALSE(f.sent.try_recv());
  f.sent.close();  // a closed connection loses the candidate silently
  send_local_candidate(sender, tally, std::string("candidate:3 1 UDP 1 10.0.0.3 1 typ srflx"));
  // The count goes up even though the message could not be delivered.
  EXPECT_EQ(tally.srflx.load(), 1u);
}

}  // namespace
}  // namespace nilvo::nat::testing
