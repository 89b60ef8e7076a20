// The status reply of the hosted storage and its three records.
#include <gtest/gtest.h>

#include "cloud/files.hpp"

namespace nilvo::cloud {
namespace {

TEST(CloudStatusReply, ObjectsArraysAndRefusals) {
  const auto full = parse_status(
      R"({"plan":"premium","extra":{"x":[1,2]},"limits":{"storageBytes":100,"ingressBytes":200,"egressBytes":300},)"
      R"("usage":[7,2],"traffic":{"egress":5,"month":"2026-12","ingress":4,"note":null}})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->plan, "premium");
  EXPECT_EQ(full->limits.storage_bytes, 100u);
  EXPECT_EQ(full->limits.ingress_bytes, 200u);
  EXPECT_EQ(full->limits.egress_bytes, 300u);
  EXPECT_EQ(full->usage.bytes, 7u);
  EXPECT_EQ(full->usage.objects, 2u);
  EXPECT_EQ(full->traffic.month, "2026-12");
  EXPECT_EQ(full->traffic.ingress, 4u);
  EXPECT_EQ(full->traffic.egress, 5u);

  struct Case {
    const char* body;
    const char* names;  // what the refusal names
  };
  const Case refused[] = {
      {R"({"plan":"p","limits":{"storageBytes":1,"ingressBytes":2},"usage":[1,1],"traffic":["m",1,1]})", "egressBytes"},
      {R"({"plan":"p","limits":[1,2,3],"usage":{"bytes":1,"bytes":2,"objects":1},"traffic":["m",1,1]})", "bytes"},
      {R"({"plan":"p","limits":[1,2,3],"usage":[1,1],"traffic":["m",1]})", "Traffic"},
      {R"({"plan":"p","limits":[1,2,3],"usage":[1,1]})", "traffic"},
  };
  for (const auto& c : refused) {
    auto r = parse_status(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().text().starts_with("bad response: ")) << r.error().text();
    EXPECT_NE(r.error().text().find(c.names), std::string::npos) << r.error().text();
  }
}

TEST(CloudStatusReply, EachRecordReadsOnItsOwn) {
  auto node = [](const char* text) { return core::parse_json_strict(text).value(); };
  auto limits = cloud_limits_from_json(node(R"([10,20,30])"));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->egress_bytes, 30u);
  auto usage = usage_from_json(node(R"({"objects":3,"bytes":9})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->bytes, 9u);
  EXPECT_EQ(usage->objects, 3u);
  auto traffic = traffic_from_json(node(R"({"month":"2026-01","ingress":1,"egress":2})"));
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->month, "2026-01");
  EXPECT_FALSE(usage_from_json(node(R"({"bytes":"9","objects":3})")));
  EXPECT_FALSE(traffic_from_json(node(R"({"month":"m","ingress":1,"egress":-2})")));
  EXPECT_FALSE(cloud_limits_from_json(node(R"(null)")));
}

}  // namespace
}  // namespace nilvo::cloud
