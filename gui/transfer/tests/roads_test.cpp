// The two roads of a desktop session against fake joins in virtual time: what each writes into
// TransferShared as its engine road reports (refused joins, the hub's "unauthorized", links up
// and lost, fan-out lobbies), the desktop's waits (600 s for the first receiver, 45 s after a
// session; 30 s for a lost sender), and the receiving road's ends (back-off exhausted, a changed
// fingerprint, a refused SAS, a malformed catalog).
#include "gui/transfer/roads.hpp"

#include "agent/base/sas_gate.hpp"
#include "agent/control/messages.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/tests/support/run_until.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/support/virtual_time.hpp"
#include "runtime/timer.hpp"
#include "transport/frame.hpp"
#include "gui/transfer/tests/support/road_links.hpp"
#include "transport/testing/memory_link.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct RoadFixture {
  runtime::testing::VirtualTime vt;
  std::shared_ptr<TransferShared> transfer = std::make_shared<TransferShared>();
  agent::JoinChannels channels = agent::join_channels();
  int repaints = 0;

  RoadFixture() { transfer->value = started_transfer_state(); }

  SessionInputs inputs(std::uint8_t role) {
    SessionInputs in;
    in.role = role;
    in.code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
    in.out_dir = (std::filesystem::temp_directory_path() / "nilvo_gui_roads").string();
    in.progress = agent::make_transfer_progress();
    in.transfer = transfer;
    in.session = transfer->value.session;
    in.host = agent::new_host_state();
    in.repaint = [this] { ++repaints; };
    in.requests = std::move(channels.request_rx);
    in.pauses = std::move(channels.pause_rx);
    return in;
  }
  TransferState state() {
    std::lock_guard lock(transfer->mutex);
    return transfer->value;
  }
};

using agent::test::run_until;

// A hub that refuses the room: the record shows the reason, phase 1, and the road asks again.
TEST(SendingRoad, RefusedJoinsShowTheReason) {
  RoadFixture f;
  auto [tx, rx] = runtime::channel<bool>(1);
  int joins = 0;
  SendRoadSeams seams;
  seams.jitter = [] { return std::uint64_t{0}; };
  seams.connect = [&, tx = std::move(tx)](agent::ConnConfig, std::string, agent::LinkCert) mutable
      -> asio::awaitable<agent::ConnectResult> {
    if (++joins == 4) (void)tx.try_send(true);
    co_return std::unexpected(core::Failure::from_words("signal: room refused"));
  };
  f.vt.rt.block_on(run_until(run_sending_road(f.inputs(0), std::move(seams)), std::move(rx)));
  EXPECT_EQ(joins, 4);
  const auto s = f.state();
  EXPECT_EQ(s.phase, kPhaseConnecting);
  EXPECT_EQ(s.status_line, fill_placeholder(tr("status.reconnecting_reason"), "{reason}", "signal: room refused"));
  EXPECT_GT(f.repaints, 0);
  EXPECT_GE(f.vt.elapsed(), 500ms + 1s + 2s) << "backed off, not every second";
}

// The hub says this client is unauthorized: the road ends by itself with the error (phase 4);
// the tests respect letter case, so an HTTP reason phrase's "Unauthorized" alone is retried.
TEST(SendingRoad, UnauthorizedEndsTheSession) {
  struct Case {
    const char* error;
    bool ends;
  } cases[] = {
      {"signal: unauthorized", true},
      {"signal: client not authorized", true},
      {"signal: 401 Unauthorized", false},
      {"signal: room refused", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_unauthorized(c.error), c.ends) << c.error;
    RoadFixture f;
    int joins = 0;
    auto [tx, rx] = runtime::channel<bool>(1);
    SendRoadSeams seams;
    seams.jitter = [] { return std::uint64_t{0}; };
    seams.connect = [&, tx = std::move(tx), error = std::string(c.error)](agent::ConnConfig, std::string,
                                                                          agent::LinkCert) mutable
        -> asio::awaitable<agent::ConnectResult> {
      if (++joins == 3) (void)tx.try_send(true);
      co_return std::unexpected(core::Failure::from_words(error));
    };
    if (c.ends) {
      f.vt.rt.block_on(run_sending_road(f.inputs(0), std::move(seams)));  // ends by itself
    } else {
      f.vt.rt.block_on(run_until(run_sending_road(f.inputs(0), std::move(seams)), std::move(rx)));
    }
    EXPECT_EQ(joins, c.ends ? 1 : 3) << c.error;
    EXPECT_EQ(f.state().phase, c.ends ? kPhaseFailed : kPhaseConnecting) << c.error;
    if (c.ends) {
      EXPECT_EQ(f.state().status_line, c.error);
    }
  }
}

