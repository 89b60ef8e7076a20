// A local process without the daemon's token floods it with held bodies: each connection is
// refused on its request's head, the flood costs the daemon next to nothing and the page is
// still answered at once. A load test: its 100 ms bound on the page's answer measures the
// daemon, not a machine running a full suite beside it.
#include "webd/tests/support/daemon_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nilvo::webd {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::Env;
using testing::TempDir;

// 1,000 connections without the token, each declaring a 1 MiB body to GET /api/defaults and
// sending all of it but the last byte, held open: the daemon answers each on its head and
// keeps next to nothing of them, and a real request made during the flood is answered at once.
TEST(HeldBodyFlood, AHeldBodyFloodIsRefusedOnItsHeadsAndThePageIsStillAnswered) {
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
  const auto s = testing::wait_entry(d);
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
    const int fd = testing::connect_loopback(s.port);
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
    if (testing::read_head(fd, 5ms).starts_with("HTTP/1.1 401")) ++answered_401;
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

}  // namespace
}  // namespace nilvo::webd
