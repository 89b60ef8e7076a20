// POST /api/host's body as the route reads it, and the hosted transfer's connection settings.
#include "webd/transfers/host_request.hpp"

#include "webd/shell/json_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nilvo::webd {
namespace {

// The strict parse is expected to succeed for each body, so a false result comes from
// HostReq::read refusing the fields, not from malformed JSON.
core::JsonResult<HostReq> read_host(std::string_view body) {
  auto node = core::parse_json_strict(body, json_body_parse_options());
  EXPECT_TRUE(node) << body;
  return HostReq::read(*node);
}

TEST(HostRequest, BodyAndConnectionSettings) {
  auto req = read_host(R"({"paths":["/a","/b"],"code":"c","cipher":"ChaCha20-Poly1305","interfaces":["10.0.0.5",
      " ::1 ","eth0"],"bandwidthMbps":8,"allowFanout":true,"transport":"quic","webSeeds":{"f":"https://s/f"}})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(req->web_seeds.at("f"), "https://s/f");
  auto config = host_conn_config(*req);
  // Three entries go in and two come out: "eth0" is not an IP address and is dropped without
  // failing the request, while " ::1 " is accepted once its blanks are trimmed.
  ASSERT_EQ(config.interfaces.size(), 2u);
  EXPECT_EQ(config.interfaces[1].to_string(), "::1");
  // Megabits become bytes: 8 * 1,000,000 / 8 = 1,000,000 per second.
  EXPECT_EQ(config.bandwidth_cap, 1000000u);
  EXPECT_TRUE(config.allow_fanout);
  EXPECT_EQ(config.peer_wait, std::chrono::seconds(600));
  // The cipher is this transfer's own: the process-wide preference other links use stays.
  EXPECT_EQ(config.cipher, transport::CipherPref::ChaCha20);
  EXPECT_EQ(transport::cipher_pref(), transport::CipherPref::Auto);
  // An unknown cipher name falls back to Auto instead of failing, and lan overrides allowFanout,
  // which is still true in this request.
  req->cipher = "rot13";
  req->lan = true;
  config = host_conn_config(*req);
  EXPECT_EQ(config.cipher, transport::CipherPref::Auto);
  EXPECT_FALSE(config.allow_fanout);  // fan-out needs the hub

  for (const char* bad : {R"({"code":"c"})", R"({"paths":"/a","code":"c"})", R"({"paths":[],"code":"c","webSeeds":{"f":1}})"}) {
    EXPECT_FALSE(read_host(bad)) << bad;
  }
}

TEST(HostRequest, BandwidthCapSaturates) {
  EXPECT_EQ(host_bandwidth_cap(-1), 0u);
  EXPECT_EQ(host_bandwidth_cap(std::nan("")), 0u);
  EXPECT_EQ(host_bandwidth_cap(0.5), 62500u);
  // Converting a double beyond the integer's range is undefined in C++, so the cap must be clamped
  // before the cast.
  EXPECT_EQ(host_bandwidth_cap(1e300), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace nilvo::webd
