// What a subscribing session is told first, and who may enter a tag room, on the hub's tag
// tables in a PostgreSQL test cluster.
#include "signal-server/tags/tests/support/tag_hub.hpp"

#include "signal-server/tags/tag_service.hpp"
#include "signal-server/tags/tag_store.hpp"

#include "runtime/runtime.hpp"
#include "signal/hub_socket.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nilvo::signal_server {
namespace {

using nlohmann::json;

class TagReplay : public testing::TagHubTest {
 protected:
  std::vector<json> replay(const std::string& sub) {
    runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1}};
    auto service = make_tag_service(hub_->state().tag_store);
    auto texts = rt.block_on(service->replay(sub));
    std::vector<json> out;
    for (auto& t : texts) out.push_back(json::parse(t)["payload"]);
    return out;
  }
  bool authorized(const std::string& sub, signal::Role role, const std::string& code) {
    runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1}};
    auto service = make_tag_service(hub_->state().tag_store);
    return rt.block_on(service->authorize_room(sub, role, code));
  }
};

// A row no client could write (a body past what a client reads in one message) would cut the
// subscriber's connection in the middle of the replay: it is left out, the events around it go.
TEST_F(TagReplay, AnOversizedRowIsLeftOutAndTheOthersStillGo) {
  start_hub();
  ASSERT_EQ(get("/tag/me", bearer("r")).status, 200);
  sql("INSERT INTO tag_users VALUES ('s', 'sam', TRUE, 'k', 0, 0, 0), ('r', 'rita', TRUE, 'k2', 0, 0, 0)");
  sql("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) VALUES "
      "('m1', 's', 'r', 'before', 1), ('m2', 's', 'r', repeat('x', " + std::to_string(signal::kMaxIncomingMessage) +
      "), 2), ('m3', 's', 'r', 'after', 3)");
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1}};
  auto service = make_tag_service(hub_->state().tag_store);
  const auto texts = rt.block_on(service->replay("r"));
  std::vector<std::string> bodies;
  for (const auto& t : texts) {
    EXPECT_LE(t.size(), signal::kMaxIncomingMessage);
    bodies.push_back(json::parse(t)["payload"].value("body", ""));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"before", "after"}));
}

TEST_F(TagReplay, ReplaysPendingEventsAndMarksOnlyWhatItSent) {
  start_hub();
  ASSERT_EQ(get("/tag/me", bearer("r")).status, 200);  // the schema is there
  sql("INSERT INTO tag_users VALUES ('s', 'sam', TRUE, 'k', 0, 0, 0), ('r', 'rita', TRUE, 'k2', 0, 0, 0), "
      "('q', 'quin', FALSE, 'k3', 0, 0, 0)");
  sql("INSERT INTO tag_contacts VALUES ('r', 'q', 'pending_in', 5, 5)");
  const auto far = std::to_string(unix_now() + 86400);
  sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, room_token, "
      "created_at, updated_at, expires_at) VALUES "
      "('o1', 's', 'r', '[{\"n\":\"a\",\"s\":1}]', 1, 1, 'created', NULL, 1, 1, " + far + "), "
      "('o2', 's', 'r', 'junk', 1, 1, 'created', NULL, 2, 2, 10), "
      "('o3', 's', 'r', '[]', 1, 1, 'accepted', 't#abc', 3, 3, 10), "
      "('o4', 's', 'q', '[]', 1, 1, 'accepted', 't#dis', 3, 3, 10)");
  sql("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) SELECT 'm' || g, 's', 'r', 'b' || g, g "
      "FROM generate_series(1, 250) g");

  auto events = replay("r");
  ASSERT_EQ(events.size(), 1u + 1u + 200u);
  EXPECT_EQ(events[0]["kind"], "contactRequest");
  EXPECT_EQ(events[0]["from"], "quin");
  EXPECT_EQ(events[0]["replay"], true);
  EXPECT_EQ(events[1]["kind"], "offer");
  EXPECT_EQ(events[1]["id"], "o1") << "the expired offer is left out";
  EXPECT_EQ(events[2]["body"], "b51") << "the 200 newest, oldest first";
  EXPECT_EQ(events.back()["body"], "b250");
  EXPECT_EQ(sql("SELECT state FROM tag_offers WHERE id = 'o2'").text(0, 0), "created");
  EXPECT_EQ(sql("SELECT state FROM tag_offers WHERE id = 'o1'").text(0, 0), "delivered");
  EXPECT_EQ(sql("SELECT count(*) FROM tag_messages WHERE delivered_at IS NULL").int8(0, 0), 50)
      << "only the replayed messages count as delivered";
  auto again = replay("r");
  ASSERT_EQ(again.size(), 1u + 1u + 50u) << "the rest come with the next subscription";
  EXPECT_EQ(again[2]["body"], "b1");

  auto sender = replay("s");
  ASSERT_EQ(sender.size(), 2u);
  EXPECT_EQ(sender[0]["kind"], "offerAccepted");
  EXPECT_EQ(sender[0]["room"], "t#abc");
  EXPECT_EQ(sender[0]["from"], "rita");
  EXPECT_EQ(sender[1]["id"], "o4");

  // The room admits the offer's sender as sender and its recipient as receiver, nobody else.
  EXPECT_TRUE(authorized("s", signal::Role::Sender, "t#abc"));
  EXPECT_TRUE(authorized("r", signal::Role::Receiver, "t#abc"));
  EXPECT_FALSE(authorized("s", signal::Role::Receiver, "t#abc")) << "the role decides who must match";
  EXPECT_FALSE(authorized("q", signal::Role::Receiver, "t#abc"));
  EXPECT_FALSE(authorized("s", signal::Role::Sender, "t#nope"));
  EXPECT_FALSE(authorized("s", signal::Role::Sender, "t#dis")) << "its recipient is disabled";
  sql("UPDATE tag_users SET enabled = FALSE WHERE user_sub = 'r'");
  EXPECT_FALSE(authorized("s", signal::Role::Sender, "t#abc"));
}

}  // namespace
}  // namespace nilvo::signal_server
