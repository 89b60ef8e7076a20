#include "runtime/fifo.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace nilvo::runtime::detail {
namespace {

// Counts the live values, so a queue that keeps or loses an element it should not shows.
struct Counted {
  static inline int live = 0;
  explicit Counted(int v) : value(std::make_unique<int>(v)) { ++live; }
  Counted(Counted&& o) noexcept : value(std::move(o.value)) { ++live; }
  Counted& operator=(Counted&& o) noexcept {
    value = std::move(o.value);
    return *this;
  }
  ~Counted() { --live; }
  std::unique_ptr<int> value;
};

std::vector<int> contents(const Fifo<Counted>& q) {
  std::vector<int> out;
  for (const auto& c : q) out.push_back(*c.value);
  return out;
}

// Long random runs of every operation, checked after each step against std::deque: order,
// size, front, erase in the middle and at the front, moves of the whole queue. Runs with
// queues that stay short (the usual one or two waits) and ones that grow long (the front's
// storage is then moved down while elements remain).
TEST(Fifo, BehavesLikeADequeThroughLongRandomRuns) {
  for (const int push_weight : {1, 2, 4}) {
    std::mt19937 rng(static_cast<std::uint32_t>(push_weight));
    Fifo<Counted> q;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < 20'000; ++step) {
      const auto op = rng() % (push_weight + 4);
      if (op >= 4) {
        q.push_back(Counted(next));
        model.push_back(next++);
      } else if (op == 0 && !model.empty()) {
        EXPECT_EQ(*q.take_front().value, model.front());
        model.pop_front();
      } else if (op == 1 && !model.empty()) {
        const auto at = rng() % model.size();
        auto it = q.begin() + static_cast<std::ptrdiff_t>(at);
        auto after = q.erase(it);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        const auto left = static_cast<std::size_t>(q.end() - after);
        EXPECT_EQ(left, model.size() - at) << "erase returns the element after the erased one";
      } else if (op == 2 && step % 97 == 0) {
        Fifo<Counted> moved(std::move(q));
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(q.size(), 0u);
        q = std::move(moved);
        EXPECT_TRUE(moved.empty());
      } else if (op == 3 && !model.empty()) {
        q.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(q.size(), model.size()) << "step " << step;
      ASSERT_EQ(q.empty(), model.empty());
      if (!model.empty()) {
        ASSERT_EQ(*q.front().value, model.front());
      }
      if (step % 512 == 0) {
        ASSERT_EQ(contents(q), std::vector<int>(model.begin(), model.end()));
      }
    }
    ASSERT_EQ(contents(q), std::vector<int>(model.begin(), model.end()));
    while (!q.empty()) q.pop_front();
    EXPECT_EQ(Counted::live, 0) << "a drained queue holds nothing";
  }
  EXPECT_EQ(Counted::live, 0);
}

// A queue that fills and drains again and again (a primitive's waits) reuses its storage, and
// one that is destroyed or swapped away hands its elements on whole.
TEST(Fifo, DrainedQueueReusesItsStorageAndSwapKeepsOrder) {
  Fifo<Counted> q;
  q.push_back(Counted(1));
  const Counted* slot = &q.front();
  for (int round = 0; round < 100; ++round) {
    (void)q.take_front();
    ASSERT_TRUE(q.empty());
    q.push_back(Counted(round));
    ASSERT_EQ(&q.front(), slot) << "round " << round;
  }
  Fifo<Counted> other;
  for (int i = 0; i < 40; ++i) other.push_back(Counted(i));
  for (int i = 0; i < 30; ++i) other.pop_front();
  q.swap(other);
  EXPECT_EQ(contents(q), (std::vector<int>{30, 31, 32, 33, 34, 35, 36, 37, 38, 39}));
  EXPECT_EQ(contents(other), std::vector<int>{99});
  {
    Fifo<Counted> gone(std::move(q));
  }
  other.clear();
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace nilvo::runtime::detail
