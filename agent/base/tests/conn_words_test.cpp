// A transfer's connection settings from a front end's words: the hosted and the joined transfer's
// ConnConfig, the interface addresses, the rate cap and the cipher.
#include "agent/base/conn_env.hpp"

#include "transport/tls_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nilvo::agent {
namespace {

TEST(ConnWords, HostedTransfer) {
  ConnWords words{.interfaces = {"10.0.0.5", " ::1 ", "eth0", "10.0.0.5x"},
                  .transport = "quic",
                  .cipher = " ChaCha20-Poly1305 ",
                  .bandwidth_mbps = 8,
                  .relay = true,
                  .allow_fanout = true};
  auto config = host_conn_config(words);
  ASSERT_EQ(config.interfaces.size(), 2u);
  EXPECT_EQ(config.interfaces[0].to_string(), "10.0.0.5");
  EXPECT_EQ(config.interfaces[1].to_string(), "::1");
  EXPECT_EQ(config.transport, TransportKind::Quic);
  EXPECT_EQ(config.bandwidth_cap, 1000000u);
  EXPECT_TRUE(config.relay);
  EXPECT_TRUE(config.allow_fanout);
  EXPECT_EQ(config.peer_wait, std::chrono::seconds(600));
  // The cipher is this transfer's own: the process-wide preference other links use stays.
  EXPECT_EQ(config.cipher, transport::CipherPref::ChaCha20);
  EXPECT_EQ(transport::cipher_pref(), transport::CipherPref::Auto);
  words.cipher = "rot13";
  words.lan = true;
  config = host_conn_config(words);
  EXPECT_EQ(config.cipher, transport::CipherPref::Auto);
  EXPECT_TRUE(config.lan);
  EXPECT_FALSE(config.allow_fanout) << "fan-out needs the hub";
}

TEST(ConnWords, JoinedTransfer) {
  const ConnWords words{.interfaces = {"10.0.0.5", " fe80::1 ", "eth0"},
                        .transport = "https",
                        .cipher = "ChaCha20-Poly1305",
                        .bandwidth_mbps = 8,
                        .no_fallback = true,
                        .allow_fanout = true,
                        .force_turn = true};
  const auto config = join_conn_config(words);
  ASSERT_EQ(config.interfaces.size(), 2u);
  EXPECT_EQ(config.interfaces[1].to_string(), "fe80::1");
  EXPECT_EQ(config.transport, TransportKind::Https);
  EXPECT_EQ(config.peer_wait, std::chrono::milliseconds(600000));
  EXPECT_TRUE(config.no_fallback);
  EXPECT_TRUE(config.force_turn);
  EXPECT_FALSE(config.allow_fanout) << "a receiver never fans out";
  EXPECT_EQ(config.bandwidth_cap, 0u) << "a receiver sends nothing to cap";
  EXPECT_EQ(config.cipher, transport::CipherPref::ChaCha20);
}

TEST(ConnWords, BandwidthCapSaturates) {
  struct Case {
    double mbps;
    std::uint64_t bytes;
  } cases[] = {{8, 1'000'000},  {0.5, 62'500},   {0, 0},
               {-1, 0},         {-5, 0},         {std::nan(""), 0},
               {1e300, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(host_bandwidth_cap(c.mbps), c.bytes) << c.mbps;
}

}  // namespace
}  // namespace nilvo::agent
