// nilvod against a local process without its token: bodies are refused on their request's head
// (a flood of held bodies costs the daemon next to nothing and the page is still answered at
// once), a GET with a body is refused unread, and what the daemon starts (the browser) holds
// nothing of the daemon's (no descriptor, no token in its command line).
#include "webd/tests/support/daemon_process.hpp"

#include "core/atomic_file.hpp"
#include "tests/testkit/child_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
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

struct Started {
  unsigned short port = 0;
  std::string token;
  std::string entry;
};

Started started(DaemonProcess& d) {
  Started s;
  const std::string prefix = "nilvod: authorized entry point (carries this session's token): ";
  auto line = d.wait_line(prefix);
  if (!line) return s;
  s.entry = line->substr(prefix.size());
  s.port = testing::port_after(s.entry, "http://");
  s.token = s.entry.substr(s.entry.find("?token=") + 7);
  return s;
}

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The start of what the peer sends within `within` (until it closes).
std::string read_some(int fd, std::chrono::milliseconds within) {
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(within).count())};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos) break;
  }
  return out;
}

// 1,000 connections without the token, each declaring a 1 MiB body to GET /api/defaults and
// sending all of it but the last byte, held open: the daemon answers each on its head and
// keeps next to nothing of them, and a real request made during the flood is answered at once.
TEST(HostileLocalProcess, AHeldBodyFloodIsRefusedOnItsHeadsAndThePageIsStillAnswered) {
  ASSERT_FALSE(kChild);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  constexpr int kConnections = 1000;
  constexpr std::size_t kDeclared = 1024 * 1024;
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kConnections + 100)) << "descriptors for the flood";
  TempDir t;
  Env env = testing::isolated_env(t);
  // What the sanitized build keeps of freed memory (256 MB by default) would count as the flood's.
  env["ASAN_OPTIONS"] = "quarantine_size_mb=8:detect_leaks=0";
  DaemonProcess d({"--addr", "127.0.0.1:0", "--no-open"}, env);
  const auto s = started(d);
  ASSERT_NE(s.port, 0) << ::testing::PrintToString(d.lines());
  ASSERT_EQ(testing::http_get(s.port, "/api/defaults", {{"x-nilvo-token", s.token}}).first, 200);
  std::this_thread::sleep_for(500ms);
  const auto before = testing::rss_kb(d.pid());

  const std::string head = "GET /api/defaults HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
  const std::string body(kDeclared - 1, 'x');
  std::vector<int> flood;
  std::uint64_t peak = before;
  std::chrono::milliseconds slowest{0};
  int answered_401 = 0;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connect_to(s.port);
    if (fd < 0) continue;
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // As much of the body as the socket takes without waiting; the last byte is never sent.
    (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    flood.push_back(fd);
    if (i % 100 == 99) {
      // A real request in the middle of the flood, on a connection of its own.
      const auto start = std::chrono::steady_clock::now();
      const auto status = testing::http_get(s.port, "/api/defaults", {{"x-nilvo-token", s.token}}).first;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      EXPECT_EQ(status, 200) << "during the flood, after " << i + 1 << " connections";
      slowest = std::max(slowest, took);
      peak = std::max(peak, testing::rss_kb(d.pid()));
    }
  }
  for (int fd : flood) {
    if (read_some(fd, 5ms).starts_with("HTTP/1.1 401")) ++answered_401;
  }
  const auto during = std::max(peak, testing::rss_kb(d.pid()));
  for (int fd : flood) ::close(fd);
  std::this_thread::sleep_for(3s);
  const auto after = testing::rss_kb(d.pid());
  std::printf("held-body flood: %d connections, %d answered 401 on their head; daemon RSS before %.1f MB, "
              "during %.1f MB, after %.1f MB; slowest real request during the flood %lld ms\n",
              static_cast<int>(flood.size()), answered_401, before / 1024.0, during / 1024.0, after / 1024.0,
              static_cast<long long>(slowest.count()));
  EXPECT_EQ(flood.size(), static_cast<std::size_t>(kConnections));
  EXPECT_GT(answered_401, kConnections / 2) << "the rest made room for newer ones";
  // The sanitized build that runs the tests starts larger (its shadow memory and quarantine):
  // the bound is on what the flood adds there, on the whole process otherwise.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(during - before, 100u * 1024) << "the flood may not cost 100 MB";
#else
  EXPECT_LT(during, 100u * 1024) << "the daemon stays under 100 MB";
#endif
  EXPECT_LT(slowest, 100ms) << "the page is answered within 100 ms during the flood";
  EXPECT_EQ(testing::http_get(s.port, "/api/defaults", {{"x-nilvo-token", s.token}}).first, 200);
}

// A GET or DELETE that declares a body is refused before any of it is read: without the token
// by the token page, with it with 413; the answer comes although no byte of the body was sent.
TEST(HostileLocalProcess, AGetWithABodyIsRefusedUnread) {
  TempDir t;
  DaemonProcess d({"--addr", "127.0.0.1:0", "--no-open"}, testing::isolated_env(t));
  const auto s = started(d);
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
    const int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    std::string reply = read_some(fd, 3000ms);
    reply += read_some(fd, 200ms);  // the body, when it came apart from the head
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
  const auto s = started(d);
  ASSERT_NE(s.port, 0) << ::testing::PrintToString(d.lines());
  auto browser = testkit::read_child_report(report);
  ASSERT_TRUE(browser) << ::testing::PrintToString(d.lines());
  std::vector<int> held;
  for (const auto& [fd, what] : browser->fds) held.push_back(fd);
  EXPECT_EQ(held, (std::vector<int>{0, 1, 2})) << ::testing::PrintToString(browser->fds);
  const fs::path page = t.path / "run" / ("nilvod-" + std::to_string(d.pid()) + "-open.html");
  EXPECT_EQ(browser->args, std::vector<std::string>{"file://" + page.string()});
  for (const auto& arg : browser->args) EXPECT_EQ(arg.find(s.token), std::string::npos) << "a token in argv";

  // The daemon's own descriptors, with connections to the page and the hub open.
  EXPECT_EQ(testing::http_get(s.port, "/api/defaults", {{"x-nilvo-token", s.token}}).first, 200);
  const int page_conn = connect_to(s.port);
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
