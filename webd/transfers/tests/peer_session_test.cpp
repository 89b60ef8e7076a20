// The fan-out host's pass over its receivers: completed fraction, rates between passes, and
// the notices taken from each receiver's record; a receiver whose session ends.
#include "webd/transfers/peer_session.hpp"

#include <gtest/gtest.h>

namespace nilvo::webd {
namespace {

using namespace std::chrono_literals;

ReceiverEntry receiver(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::time_point at) {
  ReceiverEntry r;
  r.tag = "ROOM";
  r.sas = "12345678";
  r.last_at = at;
  r.progress = agent::make_transfer_progress();
  r.progress->done_bytes = done;
  r.progress->total_bytes = total;
  return r;
}

TEST(ReceiverPass, FractionRateAndNotices) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ReceiverEntry> list;
  list.push_back(receiver(500, 1000, t0));
  list.push_back(receiver(0, 0, t0));       // nothing selected yet
  list.push_back(receiver(3000, 1000, t0)); // more than the total
  agent::progress_add_names(*list[0].progress, {"a"});
  agent::progress_add_names(*list[2].progress, {"b", "c"});

  auto pass = receiver_pass(list, t0 + 1s);
  ASSERT_EQ(pass.items.size(), 3u);
  EXPECT_EQ(pass.notices, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_DOUBLE_EQ(pass.items[0].frac, 0.5);
  EXPECT_DOUBLE_EQ(pass.items[0].bytes_per_sec, 500.0);
  EXPECT_DOUBLE_EQ(pass.items[1].frac, 0.0);
  EXPECT_DOUBLE_EQ(pass.items[2].frac, 1.0);
  EXPECT_EQ(pass.items[0].tag, "ROOM");

  // The same instant again: rates kept, notices taken once.
  pass = receiver_pass(list, t0 + 1s);
  EXPECT_DOUBLE_EQ(pass.items[0].bytes_per_sec, 500.0);
  EXPECT_TRUE(pass.notices.empty());

  // Counters that fell give 0; a receiver whose selection completed (totals cleared) shows 1.
  list[0].progress->done_bytes = 100;
  list[1].progress->completed_transfers = 1;
  pass = receiver_pass(list, t0 + 2s);
  EXPECT_DOUBLE_EQ(pass.items[0].bytes_per_sec, 0.0);
  EXPECT_DOUBLE_EQ(pass.items[1].frac, 1.0);
}

// A failed session's receiver leaves the list with a notice; a completed one, or one the list
// never held, changes nothing.
TEST(ReceiverPass, EndedReceivers) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ReceiverEntry> list;
  for (const char* room : {"ROOM#aa", "ROOM#bb", "ROOM#cc"}) {
    list.push_back(receiver(0, 1000, t0));
    list.back().room = room;
    list.back().sas = std::string("sas-") + (room + 5);
  }
  struct Case {
    agent::FanoutEnd end;
    std::optional<std::string> notice;
    std::size_t left;
  } cases[] = {
      {{"ROOM#bb", ""}, std::nullopt, 3},
      {{"ROOM#zz", "link closed"}, std::nullopt, 3},
      {{"ROOM#bb", "link closed"}, "receiver sas-bb ended: link closed", 2},
      {{"ROOM#bb", "link closed"}, std::nullopt, 2},
      {{"ROOM#aa", "peer reset"}, "receiver sas-aa ended: peer reset", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receiver_ended(list, c.end), c.notice) << c.end.room_code << " " << c.end.error;
    EXPECT_EQ(list.size(), c.left);
  }
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].room, "ROOM#cc");
}

}  // namespace
}  // namespace nilvo::webd