// The first join waits 600 s for a receiver; once a receiver's session ended every join waits
// 45 s. The receiver here goes away at once (its end of the link closes).
TEST(SendingRoad, PeerWaitsFirstAndLater) {
  RoadFixture f;
  auto [tx, rx] = runtime::channel<bool>(1);
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::shared_ptr<transport::Link>> peers;
  SendRoadSeams seams;
  seams.connect = [&, tx = std::move(tx)](agent::ConnConfig config, std::string, agent::LinkCert) mutable
      -> asio::awaitable<agent::ConnectResult> {
    waits.push_back(config.peer_wait.value_or(0ms));
    if (waits.size() >= 3) {
      (void)tx.try_send(true);
      co_return std::unexpected(core::Failure::from_words("timed out waiting for peer"));
    }
    co_return testing::vanishing_receiver();
  };
  f.vt.rt.block_on(run_until(run_sending_road(f.inputs(0), std::move(seams)), std::move(rx)));
  ASSERT_GE(waits.size(), 3u);  // the road may join again before it is dropped
  EXPECT_EQ(waits[0], 600s);
  EXPECT_EQ(waits[1], 45s);
  EXPECT_EQ(waits[2], 45s);
}

// What each hosting-road event does to the record.
TEST(SendingRoad, HostEventsInTheRecord) {
  const auto now = runtime::SteadyTime{} + 5s;
  TransferState s = started_transfer_state();
  std::uint32_t completed = 0;
  agent::HostLinkUp up{"12-34", 2, true, true, false, nullptr};
  apply_host_event(s, up, true, completed, now);
  EXPECT_EQ(s.phase, kPhaseRunning);
  EXPECT_EQ(s.sas_code, "12-34");
  EXPECT_EQ(s.link_kind, 2);
  EXPECT_EQ(s.relayed, 1);
  EXPECT_EQ(s.ipv6, 1);
  EXPECT_EQ(s.lan, 1) << "the session's LAN flag";
  EXPECT_EQ(s.phase_since, now);

  agent::HostTick tick;
  tick.sample.paths = {{"wlan0", 1000}, {"eth0", 0.5}};
  tick.sample.relay_limited = true;
  const auto flag = s.relay_limited;
  apply_host_event(s, tick, true, completed, now);
  EXPECT_EQ(s.path_rates.size(), 2u);
  EXPECT_TRUE(flag->load());

  agent::HostSendEnded ended;
  ended.outcome = agent::SendOutcome::delivered;
  ended.delivered.complete = true;
  ended.delivered.files = 1;
  apply_host_event(s, ended, true, completed, now);
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(s.phase, kPhaseConnecting);
  // How the receiver's session went, not a reconnect: the road waits for the next receiver.
  EXPECT_TRUE(s.status_line.empty());
  ASSERT_TRUE(s.session_end);
  EXPECT_EQ(send_end_text(*s.session_end), send_end_text(ended));
  // The delivery is worded when it is drawn: its size by the size rule in use then, its average in
  // the speed units of the page (the status bar's).
  ended.delivered.bytes = 5u << 20;
  ended.delivered.bytes_per_sec = 2.5e6;
  set_ui_language("en");
  EXPECT_EQ(send_end_text(ended), "Delivered 1 file(s) \u00b7 5.2 MB \u00b7 avg 20 Mbps");
  storage_units_cell().store(2);
  EXPECT_EQ(send_end_text(ended), "Delivered 1 file(s) \u00b7 5.0 MiB \u00b7 avg 20 Mbps");
  speed_units_cell().store(1);
  EXPECT_EQ(send_end_text(ended), "Delivered 1 file(s) \u00b7 5.0 MiB \u00b7 avg 2.5 MB/s");
  speed_units_cell().store(0);
  storage_units_cell().store(0);
  EXPECT_TRUE(s.session_end_good);
  EXPECT_EQ(s.receivers_served, 1u);
  EXPECT_TRUE(s.sas_code.empty() && s.path_rates.empty());
  EXPECT_FALSE(s.phase_since);

  // The next join's wait runs out with nobody there: the code is hosted again quietly, the last
  // receiver's outcome still told; a refused join says why.
  apply_host_event(s, agent::HostJoinRefused{"timed out waiting for peer", 1s, 1}, true, completed, now);
  EXPECT_EQ(s.phase, kPhaseConnecting);
  EXPECT_TRUE(s.status_line.empty()) << s.status_line;
  ASSERT_TRUE(s.session_end);
  EXPECT_TRUE(s.session_end->outcome == agent::SendOutcome::delivered && s.session_end->delivered.files == 1);
  apply_host_event(s, agent::HostJoinRefused{"signal: room full", 1s, 1}, true, completed, now);
  EXPECT_EQ(s.status_line, fill_placeholder(tr("status.reconnecting_reason"), "{reason}", "signal: room full"));

  // Receivers that left or vanished with nothing are not counted as served; their files and
  // bytes (none) add nothing either.
  for (const auto outcome : {agent::SendOutcome::vanished, agent::SendOutcome::left}) {
    agent::HostSendEnded gone;
    gone.outcome = outcome;
    apply_host_event(s, gone, true, completed, now);
  }
  agent::HostSendEnded partly;
  partly.outcome = agent::SendOutcome::vanished;
  partly.delivered.files = 2;
  partly.delivered.bytes = 10;
  apply_host_event(s, partly, true, completed, now);
  EXPECT_EQ(s.receivers_served, 2u) << "the one that got everything, the one that got two files";
  EXPECT_EQ(s.delivered_files, 3u);
  EXPECT_EQ(completed, 1u);

  // No identity: the window's own words, as the receive road says it.
  {
    set_ui_language("uk");
    TransferState failed = started_transfer_state();
    std::uint32_t none = 0;
    apply_host_event(failed, agent::HostEnded{"identity: no key", "no key"}, false, none, now);
    EXPECT_EQ(failed.phase, kPhaseFailed);
    EXPECT_EQ(failed.status_line, fill_placeholder(tr("status.identity_error"), "{error}", "no key"));
    EXPECT_EQ(failed.status_line, "ідентичність: no key");
    set_ui_language("en");
  }

  // After a receiver took everything, the hub's "unauthorized" is the end of a finished send.
  apply_host_event(s, agent::HostEnded{"signal: unauthorized"}, true, completed, now);
  EXPECT_EQ(s.phase, kPhaseDone);
  EXPECT_TRUE(s.status_line.empty());

  // The fan-out lobby: open, a receiver's row, lost with its reason.
  s = started_transfer_state();
  completed = 0;
  apply_host_event(s, agent::FanoutOpen{}, false, completed, now);
  EXPECT_EQ(s.phase, kPhaseRunning);
  EXPECT_EQ(s.status_line, tr("status.waiting_receivers"));
  apply_host_event(s, agent::FanoutReceiverUp{"r#1", nullptr}, false, completed, now);
  EXPECT_TRUE(s.status_line.empty());
  apply_host_event(s, agent::FanoutPass{{}, {{"r", "5555", false, 0.5, 100, "r#1"}}}, false, completed, now);
  ASSERT_EQ(s.receivers.size(), 1u);
  // A receiver that left is named as its row ("#1"), never by its security code; a link that
  // timed out is told in words, another end in its own.
  s.session_notices.clear();
  agent::FanoutReceiverLost gone{"receiver 5555 ended: control closed: timed out", "5555", "control closed: timed out",
                                 agent::Delivered{}, "r#1"};
  gone.delivered.files = 2;
  apply_host_event(s, gone, false, completed, now);
  gone.error = "version mismatch: peer speaks 3";
  apply_host_event(s, gone, false, completed, now);
  ASSERT_EQ(s.session_notices.size(), 2u);
  EXPECT_EQ(s.session_notices[0], fill_placeholders(tr("host.receiver_lost"), {{"{name}", "#1"}, {"{n}", "2"},
                                                                              {"{error}", tr("host.receiver_went_silent")}}));
  EXPECT_EQ(s.session_notices[1].find("5555"), std::string::npos) << s.session_notices[1];
  EXPECT_NE(s.session_notices[1].find("#1"), std::string::npos) << s.session_notices[1];
  EXPECT_TRUE(s.session_notices[1].ends_with(": version mismatch: peer speaks 3")) << s.session_notices[1];
  apply_host_event(s, agent::FanoutLost{"signal: closed", 1s}, false, completed, now);
  EXPECT_EQ(s.phase, kPhaseConnecting);
  EXPECT_TRUE(s.receivers.empty());
  EXPECT_EQ(s.status_line, fill_placeholder(tr("status.reconnecting_reason"), "{reason}", "signal: closed"));
}

