// The tag peers of running tag-room transfers: one context per room, taken out only by the
// handle of the transfer that entered it, and a transfer task that holds its context drops it
// however the task ends.
#include "tag/peer_table.hpp"

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace nilvo::tag {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> done_at_once() { co_return; }
boost::asio::awaitable<void> an_hour_long() { co_await runtime::sleep_for(1h); }

// One room's context stays while other tag-room transfers come and go, a join that starts
// meanwhile included; only its own transfer's handle takes it out.
TEST(TagPeerTable, KeptPerRoom) {
  auto table = std::make_shared<TagPeerTable>();
  auto a = TagPeerTable::add(table, PendingTagPeer{"t#room-a", "alice", std::nullopt, false});
  {
    auto b = TagPeerTable::add(table, PendingTagPeer{"t#room-b", "bob", std::nullopt, false});
    EXPECT_TRUE(table->mark_pin_confirmed("t#room-b"));
    EXPECT_EQ(table->size(), 2u);
  }
  // A second transfer of the same room replaces the context; the first one's end keeps it.
  auto again = std::optional<TagPeerTable::Registration>(
      TagPeerTable::add(table, PendingTagPeer{"t#room-c", "carol", std::nullopt, false}));
  auto replacement = TagPeerTable::add(table, PendingTagPeer{"t#room-c", "carol", "again", false});
  again.reset();
  ASSERT_TRUE(table->find("t#room-c"));
  EXPECT_EQ(table->find("t#room-c")->detail, "again");

  ASSERT_TRUE(table->find("t#room-a"));
  EXPECT_EQ(table->find("t#room-a")->peer_tag, "alice");
  EXPECT_FALSE(table->find("t#room-a")->pin_confirmed);
  EXPECT_FALSE(table->find("t#room-b"));
  EXPECT_FALSE(table->mark_pin_confirmed("t#room-b"));
  auto moved = std::move(a);
  EXPECT_TRUE(table->find("t#room-a"));
  moved = {};
  EXPECT_FALSE(table->find("t#room-a"));
}

// A transfer task that holds its context drops it when it ends and when it is aborted.
TEST(TagPeerTable, HeldWhileTheTransferTaskRuns) {
  runtime::Runtime rt;
  auto table = std::make_shared<TagPeerTable>();
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto ended =
        runtime::spawn(ex, holding_tag_peer(TagPeerTable::set_pending_tag_peer(table, "t#a", "alice", "o1"), done_at_once()));
    auto aborted = runtime::spawn(
        ex, holding_tag_peer(TagPeerTable::set_pending_tag_peer(table, "t#b", "bob", std::nullopt), an_hour_long()));
    co_await ended.join();
    EXPECT_FALSE(table->find("t#a"));
    const auto b = table->find("t#b");
    EXPECT_TRUE(b && b->peer_tag == "bob" && !b->detail && !b->pin_confirmed);
    aborted.abort();
    co_await aborted.join();
    EXPECT_EQ(table->size(), 0u);
  }());
}

}  // namespace
}  // namespace nilvo::tag
