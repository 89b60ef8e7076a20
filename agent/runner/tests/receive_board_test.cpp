// The receiving road's board: each offered file's state through requests, the file being
// received, pauses, saved files and lost links, in the receiving session's own queue order; a new
// catalog keeping the states of the files it still offers; the totals of what was asked for.
#include "agent/runner/receive_board.hpp"

#include <gtest/gtest.h>

namespace nilvo::agent {
namespace {

using S = BoardState;
using Indices = std::vector<std::uint64_t>;

std::vector<SessionFileEntry> offer(std::initializer_list<std::pair<const char*, std::int64_t>> files) {
  std::vector<SessionFileEntry> out;
  for (const auto& [name, size] : files) out.push_back({name, "", out.size(), size});
  return out;
}

std::vector<S> states(const ReceiveBoard& b) {
  std::vector<S> out;
  for (const auto& f : b.files()) out.push_back(f.state);
  return out;
}

TEST(ReceiveBoard, StatesThroughATransfer) {
  ReceiveBoard b;
  auto files = offer({{"a", 100}, {"b", 200}, {"c", 300}, {"d", 400}});
  files[3].pending = true;  // still hashed by the sender
  b.catalog(files);
  EXPECT_EQ(states(b), (std::vector<S>{S::idle, S::idle, S::idle, S::idle}));

  // Each request's new indices ascending, behind the queue; hashing, unknown and repeated ones
  // left out.
  EXPECT_EQ(b.request({2, 0, 2, 3, 9}), (Indices{0, 2}));
  EXPECT_EQ(b.request({1, 0}), (Indices{1}));
  EXPECT_EQ(b.queue(), (Indices{0, 2, 1}));
  EXPECT_EQ(states(b), (std::vector<S>{S::queued, S::queued, S::queued, S::idle}));

  EXPECT_EQ(b.receiving(1), (Indices{0}));
  EXPECT_EQ(b.receiving(1), (Indices{})) << "told once";
  EXPECT_EQ(b.receiving(0), (Indices{}));
  EXPECT_EQ(b.ready(0, 100, 50.0), (Indices{0}));
  EXPECT_EQ(b.files()[0].saved_bytes, 100u);
  EXPECT_DOUBLE_EQ(b.files()[0].saved_bps, 50.0);
  EXPECT_EQ(b.request({0}), (Indices{})) << "a saved file is not asked for again";

  // A pause ends the file being received; the session goes on with the next queued one.
  EXPECT_EQ(b.receiving(3), (Indices{2}));
  EXPECT_EQ(b.pause(3), (Indices{2}));
  EXPECT_EQ(b.queue(), (Indices{1}));
  // Between two files a pause stops the head of the queue.
  EXPECT_EQ(b.pause(0), (Indices{1}));
  EXPECT_EQ(b.pause(0), (Indices{})) << "nothing left to pause";
  EXPECT_EQ(states(b), (std::vector<S>{S::done, S::paused, S::paused, S::idle}));
  // Once its pause is over a paused file keeps what is on its disk; a file not paused keeps nothing.
  EXPECT_EQ(b.kept(2, 1234), (Indices{2}));
  EXPECT_EQ(b.files()[2].kept_bytes, 1234u);
  EXPECT_EQ(b.kept(0, 5), (Indices{}));
  EXPECT_EQ(b.kept(3, 5), (Indices{}));
  // A paused file is resumed by asking for it again (what it kept is no longer its state).
  EXPECT_EQ(b.request({2, 1}), (Indices{1, 2}));
  EXPECT_EQ(b.files()[2].kept_bytes, 0u);
  EXPECT_EQ(b.kept(2, 99), (Indices{})) << "asked for again before its pause was over";

  // A lost link: the file being received goes back to the head of the queue for the next session.
  EXPECT_EQ(b.receiving(3), (Indices{2}));
  EXPECT_EQ(b.link_lost(), (Indices{2}));
  EXPECT_EQ(b.queue(), (Indices{2, 1}));
  EXPECT_EQ(states(b)[2], S::queued);
}

// A whole pause (a folder paused as a whole): the file being received and every queued one are
// paused, nothing is left to ask for, and a later request takes them up again.
TEST(ReceiveBoard, AWholePausePausesEveryFileAskedFor) {
  ReceiveBoard b;
  b.catalog(offer({{"a", 100}, {"b", 200}, {"c", 300}, {"d", 400}}));
  b.request({0, 1, 2});
  b.receiving(1);
  EXPECT_EQ(b.ready(0, 100, 1.0), (Indices{0}));
  EXPECT_EQ(b.receiving(2), (Indices{1}));
  EXPECT_EQ(b.pause_all(), (Indices{1, 2}));
  EXPECT_TRUE(b.queue().empty());
  EXPECT_EQ(states(b), (std::vector<S>{S::done, S::paused, S::paused, S::idle}));
  EXPECT_EQ(b.pause_all(), (Indices{})) << "nothing left to pause";
  EXPECT_EQ(b.request({1, 2}), (Indices{1, 2}));
  EXPECT_EQ(b.queue(), (Indices{1, 2}));
}

TEST(ReceiveBoard, NewCatalogKeepsWhatItStillOffers) {
  ReceiveBoard b;
  b.catalog(offer({{"a", 100}, {"b", 200}, {"c", 300}}));
  b.request({0, 1, 2});
  b.ready(0, 100, 9.0);
  // The sender's list changed: b is another file now, c is gone, a new one came.
  b.catalog(offer({{"a", 100}, {"b", 999}}));
  ASSERT_EQ(b.files().size(), 2u);
  EXPECT_EQ(states(b), (std::vector<S>{S::done, S::idle}));
  EXPECT_DOUBLE_EQ(b.files()[0].saved_bps, 9.0);
  EXPECT_EQ(b.queue(), (Indices{})) << "what is not offered any more is not asked for";
  EXPECT_EQ(b.files({1, 7}).size(), 1u);
  // Whole once every file it offers now is saved; a file added to the list makes it not whole.
  EXPECT_FALSE(b.whole());
  b.request({1});
  b.ready(1, 999, 9.0);
  EXPECT_TRUE(b.whole());
  b.catalog(offer({{"a", 100}, {"b", 999}, {"new", 1}}));
  EXPECT_FALSE(b.whole());
  EXPECT_FALSE(ReceiveBoard{}.whole()) << "no catalog yet";
}

TEST(ReceiveBoard, AFileTakenOffTheOfferMovesTheOthersWithTheirStates) {
  ReceiveBoard b;
  b.catalog(offer({{"big", 1000}, {"note", 3}, {"c", 30}}));
  b.request({0, 2});
  b.receiving(1);
  // The file being received is taken off: the others keep their own states in their new places.
  b.catalog(offer({{"note", 3}, {"c", 30}}));
  EXPECT_EQ(states(b), (std::vector<S>{S::idle, S::queued}));
  EXPECT_EQ(b.queue(), (Indices{1}));
  EXPECT_EQ(b.files()[0].name, "note");
  // Taken off in front of a queued file: the queue names the same file at its new index.
  b.catalog(offer({{"x", 1}, {"note", 3}, {"c", 30}}));
  b.catalog(offer({{"note", 3}, {"c", 30}}));
  EXPECT_EQ(b.queue(), (Indices{1}));
}

TEST(ReceiveBoard, TotalsOfWhatWasAskedFor) {
  ReceiveBoard b;
  EXPECT_EQ(b.totals(0), (BoardTotals{}));
  b.catalog(offer({{"a", 100}, {"b", 200}, {"c", 300}, {"d", -1}}));
  b.request({0, 1});
  b.ready(0, 100, 1.0);
  b.receiving(2);
  EXPECT_EQ(b.totals(50), (BoardTotals{2, 1, 300, 150, true}));
  EXPECT_EQ(b.totals(9999), (BoardTotals{2, 1, 300, 300, true})) << "a file holds no more than its size";
  b.pause(2);
  EXPECT_EQ(b.totals(0), (BoardTotals{2, 1, 300, 100, false}));
  EXPECT_EQ(board_state_name(S::receiving), "receiving");
  EXPECT_EQ(board_state_name(S::paused), "paused");
}

}  // namespace
}  // namespace nilvo::agent