TEST(ReceivingRoad, ReconnectStatus) {
  const auto now = runtime::SteadyTime{} + 7s;
  TransferState s = started_transfer_state();
  s.status_line = "kept";
  reconnect_status(s, agent::Connecting{1}, false, now);
  EXPECT_EQ(s.phase, kPhaseConnecting);
  EXPECT_EQ(s.status_line, "kept") << "the first attempt leaves the line";
  // Another receiver holds the code: the hub's words stand where "no sender yet" would.
  reconnect_status(s, agent::HubRefused{"signal: this code is already in use"}, false, now);
  EXPECT_EQ(s.status_line, tr("status.code_in_use"));
  reconnect_status(s, agent::Connecting{2}, false, now);
  EXPECT_EQ(s.status_line, tr("status.reconnecting"));
  reconnect_status(s, agent::ConnectionLost{"connection lost", 2s, 2}, false, now);
  EXPECT_EQ(s.status_line, fill_placeholder(tr("status.reconnecting_reason"), "{reason}", "connection lost"));
  agent::Connected up;
  up.sas = "9876";
  up.transport = 1;
  up.relayed = false;
  up.ipv6 = true;
  reconnect_status(s, up, true, now);
  EXPECT_EQ(s.phase, kPhaseRunning);
  EXPECT_TRUE(s.status_line.empty()) << "a reconnect reason goes once the link is up";
  EXPECT_EQ(s.sas_code, "9876");
  EXPECT_EQ(s.link_kind, 1);
  EXPECT_EQ(s.ipv6, 1);
  EXPECT_EQ(s.lan, 1);
  EXPECT_EQ(s.phase_since, now);
  EXPECT_FALSE(s.quic_conn);
}

