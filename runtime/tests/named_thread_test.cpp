#include "runtime/named_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <latch>
#include <string>

namespace nilvo::runtime {
namespace {

std::string current_name() {
  char buf[16] = {};
  (void)::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

// The thread carries its name (cut to what the kernel keeps) and the stack asked for.
TEST(NamedThread, RunsNamedWithTheStackAskedFor) {
  std::string name;
  std::size_t stack = 0;
  {
    NamedThread t("nilvo-a-long-thread-name", [&] {
      name = current_name();
      pthread_attr_t attr;
      if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        (void)::pthread_attr_getstacksize(&attr, &stack);
        ::pthread_attr_destroy(&attr);
      }
    }, NamedThread::Options{4u << 20});
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_EQ(name, "nilvo-a-long-th");
  EXPECT_GE(stack, 4u << 20);
}

// Destruction, assignment over and a moved-from object: each thread is joined exactly once,
// before the owner goes on.
TEST(NamedThread, OwnerJoinsOnDestructionAndAssignment) {
  std::atomic<int> ended{0};
  std::latch go(1);
  auto slow = [&] {
    go.wait();
    ++ended;
  };
  NamedThread a = start_named_thread("nilvo-a", slow);
  NamedThread b(std::move(a));
  EXPECT_FALSE(a.joinable());
  EXPECT_TRUE(b.joinable());
  EXPECT_FALSE(b.is_current());
  go.count_down();
  b = NamedThread("nilvo-b", [&] { ++ended; });  // joins the first thread before taking the second
  EXPECT_GE(ended.load(), 1);
  b.join();
  EXPECT_FALSE(b.joinable());
  EXPECT_EQ(ended.load(), 2);
  bool current = false;
  {
    NamedThread* self = nullptr;
    std::latch ready(1);
    NamedThread c("nilvo-c", [&] {
      ready.wait();
      current = self->is_current();
    });
    self = &c;
    ready.count_down();
  }
  EXPECT_TRUE(current);
}

}  // namespace
}  // namespace nilvo::runtime
