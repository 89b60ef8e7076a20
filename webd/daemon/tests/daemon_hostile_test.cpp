// nilvod against a local process without its token: a GET with a body is refused unread, and
// what the daemon starts (the browser) holds nothing of the daemon's (no descriptor, no token in
// its command line). The flood of held bodies is a load test (webd/tests/load/).
#include "webd/tests/support/daemon_process.hpp"

#include "core/atomic_file.hpp"
#include "tests/testkit/child_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::Env;
using testing::TempDir;

// This test program is also the stand-in browser the daemon starts.
const bool kChild = testkit::report_if_child();

// A GET or DELETE that declares a body is refused before any of it is read: without the token
// by the token page, with it with 413; the answer comes although no byte of the body was sent.
TEST(HostileLocalProcess, AGetWithABodyIsRefusedUnread) {
  TempDir t;
  DaemonProcess d({"--addr", "127.0.0.1:0", "--no-open"}, testing::isolated_env(t));
  const auto s = testing::wait_entry(d);
  ASSERT_NE(s.port, 0) << ::testing::PrintToString(d.lines());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"GET /api/defaults HTTP/1.1\r\n" + host + "Content-Length: 100000000\r\n\r\n", "HTTP/1.1 401", ""},
      {"GET /api/defaults HTTP/1.1\r\n" + host + "x-nilvo-token: " + s.token + "\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 413", "request too large"},
      {"GET /api/defaults HTTP/1.1\r\n" + host + "x-nilvo-token: " + s.token + "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 413", "request too large"},
      {"DELETE /api/tag/pins/someone HTTP/1.1\r\n" + host + "x-nilvo-token: " + s.token +
           "\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 413", "request too large"},
      {"GET /api/defaults HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 403",
       "cross-origin or non-loopback request rejected"},
  };
  for (const auto& c : cases) {
    const int fd = testing::connect_loopback(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    std::string reply = testing::read_head(fd, 3000ms);
    reply += testing::read_head(fd, 200ms);  // the body, when it came apart from the head
    ::close(fd);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.request << "\n" << reply.substr(0, 200);
    EXPECT_NE(reply.find("x-content-type-options: nosniff"), std::string::npos) << "the security headers";
    if (!c.body.empty()) {
      EXPECT_NE(reply.find("\r\n\r\n" + c.body), std::string::npos) << reply;
    }
  }
  // Without a body the same requests are served.
  EXPECT_EQ(testing::http_get(s.port, "/api/defaults", {{"x-nilvo-token", s.token}}).first, 200);
}

// The browser the daemon starts gets standard input, output and error only (not the page's
// listener, the embedded hub's or its relay's), and a file:// URL: the token is in no command
// line. Every descriptor the daemon itself holds is close-on-exec.
TEST(HostileLocalProcess, TheBrowserHoldsNothingOfTheDaemons) {
  TempDir t;
  const fs::path report = t.path / "browser-report";
  Env env = testing::isolated_env(t);
  env["NILVO_BROWSER_CMD"] = testkit::self_path();
  env[testkit::kChildReportVar] = report.string();
  DaemonProcess d({"--embed-signal", "--signal-addr", ":0", "--addr", "127.0.0.1:0", "--open"}, env);
  const auto s = testing::wait_entry(d);
  ASSERT_NE(s.port, 0) << ::testing::PrintToString(d.lines());
  auto browser = testkit::read_child_report(report);
  ASSERT_TRUE(browser) << ::testing::PrintToString(d.lines());
  std::vector<int> held;
  for (const auto& [fd, what] : browser->fds) held.push_back(fd);
  EXPECT_EQ(held, (std::vector<int>{0, 1, 2})) << ::testing::PrintToString(browser->fds);
  const fs::path page = testing::user_temp_in(t.path / "run") / ("nilvod-" + std::to_string(d.pid()) + "-open.html");
  EXPECT_EQ(browser->args, std::vector<std::string>{"file://" + page.string()});
  for (const auto& arg : browser->args) EXPECT_EQ(arg.find(s.token), std::string::npos) << "a token in argv";

  // The daemon's own descriptors, with connections to the page and the hub open.
  EXPECT_EQ(testing::http_get(s.port, "/api/defaults", {{"x-nilvo-token", s.token}}).first, 200);
  const int page_conn = testing::connect_loopback(s.port);
  std::this_thread::sleep_for(200ms);
  const fs::path fds = "/proc/" + std::to_string(d.pid()) + "/fd";
  int checked = 0;
  for (const auto& e : fs::directory_iterator(fds)) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    std::ifstream info("/proc/" + std::to_string(d.pid()) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) == 0) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec);
    EXPECT_NE(flags & 02000000, 0u) << "descriptor " << fd << " (" << target.string() << ") is not close-on-exec";
    ++checked;
  }
  EXPECT_GT(checked, 3);
  ::close(page_conn);
}

}  // namespace
}  // namespace nilvo::webd