// A receive's ticks: the rate of a download or a speed test is kept (a result told once is not a
// rate), notices pile up for the window until it takes them, a lost link's rate reads 0, and so
// does a download that got nothing for a second (a sender gone quiet), whatever the engine's
// fading average says.
TEST(ReceivingRoad, TicksInTheRecord) {
  using K = agent::ReceiveSample::Kind;
  TransferState s = started_transfer_state();
  EXPECT_FALSE(s.receive_rate.has_value()) << "no rate before the first tick";
  apply_receive_tick(s, agent::ReceiveTick{{"a"}, std::nullopt});
  EXPECT_FALSE(s.receive_rate.has_value());
  struct Case {
    K kind;
    double rate;
    double kept;
    std::int64_t stalled_ms = 0;
  } const cases[] = {{K::Downloading, 3e6, 3e6},     {K::Downloading, 2e6, 2e6, 999}, {K::Downloading, 2e6, 0, 1000},
                     {K::SpeedTest, 9e6, 9e6},       {K::SpeedTestResult, 1e9, 9e6}};
  for (const auto& c : cases) {
    agent::ReceiveSample sample{.kind = c.kind};
    sample.bytes_per_sec = c.rate;
    sample.stalled_ms = c.stalled_ms;
    apply_receive_tick(s, agent::ReceiveTick{{"b"}, sample});
    ASSERT_TRUE(s.receive_rate.has_value());
    EXPECT_EQ(*s.receive_rate, c.kept) << static_cast<int>(c.kind);
  }
  EXPECT_EQ(s.session_notices, (std::vector<std::string>{"a", "b", "b", "b", "b", "b"}));
  // A tick with no counters (paused, or everything saved): the rate drops to nothing.
  apply_receive_tick(s, agent::ReceiveTick{{}, std::nullopt});
  EXPECT_EQ(s.receive_rate, 0.0);
  s.receive_rate = 9e6;
  reconnect_status(s, agent::ConnectionLost{"connection lost", 1s, 1}, false, runtime::SteadyTime{});
  EXPECT_EQ(s.receive_rate, 0.0) << "nothing comes while the road backs off";
}

