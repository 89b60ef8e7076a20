// What a desktop session does for a tag offer and for web seeds: a completed send or receive
// reports the offer it carries once (a failed report is one line on standard error), and a send
// mirrors its files before it joins the room (a failed mirror is shown, the send goes on).
#include "gui/transfer/offer_report.hpp"

#include "runtime/events.hpp"
#include "gui/transfer/roads.hpp"

#include "agent/runner/tests/support/run_until.hpp"
#include "runtime/channel.hpp"
#include "runtime/tests/support/virtual_time.hpp"
#include "runtime/timer.hpp"
#include "gui/transfer/tests/support/road_links.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::test::run_until;

// A report that counts its ids and answers with `error` (none: success).
struct FakeReport {
  std::shared_ptr<std::vector<std::string>> ids = std::make_shared<std::vector<std::string>>();
  std::optional<std::string> error;
  OfferReport report() {
    return [ids = ids, error = error](std::string id) -> asio::awaitable<std::expected<void, std::string>> {
      ids->push_back(std::move(id));
      if (error) co_return std::unexpected(*error);
      co_return std::expected<void, std::string>{};
    };
  }
};

asio::awaitable<void> settle() {
  auto pause = runtime::sleep_for(10ms);
  co_await std::move(pause);
}

// The offer is taken out of the context, so a second completion of the same session finds
// nothing; a context without an offer, without an id or with an empty one starts no report.
TEST(OfferCompletion, ReportedOnceAndOnlyWithAnId) {
  struct Case {
    std::optional<PendingRoom> context;
    std::vector<std::string> reported;
  } cases[] = {
      {PendingRoom{"t#room", "bob", "o-1", true}, {"o-1"}},
      {PendingRoom{"t#room", "bob", std::nullopt, true}, {}},
      {PendingRoom{"t#room", "bob", "", false}, {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    runtime::testing::VirtualTime vt;
    Shared<std::optional<PendingRoom>> cell;
    cell.set(c.context);
    FakeReport fake;
    vt.rt.block_on([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      const bool first = complete_pending_offer(cell, fake.report(), ex);
      const bool second = complete_pending_offer(cell, fake.report(), ex);
      EXPECT_EQ(first, !c.reported.empty());
      EXPECT_FALSE(second);
      co_await settle();
    }());
    EXPECT_EQ(*fake.ids, c.reported);
    if (c.context) {
      EXPECT_EQ(cell.copy()->room, "t#room") << "the rest of the context stays";
    }
  }
}

TEST(OfferCompletion, AFailedReportIsOneWarningEvent) {
  runtime::testing::VirtualTime vt;
  FakeReport fake;
  fake.error = "network: connection refused";
  std::vector<std::string> lines;
  const auto subscription = runtime::subscribe_events(
      [&](const runtime::Event& e) {
        if (e.category == "tag") lines.push_back(e.text);
      },
      runtime::EventLevel::warning);
  vt.rt.block_on(report_offer_complete(fake.report(), "o 1"));
  EXPECT_EQ(lines, std::vector<std::string>{"[tag] offer complete: network: connection refused"});
}

// The tag client's request: the id is one escaped path segment, and the account's token goes
// only to a trusted service (here an untrusted one: nothing is sent, the report fails).
TEST(OfferCompletion, TheTagRequestRefusesAnUntrustedService) {
  runtime::testing::VirtualTime vt;
  auto result = vt.rt.block_on(tag_offer_report("wss://hub.invalid.example/ws", nullptr)("a/../b"));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("untrusted"), std::string::npos) << result.error();
}

struct SendFixture {
  runtime::testing::VirtualTime vt;
  std::shared_ptr<TransferShared> transfer = std::make_shared<TransferShared>();
  agent::JoinChannels channels = agent::join_channels();
  SendFixture() { transfer->value = started_transfer_state(); }
  SessionInputs inputs() {
    SessionInputs in;
    in.role = 0;
    in.code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
    in.progress = agent::make_transfer_progress();
    in.transfer = transfer;
    in.session = transfer->value.session;
    in.host = agent::new_host_state();
    in.requests = std::move(channels.request_rx);
    in.pauses = std::move(channels.pause_rx);
    return in;
  }
};

// One receiver after another, each going away at once, after a receiver had taken everything:
// the offer is reported after the first session ends, never again.
TEST(OfferCompletion, ASendReportsAfterACompletedSession) {
  SendFixture f;
  FakeReport fake;
  auto in = f.inputs();
  in.progress->completed_transfers.store(1);
  in.offer = std::make_shared<Shared<std::optional<PendingRoom>>>();
  in.offer->set(PendingRoom{"t#room", "carol", "o-7", false});
  in.report_offer = fake.report();
  auto [tx, rx] = runtime::channel<bool>(1);
  int joins = 0;
  SendRoadSeams seams;
  seams.connect = [&, tx = std::move(tx)](agent::ConnConfig, std::string, agent::LinkCert) mutable
      -> asio::awaitable<agent::ConnectResult> {
    if (++joins == 3) {
      (void)tx.try_send(true);
      co_return std::unexpected(core::Failure::from_words("timed out waiting for peer"));
    }
    co_return testing::vanishing_receiver();
  };
  f.vt.rt.block_on(run_until(run_sending_road(std::move(in), std::move(seams)), std::move(rx)));
  EXPECT_EQ(*fake.ids, std::vector<std::string>{"o-7"});
}

// The mirror runs before the first join with the trimmed integration name and the chosen paths;
// a blank name or no paths mirrors nothing; a failure shows "web-seed mirror failed: <error>"
// and the send still joins the room.
TEST(WebSeeds, MirroredBeforeTheRoomIsJoined) {
  struct Case {
    std::string integration;
    std::vector<std::string> paths;
    std::optional<std::string> failure;
    bool mirrored;
    std::string line;
  } cases[] = {
      {"  Backups ", {"/data/a.bin"}, std::nullopt, true, ""},
      {"Backups", {"/data/a.bin"}, "upload: 403 AccessDenied", true, "web-seed mirror failed: upload: 403 AccessDenied"},
      {"   ", {"/data/a.bin"}, std::nullopt, false, ""},
      {"Backups", {}, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SendFixture f;
    auto in = f.inputs();
    in.web_seed_integration = c.integration;
    in.send_paths = c.paths;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    in.mirror = [&](const std::string& name, const std::vector<std::string>& paths)
        -> std::expected<s3::MirrorSeeds, std::string> {
      calls.emplace_back(name, paths);
      if (c.failure) return std::unexpected(*c.failure);
      return s3::MirrorSeeds{{"a.bin", "https://bucket.example/a.bin?X-Amz-Signature=00"}};
    };
    auto [tx, rx] = runtime::channel<bool>(1);
    std::string line_at_join;
    std::size_t calls_at_join = 0;
    SendRoadSeams seams;
    seams.connect = [&, tx = std::move(tx)](agent::ConnConfig, std::string, agent::LinkCert) mutable
        -> asio::awaitable<agent::ConnectResult> {
      calls_at_join = calls.size();
      {
        std::lock_guard lock(f.transfer->mutex);
        line_at_join = f.transfer->value.status_line;
      }
      (void)tx.try_send(true);
      co_return std::unexpected(core::Failure::from_words("timed out waiting for peer"));
    };
    f.vt.rt.block_on(run_until(run_sending_road(std::move(in), std::move(seams)), std::move(rx)));
    ASSERT_EQ(calls.size(), c.mirrored ? 1u : 0u) << c.integration;
    EXPECT_EQ(calls_at_join, calls.size()) << "mirrored before the join";
    if (c.mirrored) {
      EXPECT_EQ(calls[0].first, "Backups");
      EXPECT_EQ(calls[0].second, c.paths);
    }
    EXPECT_EQ(line_at_join, c.line);
  }
}

}  // namespace
}  // namespace nilvo::gui
