// Where the hub's sessions run when the program has a QUIC engine (as nilvod has): each
// WebSocket session on one of the engine's I/O threads from its first message, every connection
// that has not been upgraded, or has upgraded and sent nothing yet, on the runtime's pool, so a
// flood of the latter does not queue in front of the sessions' relayed messages.
#include "signal-server/tests/support/hub_fixture.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/raw_socket.hpp"
#include "transport/quic/io_thread.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>

namespace nilvo::signal_server {
namespace {

using namespace std::chrono_literals;
using testing::join_text;
using testing::TestHub;
using testing::WsClient;

// The process's threads named `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

TEST(HubSessionHome, SessionsMoveToTheEngineThreadsAndRelayFromThere) {
  transport::quic::Engine engine(2);  // outlives the hub: its sessions end first
  engine.install();
  TestHub hub;
  ASSERT_EQ(threads_named("nilvo-quic-io"), 0u);

  // A request that is not an upgrade is served by the pool: the engine starts no thread.
  {
    testkit::RawSocket plain(hub.port());
    ASSERT_TRUE(plain.send("GET /admin/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(plain.read_all().find("HTTP/1.1 "), std::string::npos);
  }
  EXPECT_EQ(threads_named("nilvo-quic-io"), 0u) << "a plain request stays on the pool";

  {
    WsClient sender(hub.port(), "127.0.0.2");
    WsClient receiver(hub.port(), "127.0.0.3");
    ASSERT_TRUE(sender.ok() && receiver.ok());
    // Open but silent, a socket is served where its upgrade was: a flood of sockets that never
    // join costs the sessions' threads nothing.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(threads_named("nilvo-quic-io"), 0u) << "a silent socket moved to the engine";
    sender.send(join_text("home", "sender"));
    receiver.send(join_text("home", "receiver"));
    EXPECT_EQ(sender.next_text(), R"({"type":"peerJoined","code":"home"})");
    EXPECT_EQ(receiver.next_text(), R"({"type":"peerJoined","code":"home"})");
    EXPECT_TRUE(testkit::eventually([] { return threads_named("nilvo-quic-io") == 2; }, 5s))
        << "one engine thread per session in use (round robin)";
    // Relayed both ways, in order, across the two threads.
    for (int i = 0; i < 50; ++i) {
      const std::string up = "up " + std::to_string(i) + std::string(4096, 'u');
      sender.send_binary(up);
      auto got = receiver.next();
      ASSERT_TRUE(got && got->binary) << i;
      EXPECT_EQ(got->data, up);
      const std::string down = "down " + std::to_string(i);
      receiver.send_binary(down);
      got = sender.next();
      ASSERT_TRUE(got && got->binary) << i;
      EXPECT_EQ(got->data, down);
    }
    sender.close();
    EXPECT_EQ(receiver.next_text(), R"({"type":"bye","code":"home"})");
  }
  // Both sessions end and give their slots back.
  EXPECT_TRUE(testkit::eventually([&] { return hub.state().conn_count.load() == 0; }, 10s));
}

}  // namespace
}  // namespace nilvo::signal_server