// How a failed receive ends in words: a full or read-only destination plainly, the sender's
// refusal of the code as such, any other error as it stands.
TEST(ReceivingRoad, EndTexts) {
  const auto now = runtime::SteadyTime{} + 60s;
  EXPECT_EQ(receive_end_text("create partial: No space left on device (os error 28)", std::nullopt, now),
            fill_placeholder(tr("client.receive_stopped"), "{why}", tr("client.fault_full")));
  EXPECT_EQ(receive_end_text("create partial: Read-only file system (os error 30)", std::nullopt, now),
            fill_placeholder(tr("client.receive_stopped"), "{why}", tr("client.fault_read_only")));
  EXPECT_EQ(receive_end_text(agent::peer_refused_code_error(true), std::nullopt, now), tr("web.err_sender_refused_code"));
  // A sender that came back as another program, also after it had fallen silent.
  for (const auto gone : {std::optional<runtime::SteadyTime>{}, std::optional<runtime::SteadyTime>{now - 20s}}) {
    EXPECT_EQ(receive_end_text(agent::fingerprint_changed_error("aa", "bb"), gone, now),
              tr("web.err_sender_identity_changed"));
  }
  EXPECT_EQ(receive_end_text("version mismatch: peer speaks 3", std::nullopt, now), "version mismatch: peer speaks 3");
  EXPECT_EQ(receive_end_text("signal: this code is already in use", std::nullopt, now), tr("client.code_in_use_final"));
}

// A sender that never comes back: twelve attempts in all, each lost one backed off (1 s
// doubling, capped at 20 s), then phase 4 with the error.
TEST(ReceivingRoad, BackOffThenFail) {
  RoadFixture f;
  int attempts = 0;
  std::vector<std::chrono::milliseconds> waits;
  ReceiveRoadSeams seams;
  seams.connect = [&](agent::ConnConfig config, std::optional<agent::LastRoute>,
                      std::optional<std::string>) -> asio::awaitable<agent::ConnectResult> {
    ++attempts;
    waits.push_back(config.peer_wait.value_or(0ms));
    co_return std::unexpected(core::Failure::from_words("connection lost"));
  };
  f.vt.rt.block_on(run_receiving_road(f.inputs(1), agent::LinkCert{}, std::move(seams)));
  EXPECT_EQ(attempts, 12);
  EXPECT_EQ(waits[0], 600s) << "the first attempt waits the whole peer wait";
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], 30s) << i;
  EXPECT_EQ(f.state().phase, kPhaseFailed);
  EXPECT_EQ(f.state().status_line, "connection lost");
  EXPECT_GE(f.vt.elapsed(), 0.5 * (1 + 2 + 4 + 8 + 16) * 1s + 6 * 10s);
  EXPECT_LE(f.vt.elapsed(), (1 + 2 + 4 + 8 + 16) * 1s + 6 * 20s + 1s);
}

