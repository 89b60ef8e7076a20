// The hub's admission yields to its relay: with every thread of the test on one processor, a
// relayed pair (its window full) and a flood of short requests compete; per MiB relayed, the hub answers far fewer
// of the flood's requests with its admission on the lower-priority threads than with it on the
// runtime's workers beside the sessions (counted in requests and bytes, not in time), and still
// answers a newcomer once the pair is done.
#include "net/http_server.hpp"
#include "signal-server/admission_threads.hpp"
#include "signal-server/tests/support/flood_contest.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>

namespace nilvo::signal_server {
namespace {

using Contest = testing::FloodRun;

namespace asio = boost::asio;
using asio::ip::tcp;

// One request that the hub answers 404; true when an answer came.
bool ask_once(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  static const std::string request = "GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  if (ec) return false;
  std::string reply;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply.starts_with("HTTP/1.1 404");
}

Contest contest(bool pooled) {
  testing::ServedHub hub([pooled](asio::any_io_executor, tcp::acceptor acceptor, std::shared_ptr<const net::Router> router,
                                  net::HttpServerOptions options) {
    return pooled ? serve_hub_http(std::move(acceptor), std::move(router), std::move(options))
                  : net::serve_http(std::move(acceptor), std::move(router), std::move(options));
  });
  testing::JoinedPair pair(hub.port(), pooled ? "pooled" : "plain");
  EXPECT_TRUE(pair.joined);
  auto out = testing::relay_during_flood(pair, [&] { return ask_once(hub.port()); });
  EXPECT_TRUE(ask_once(hub.port())) << "a newcomer after the contest";
  return out;
}

TEST(HubAdmission, YieldsTheProcessorToARelayedPair) {
  // Everything from here on (the hub's threads, the pair, the flood) on one processor.
  Contest plain, pooled;
  {
    testing::OneProcessor one;
    ASSERT_TRUE(one.pinned());
    plain = contest(false);
    pooled = contest(true);
  }
  ASSERT_EQ(plain.relayed, 16u << 20);
  ASSERT_EQ(pooled.relayed, 16u << 20);
  // The same bytes relayed: the flood's share of the processor shows in its served requests.
  // About a half on a quiet processor; beside other tests a run came to 0.74 (the priority is
  // the kernel's, and other programs on the processor take their turns from both runs unevenly).
  EXPECT_GT(plain.served, 0u);
  EXPECT_LT(pooled.served * 20, plain.served * 17) << "pooled " << pooled.served << ", plain " << plain.served;
  std::printf("flood requests served while 16 MiB crossed: %llu on the runtime, %llu on the admission threads\n",
              static_cast<unsigned long long>(plain.served), static_cast<unsigned long long>(pooled.served));
}

}  // namespace
}  // namespace nilvo::signal_server
