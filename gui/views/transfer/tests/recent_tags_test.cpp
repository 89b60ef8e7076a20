// The contact picker's recent names: the pins' tags with the latest verification first, read
// from the pins file off the frame and again only after a minute.
#include "gui/views/transfer/recent_tags.hpp"

#include "gui/app/tests/support/app_fixture.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;

// Writes pins with chosen verification times and checks the order in which their names come back,
// first from a pin table in memory, then through recent_tags_step with a real file, a worker
// thread and a clock the test moves. The step is called again and again, as frames would do, and
// answers with the names it has so far.
tag::PinFile pins(std::initializer_list<std::pair<const char*, std::int64_t>> rows) {
  tag::PinFile f;
  for (const auto& [key, verified] : rows) f.pins[key] = tag::Pin{"pk", true, 1, verified};
  return f;
}

TEST(RecentTags, LatestVerifiedFirst) {
  // Sorted by time this is 30, 30, 20, 10; bob and dee tie and come out in name order.
  EXPECT_EQ(recent_tags_of(pins({{"ann", 10}, {"bob", 30}, {"cy", 20}, {"dee", 30}})),
            (std::vector<std::string>{"bob", "dee", "cy", "ann"}));
  EXPECT_TRUE(recent_tags_of(pins({})).empty());
}

TEST(RecentTags, ReadOffTheFrameAtMostOnceAMinute) {
  testing::HeadlessApp h;
  const auto file = h.config_root.path() / "pins.json";
  auto write = [&](const tag::PinFile& f) { ASSERT_TRUE(tag::save_pins(f).has_value()); };
  ::setenv("NILVO_TAG_PINS_PATH", file.c_str(), 1);
  write(pins({{"ann", 10}, {"bob", 30}}));
  auto rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.worker_threads = 1});
  rt->start();
  h.app->services.runtime = rt;
  EXPECT_TRUE(recent_tags_step(*h.app, h.clock.now()).empty()) << "the first frame does not wait for the disk";
  ASSERT_TRUE(testkit::eventually([&] { return !recent_tags_step(*h.app, h.clock.now()).empty(); }, 10s));
  EXPECT_EQ(recent_tags_step(*h.app, h.clock.now()), (std::vector<std::string>{"bob", "ann"}));
  write(pins({{"cy", 50}}));
  h.clock.advance(59s);
  // The test clock stands one second short of the minute. The real pause gives a read started too
  // early the time to finish and show up as cy.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recent_tags_step(*h.app, h.clock.now()), (std::vector<std::string>{"bob", "ann"})) << "not before a minute";
  h.clock.advance(1s);
  (void)recent_tags_step(*h.app, h.clock.now());
  ASSERT_TRUE(testkit::eventually(
      [&] { return recent_tags_step(*h.app, h.clock.now()) == std::vector<std::string>{"cy"}; }, 10s));
  // The app lets go of its task and of the runtime here, because rt, declared after h, goes out of
  // scope before it.
  h.app->transfer_views.recent_tags_task.reset();
  h.app->services.runtime.reset();
  ::unsetenv("NILVO_TAG_PINS_PATH");
}

}  // namespace
}  // namespace nilvo::gui