// Another sender on a reconnect: the run ends with the fingerprint text, at once.
TEST(ReceivingRoad, ChangedFingerprintEndsTheRun) {
  RoadFixture f;
  int attempts = 0;
  const std::string text = agent::fingerprint_changed_error("aa", "bb");
  ReceiveRoadSeams seams;
  seams.connect = [&](agent::ConnConfig, std::optional<agent::LastRoute>,
                      std::optional<std::string>) -> asio::awaitable<agent::ConnectResult> {
    ++attempts;
    co_return std::unexpected(core::Failure::from_words(text));
  };
  f.vt.rt.block_on(run_receiving_road(f.inputs(1), agent::LinkCert{}, std::move(seams)));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(f.state().phase, kPhaseFailed);
  EXPECT_EQ(f.state().status_line, tr("web.err_sender_identity_changed"));
}

// A refused SAS on the first link: phase 4 with the receive role's refusal, no second attempt.
TEST(ReceivingRoad, RefusedSasEndsTheRun) {
  agent::reset_sas_gate_for_tests();
  agent::set_sas_confirm_mode(agent::SecurityProfile::Paranoid);  // the question is always asked
  agent::set_sas_confirm_handler([](agent::SasPrompt) -> asio::awaitable<bool> { co_return false; });
  const std::string refused = agent::sas_refusal_error(true);  // the refusal with a handler installed
  RoadFixture f;
  int attempts = 0;
  std::shared_ptr<transport::Link> peer;
  ReceiveRoadSeams seams;
  seams.connect = [&](agent::ConnConfig, std::optional<agent::LastRoute>,
                      std::optional<std::string>) -> asio::awaitable<agent::ConnectResult> {
    ++attempts;
    auto [a, b] = transport::testing::memory_link_pair();
    peer = b;
    co_return testing::session_over(a, "1111", 'c');
  };
  f.vt.rt.block_on(run_receiving_road(f.inputs(1), agent::LinkCert{}, std::move(seams)));
  agent::reset_sas_gate_for_tests();
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(f.state().phase, kPhaseFailed);
  EXPECT_EQ(f.state().status_line, refused);
  EXPECT_EQ(f.state().sas_code, "1111") << "the code was shown while the question was open";
}

// A sender whose catalog is not a catalog: the run ends at once, not retried, with the reason on
// the status line and nothing saved.
TEST(ReceivingRoad, AMalformedCatalogEndsTheRunWithItsReason) {
  static constexpr std::string_view kNotACatalog = R"({"files": 7})";
  agent::reset_sas_gate_for_tests();
  agent::set_sas_confirm_mode(agent::SecurityProfile::Simple);  // no question before the catalog
  RoadFixture f;
  SessionInputs in = f.inputs(1);
  const std::filesystem::path out = in.out_dir;
  std::filesystem::remove_all(out);
  int attempts = 0;
  std::vector<std::shared_ptr<transport::Link>> peers;
  ReceiveRoadSeams seams;
  seams.connect = [&](agent::ConnConfig, std::optional<agent::LastRoute>,
                      std::optional<std::string>) -> asio::awaitable<agent::ConnectResult> {
    ++attempts;
    auto [a, b] = transport::testing::memory_link_pair();
    peers.push_back(b);
    runtime::spawn_detached(co_await asio::this_coro::executor, [](std::shared_ptr<transport::Link> peer) -> asio::awaitable<void> {
      auto control = co_await peer->open_bi();
      if (!control) co_return;
      (void)co_await transport::write_ctrl_frame(*control->writer, 6, agent::body_bytes(kNotACatalog));
      while (co_await transport::read_ctrl_frame(*control->reader)) {
      }
    }(b));
    co_return testing::session_over(a, "2222", 'd');
  };
  f.vt.rt.block_on(run_receiving_road(std::move(in), agent::LinkCert{}, std::move(seams)));
  agent::reset_sas_gate_for_tests();
  EXPECT_EQ(f.state().phase, kPhaseFailed);
  const auto parsed = agent::catalog_from_json(kNotACatalog);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(f.state().status_line, parsed.error()) << "the parser's own text, where it stopped";
  EXPECT_EQ(attempts, 1) << "another link to the same sender offers the same catalog";
  EXPECT_TRUE(!std::filesystem::exists(out) || std::filesystem::is_empty(out)) << "nothing saved";
}

}  // namespace
}  // namespace nilvo::gui
