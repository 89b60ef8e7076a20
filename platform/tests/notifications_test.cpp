#include "platform/notifications.hpp"

#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nilvo::platform {
namespace {

// A private session bus (dbus-daemon) for the test; DBUS_SESSION_BUS_ADDRESS points at it while
// the fixture lives.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto daemon = testkit::spawn_child({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    if (!daemon) NILVO_SKIP_UNLESS_CI() << daemon.error();
    daemon_ = std::move(*daemon);
    std::string address;
    const bool ready = testkit::eventually([&] {
      const std::string out = daemon_->out();
      if (out.find('\n') == std::string::npos) return false;
      address = out.substr(0, out.find('\n'));
      return true;
    }, std::chrono::seconds(20));
    if (!ready) NILVO_SKIP_UNLESS_CI() << "dbus-daemon gave no address: " << daemon_->err();
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (before != nullptr) saved_ = before;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    address_ = address;
  }
  void TearDown() override {
    if (daemon_) {
      // Ended by SIGTERM, the bus removes its socket file from /tmp (SIGKILL would leave it).
      daemon_->kill(SIGTERM);
      (void)daemon_->wait(std::chrono::seconds(5));
    }
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // The stand-in notification service, writing what it is told to `log`.
  std::unique_ptr<testkit::Child> start_service(const std::filesystem::path& log) {
    auto service = testkit::spawn_child({"/usr/bin/python3", NILVO_FAKE_NOTIFYD, log.string()},
                                        {{"DBUS_SESSION_BUS_ADDRESS", address_}});
    if (!service) return nullptr;
    auto child = std::move(*service);
    if (!testkit::eventually([&] { return child->out().find("ready") != std::string::npos; }, std::chrono::seconds(20))) {
      ADD_FAILURE() << "the notification service did not start: " << child->err();
      return nullptr;
    }
    return child;
  }

  testkit::ScratchDir dir_{"nilvo-notify"};
  std::unique_ptr<testkit::Child> daemon_;
  std::string address_;
  std::optional<std::string> saved_;
};

TEST_F(PrivateBus, NotificationReachesTheServiceUnderTheLauncherEntry) {
  EXPECT_EQ(show_desktop_notification("t", "b"), std::unexpected(std::string("no notification service")));
  const auto log = dir_.path() / "notes.jsonl";
  auto service = start_service(log);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(show_desktop_notification("New message from @ana", "Hello — привіт").has_value());
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(log); }, std::chrono::seconds(10)));
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("\"summary\": \"New message from @ana\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"app\": \"nilvo\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"desktop-entry\": \"nilvo\""), std::string::npos) << line;
  EXPECT_NE(line.find("\\u043f\\u0440\\u0438\\u0432\\u0456\\u0442"), std::string::npos) << line;  // the body as sent
}

TEST(Notifications, NoBusNoNotification) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved != nullptr ? saved : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(show_desktop_notification("t", "b"), std::unexpected(std::string("no session bus")));
  if (saved != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

}  // namespace
}  // namespace nilvo::platform
