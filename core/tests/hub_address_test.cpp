// Hub addresses: the HTTP root of each form the commands take, and which texts name a hub the
// signalling dial can reach at all.
#include "core/hub_address.hpp"

#include <gtest/gtest.h>

namespace nilvo::core {
namespace {

TEST(HubAddress, HttpRoot) {
  EXPECT_EQ(hub_http_root(" ws://127.0.0.1:8080/ws/ "), "http://127.0.0.1:8080");
  EXPECT_EQ(hub_http_root("wss://hub.example/ws"), "https://hub.example");
  EXPECT_EQ(hub_http_root("https://hub.example/"), "https://hub.example");
}

TEST(HubAddress, OnlyWsUrlsWithAHost) {
  const char* good[] = {"", "  ", "ws://127.0.0.1:9/ws", " wss://hub.example/ws ", "ws://[::1]:8080/ws",
                        "wss://user@hub.example:443/ws?x=1", "ws://my_hub.lan", "wss://hub.example:65535/ws"};
  for (const char* a : good) EXPECT_EQ(hub_address_problem(a), std::nullopt) << a;
  const char* bad[] = {"javascript:alert(1)", "ftp://hub.example/ws", "https://hub.example/ws", "WSS://hub.example/ws",
                       "ws://", "ws:///ws", "ws://:9/ws", "ws://hub.example:0/ws", "ws://hub.example:70000/ws",
                       "ws://hub.example:/ws", "ws://hub.example:9x/ws", "ws://hub example/ws", "ws://<b>/ws",
                       "ws://hub.example/w s", "ws://[]/ws", "ws://[zz]/ws", "hub.example", "wss:hub.example"};
  for (const char* a : bad) {
    auto problem = hub_address_problem(a);
    ASSERT_TRUE(problem.has_value()) << a;
    EXPECT_EQ(*problem, kHubAddressRule) << a;
  }
}

}  // namespace
}  // namespace nilvo::core
