#include "runtime/executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Counts the heap allocations of the thread that asks (the other threads' do not disturb it).
namespace {
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nilvo::runtime {
namespace {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;

// What every asynchronous operation does to its handler's executor: a copy that keeps the
// context busy, and one that never runs the handler in place.
std::size_t allocations_of_property_copies(const asio::any_io_executor& strand) {
  const std::size_t before = allocations;
  {
    asio::any_io_executor tracked = asio::prefer(strand, execution::outstanding_work.tracked);
    asio::any_io_executor never = asio::require(strand, execution::blocking.never);
    asio::any_io_executor copy = strand;
    (void)tracked;
    (void)never;
    (void)copy;
  }
  return allocations - before;
}

TEST(StrandOf, ItsCopiesWithAPropertyChangedDoNotAllocate) {
  asio::io_context io;
  const asio::any_io_executor handle = io.get_executor();
  const asio::any_io_executor ours = make_strand_of(handle);
  // A strand of the handle itself (boost::asio::make_strand) allocates for each such copy: the
  // count below is not zero for want of a working counter.
  const asio::any_io_executor of_handle = asio::make_strand(handle);
  EXPECT_EQ(allocations_of_property_copies(ours), 0u);
  EXPECT_GT(allocations_of_property_copies(of_handle), 0u);
  // Given a strand (a task spawning from its own executor), the new task runs on that very
  // strand: no strand of the strand's handle, whose every copy allocated, for each generation.
  const asio::any_io_executor child = make_strand_of(ours);
  const asio::any_io_executor grandchild = make_strand_of(child);
  EXPECT_TRUE(child == ours);
  EXPECT_TRUE(grandchild == ours);
  EXPECT_EQ(allocations_of_property_copies(grandchild), 0u);
  const asio::any_io_executor over_handle = make_strand_of(of_handle);
  EXPECT_TRUE(over_handle == of_handle);
}

// Handlers posted from several threads onto one strand run one at a time, on the strand (as
// running_in_strand says), for every kind of executor a strand is made of.
TEST(StrandOf, RunsItsHandlersOneAtATimeOverEveryKindOfExecutor) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 2000;
  struct Case {
    std::string name;
    bool io_context;  // over an io_context's executor (else a thread pool's)
    bool nested;      // a strand over a strand of it
  };
  const Case cases[] = {
      {"io_context", true, false},
      {"strand of io_context", true, true},
      {"thread pool", false, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::thread_pool pool(kThreads);
    const asio::any_io_executor base =
        c.io_context ? asio::any_io_executor(io.get_executor()) : asio::any_io_executor(pool.get_executor());
    const asio::any_io_executor strand = c.nested ? make_strand_of(make_strand_of(base)) : make_strand_of(base);
    EXPECT_FALSE(running_in_strand(strand)) << c.name;
    EXPECT_FALSE(running_in_strand(base)) << c.name;
    // Back to the executor underneath, whatever the nesting.
    if (c.io_context) {
      EXPECT_NE(unstranded(strand).target<asio::io_context::executor_type>(), nullptr) << c.name;
    }
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> off_strand{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kPosts; ++i) {
          asio::post(strand, [&] {
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            if (!running_in_strand(strand)) off_strand.fetch_add(1);
            inside.fetch_sub(1);
            ran.fetch_add(1);
          });
        }
      });
    }
    for (auto& p : posters) p.join();
    std::vector<std::thread> runners;
    if (c.io_context) {
      for (int t = 0; t < kThreads; ++t) runners.emplace_back([&] { io.run(); });
      for (auto& r : runners) r.join();
    } else {
      pool.wait();
    }
    EXPECT_EQ(ran.load(), kThreads * kPosts) << c.name;
    EXPECT_EQ(overlaps.load(), 0) << c.name;
    EXPECT_EQ(off_strand.load(), 0) << c.name;
  }
}

}  // namespace
}  // namespace nilvo::runtime
