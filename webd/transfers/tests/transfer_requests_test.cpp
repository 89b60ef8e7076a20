// The transfer routes' bodies as the routes read them, and the connection words they carry.
#include "webd/transfers/transfer_requests.hpp"

#include "webd/shell/json_body.hpp"

#include <gtest/gtest.h>

namespace nilvo::webd {
namespace {

template <class Req>
core::JsonResult<Req> read(std::string_view body) {
  auto node = core::parse_json_strict(body, json_body_parse_options());
  EXPECT_TRUE(node) << body;
  return Req::read(*node);
}

TEST(TransferRequests, HostBodyAndItsWords) {
  auto req = read<HostReq>(R"({"paths":["/a","/b"],"code":"c","cipher":"ChaCha20-Poly1305","interfaces":["10.0.0.5",
      " ::1 ","eth0"],"bandwidthMbps":8,"allowFanout":true,"lan":true,"transport":"quic","webSeeds":{"f":"https://s/f"},
      "unknown":1})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(req->web_seeds.at("f"), "https://s/f");
  const auto words = conn_words(*req);
  EXPECT_EQ(words.interfaces, (std::vector<std::string>{"10.0.0.5", " ::1 ", "eth0"}));
  EXPECT_EQ(words.transport, "quic");
  EXPECT_EQ(words.cipher, "ChaCha20-Poly1305");
  EXPECT_EQ(words.bandwidth_mbps, 8);
  EXPECT_TRUE(words.allow_fanout);
  EXPECT_TRUE(words.lan);

  for (const char* bad : {R"({"code":"c"})", R"({"paths":"/a","code":"c"})", R"({"paths":[],"code":"c","webSeeds":{"f":1}})",
                          R"({"paths":[],"code":"c","relay":null})"}) {
    EXPECT_FALSE(read<HostReq>(bad)) << bad;
  }
}

TEST(TransferRequests, JoinAndBasketBodies) {
  auto join = read<JoinReq>(R"({"code":"c","outDir":"/d","relay":true,"interfaces":["10.0.0.5"],"cipher":"aes"})");
  ASSERT_TRUE(join);
  const auto words = conn_words(*join);
  EXPECT_TRUE(words.relay);
  EXPECT_EQ(words.interfaces, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(words.cipher, "aes");
  EXPECT_EQ(words.bandwidth_mbps, 0);
  EXPECT_FALSE(words.allow_fanout);
  EXPECT_FALSE(read<JoinReq>(R"({"code":"c"})"));

  auto download = read<JoinDownloadReq>(R"({"transferId":"t","indices":[3,18446744073709551615]})");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->indices, (std::vector<std::uint64_t>{3, 18446744073709551615ull}));
  EXPECT_FALSE(read<JoinDownloadReq>(R"({"transferId":"t","indices":[-1]})"));
  EXPECT_FALSE(read<JoinDownloadReq>(R"({"transferId":"t"})"));

  auto add = read<HostAddReq>(R"({"transferId":"t","paths":["/a"]})");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->paths, std::vector<std::string>{"/a"});
  auto remove = read<HostRemoveReq>(R"({"transferId":"t","id":7})");
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->id, 7u);
  EXPECT_FALSE(read<HostRemoveReq>(R"({"transferId":"t","id":1.5})"));
}

}  // namespace
}  // namespace nilvo::webd
