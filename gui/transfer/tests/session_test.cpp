// Starting, stopping and asking a desktop session: the refusals, the code a start chooses, the
// record's start values, the connection settings from the desktop's settings (TURN servers from
// the environment, interfaces, rate cap, fan-out), the stop's phase and the file requests.
#include "gui/transfer/session.hpp"

#include "agent/recv/receiver_session.hpp"
#include "core/code.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nilvo::gui {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessApp;

// Sets (or with none unsets) environment variables for one test, restoring them after.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A send list holding one small file.
void add_one_file(GuiApp& app, const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path file = dir / "a.txt";
  std::ofstream(file) << "hello";
  ASSERT_TRUE(agent::build_catalog(*app.send_list, file.string()).has_value());
}

struct SessionStart : ::testing::Test {
  HeadlessApp h;
  GuiApp& app = *h.app;
  fs::path dir = fs::temp_directory_path() / ("nilvo_gui_session_" + std::to_string(::getpid()));
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SessionStart, RefusedWhileASessionRuns) {
  for (std::uint8_t phase : {kPhaseConnecting, kPhaseRunning}) {
    app.transfer_shared->value.phase = phase;
    app.code_field = "KEEPME";
    app.selected_tab = Page::Receive;
    const auto progress = app.transfer_progress;
    const auto notices = app.notice_list.size();
    start_gui_session(app);
    start_gui_session(app);
    ASSERT_EQ(app.notice_list.size(), notices + 2) << "one notice per attempt";
    EXPECT_EQ(app.notice_list.back(), tr("conflict.already_running"));
    EXPECT_EQ(app.code_field, "KEEPME");
    EXPECT_EQ(app.transfer_progress, progress);
    EXPECT_EQ(app.transfer_shared->value.phase, phase);
    EXPECT_FALSE(app.session_tx);
  }
}

TEST_F(SessionStart, ASendWithNothingToSendDoesNothing) {
  app.selected_tab = Page::Send;
  app.code_field = "OLD";
  const auto notices = app.notice_list.size();
  start_gui_session(app);
  EXPECT_EQ(app.code_field, "OLD");
  EXPECT_EQ(app.notice_list.size(), notices);
  EXPECT_EQ(app.transfer_shared->value.phase, kPhaseIdle);
  EXPECT_FALSE(app.session_tx);
}

// A typed receive code the hub cannot take starts nothing and says why; a tag room's code is not
// a typed one.
TEST_F(SessionStart, ABadReceiveCodeIsRefused) {
  app.selected_tab = Page::Receive;
  app.settings.out_dir = (dir / "out").string();
  struct Case {
    std::string code;
    std::string words;
  } const cases[] = {
      {"ABCDEFGHJKLMNPQRSTUVWXYZ2.+", tr("form.code_bad_characters")},
      {"ABCDEFGHJKLMNPQRST UVWXYZ234", tr("form.code_bad_characters")},
      {std::string(core::kMaxRoomCodeLength + 1, 'A'),
       fill_placeholder(tr("form.code_too_long"), "{n}", std::to_string(core::kMaxRoomCodeLength))},
      {"SHORT", fill_placeholder(tr("form.code_min"), "{n}", std::to_string(core::MIN_ROOM_CODE_LEN))},
  };
  for (const auto& c : cases) {
    app.code_field = c.code;
    const auto notices = app.notice_list.size();
    EXPECT_FALSE(start_gui_session(app)) << c.code;
    ASSERT_EQ(app.notice_list.size(), notices + 1) << c.code;
    EXPECT_EQ(app.notice_list.back(), c.words);
    EXPECT_EQ(app.code_field, c.code) << "the typed code stays to be corrected";
    EXPECT_EQ(app.transfer_shared->value.phase, kPhaseIdle);
  }
}

// A receive whose save folder cannot be one (a file in its place, a path below a file) is
// refused with the engine's reason before anything connects; a folder not made yet is fine.
TEST_F(SessionStart, AnUnusableSaveFolderIsRefused) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  app.selected_tab = Page::Receive;
  app.code_field = "ABCDEFGHJKLMNPQRSTUVWXYZ23456";
  // One refusal is shown at a time: the next one takes the place of the one before.
  const auto notices = app.notice_list.size();
  for (const fs::path& bad : {dir / "file", dir / "file" / "below"}) {
    app.settings.out_dir = bad.string();
    EXPECT_FALSE(start_gui_session(app)) << bad;
    ASSERT_EQ(app.notice_list.size(), notices + 1);
    EXPECT_EQ(app.notice_list.back(), fill_placeholders(tr("client.save_to_unusable"),
                                                        {{"{folder}", bad.string()},
                                                         {"{reason}", "create dest dir: Not a directory (os error 20)"}}));
    EXPECT_EQ(app.transfer_shared->value.phase, kPhaseIdle);
    EXPECT_FALSE(app.session_tx);
  }
  EXPECT_EQ(std::ifstream(dir / "file").get(), 'x') << "the file in the way is left alone";
  app.settings.out_dir = (dir / "not-yet").string();
  EXPECT_TRUE(start_gui_session(app));
  EXPECT_EQ(app.notice_list.size(), notices) << "a receive into a usable folder takes the refusal away";
  disconnect_session(app);
}

// A send always gets a fresh code (twelve words with gen_words, else 30 characters); a receive
// keeps the typed one. Every start resets the record, moves the session number on, makes a fresh
// progress record with the rate cap and opens the channels (the engine's, 64 requests and 8 pauses).
TEST_F(SessionStart, CodeRecordAndChannels) {
  add_one_file(app, dir);
  app.selected_tab = Page::Send;
  app.code_field = "OLD";
  app.settings.bandwidth_mbps = 8;
  app.transfer_shared->value.status_line = "previous";
  app.transfer_shared->value.phase = kPhaseFailed;
  const auto old_progress = app.transfer_progress;
  start_gui_session(app);
  EXPECT_EQ(app.code_field.size(), 30u);
  EXPECT_EQ(app.transfer_shared->value.phase, kPhaseConnecting);
  EXPECT_TRUE(app.transfer_shared->value.status_line.empty());
  EXPECT_EQ(app.transfer_shared->value.session, 1u);
  EXPECT_NE(app.transfer_progress, old_progress);
  ASSERT_TRUE(app.transfer_progress->throttle.has_value());
  EXPECT_EQ(app.session_role, 0);
  EXPECT_TRUE(app.session_tx && app.session_tx2);

  app.transfer_shared->value.phase = kPhaseDone;
  app.settings.gen_words = true;
  start_gui_session(app);
  EXPECT_EQ(std::count(app.code_field.begin(), app.code_field.end(), '-'), 11);
  EXPECT_EQ(app.transfer_shared->value.session, 2u);

  app.transfer_shared->value.phase = kPhaseDone;
  app.selected_tab = Page::Receive;
  app.code_field = "TYPED-CODE-ABCDEFGHJKLMNPQRS";
  app.lan_request = true;
  start_gui_session(app);
  EXPECT_EQ(app.code_field, "TYPED-CODE-ABCDEFGHJKLMNPQRS");
  EXPECT_EQ(app.session_role, 1);
  EXPECT_TRUE(app.session_lan);
}

// An accepted tag offer is taken over only by the start it fits: an incoming one by a receive
// whose code is empty or a tag room's, an own one by a send while it is armed (its acceptance
// arms it, whichever target the Send page shows by then) and no queue runs. Taken over, its
// room is the code, it is the session's offer context and the arm is spent; left, it waits
// unchanged and the context is none. A queue's send keeps the entry's target as its code.
TEST_F(SessionStart, AcceptedOffersAndQueuedCodes) {
  add_one_file(app, dir);
  const PendingRoom incoming{"t#in-room", "alice", "o-in", true};
  const PendingRoom own{"t#out-room", "bob", "o-out", false};
  struct Case {
    const char* name;
    PendingRoom offer;
    Page tab;
    std::string code;
    bool to_tag;  // the Send page targets a tag
    bool armed;
    bool queue;
    bool taken;
    std::string code_after;  // empty: a fresh code (30 characters)
  } cases[] = {
      {"incoming, empty code", incoming, Page::Receive, "", false, false, false, true, "t#in-room"},
      {"incoming, a tag room's code", incoming, Page::Receive, "t#old", false, false, false, true, "t#in-room"},
      {"incoming, a typed code", incoming, Page::Receive, "TYPED-CODE-0000000000000000", false, false, false, false,
       "TYPED-CODE-0000000000000000"},
      {"incoming, on the send tab", incoming, Page::Send, "", false, false, false, false, ""},
      {"own, armed, to a tag", own, Page::Send, "", true, true, false, true, "t#out-room"},
      {"own, armed, the target back to a code", own, Page::Send, "", false, true, false, true, "t#out-room"},
      {"own, not armed, to a tag", own, Page::Send, "", true, false, false, false, ""},
      {"own, armed, a queue runs", own, Page::Send, "queue-target", true, true, true, false, "queue-target"},
      {"own, armed, on the receive tab", own, Page::Receive, "t#typed", true, true, false, false, "t#typed"},
  };
  for (const auto& c : cases) {
    app.transfer_shared->value.phase = kPhaseDone;
    app.pending_room = c.offer;
    app.transfer_views.send_to_tag = c.to_tag;
    app.accepted_offer_armed = c.armed;
    app.queue_mode = c.queue;
    app.selected_tab = c.tab;
    app.code_field = c.code;
    app.lan_request = true;
    EXPECT_TRUE(start_gui_session(app)) << c.name;
    if (c.code_after.empty()) {
      EXPECT_EQ(app.code_field.size(), 30u) << c.name;
    } else {
      EXPECT_EQ(app.code_field, c.code_after) << c.name;
    }
    const auto context = app.offer_context->copy();
    if (c.taken) {
      EXPECT_FALSE(app.pending_room) << c.name;
      EXPECT_EQ(context, c.offer) << c.name;
      EXPECT_FALSE(app.session_lan) << c.name << ": a tag room is met through the hub";
      EXPECT_FALSE(app.accepted_offer_armed) << c.name;
    } else {
      EXPECT_EQ(app.pending_room, c.offer) << c.name;
      EXPECT_EQ(app.accepted_offer_armed, c.armed) << c.name;
      EXPECT_FALSE(context) << c.name;
      EXPECT_TRUE(app.session_lan) << c.name;
    }
  }
  // A refused start leaves the waiting offer for a later one.
  app.pending_room = incoming;
  app.selected_tab = Page::Receive;
  app.code_field.clear();
  EXPECT_FALSE(start_gui_session(app));
  EXPECT_EQ(app.pending_room, incoming);
  EXPECT_EQ(app.code_field, "");
}

// The settings of a session's links: the interfaces that are addresses, in order; the rate cap
// (8 Mbps is 1,000,000 bytes per second, a negative value none); fan-out only for a send without
// the LAN switch; the transport and this transfer's cipher.
TEST_F(SessionStart, ConnectionSettings) {
  EnvGuard env{{"NILVO_TURN_URL", nullptr}};
  SettingsMirror s;
  s.selected_ifaces = {"10.0.0.2", "eth0", "fe80::1"};
  s.bandwidth_mbps = 8;
  s.allow_fanout = true;
  s.transport = 2;
  s.cipher = 3;
  auto send = session_conn_config(s, 0, false);
  ASSERT_EQ(send.interfaces.size(), 2u);
  EXPECT_EQ(send.interfaces[0].to_string(), "10.0.0.2");
  EXPECT_EQ(send.interfaces[1].to_string(), "fe80::1");
  EXPECT_EQ(send.bandwidth_cap, 1000000u);
  EXPECT_TRUE(send.allow_fanout);
  EXPECT_EQ(send.transport, agent::TransportKind::Https);
  EXPECT_EQ(send.cipher, transport::CipherPref::ChaCha20);
  EXPECT_EQ(send.peer_wait, std::chrono::milliseconds(600000));
  EXPECT_TRUE(send.turn_servers.empty());
  EXPECT_FALSE(session_conn_config(s, 0, true).allow_fanout) << "the LAN route has no lobby";
  EXPECT_FALSE(session_conn_config(s, 1, false).allow_fanout);
  EXPECT_EQ(session_conn_config(s, 1, false).bandwidth_cap, 0u);
  s.bandwidth_mbps = -3;
  EXPECT_EQ(session_conn_config(s, 0, false).bandwidth_cap, 0u);
}

// The operator's TURN switch, read at every start through the agent's settings: the URL list
// split at commas and trimmed, fixed credentials as set, or one-hour credentials from a secret.
TEST_F(SessionStart, TurnServersFromTheEnvironment) {
  SettingsMirror s;
  {
    EnvGuard env{{"NILVO_TURN_URL", " turn:a.test:3478 ,, turn:b.test:3478 "},
                 {"NILVO_TURN_SECRET", nullptr},
                 {"NILVO_TURN_USER", nullptr},
                 {"NILVO_TURN_PASS", nullptr}};
    const auto c = session_conn_config(s, 1, false);
    ASSERT_EQ(c.turn_servers.size(), 2u);
    EXPECT_EQ(c.turn_servers[0], (agent::TurnServer{"turn:a.test:3478", "", ""}));
    EXPECT_EQ(c.turn_servers[1], (agent::TurnServer{"turn:b.test:3478", "", ""}));
  }
  {
    EnvGuard env{{"NILVO_TURN_URL", "turn:a.test:3478"}, {"NILVO_TURN_SECRET", "s3cret"}};
    const auto c = session_conn_config(s, 0, false);
    ASSERT_EQ(c.turn_servers.size(), 1u);
    const auto user = std::stoull(c.turn_servers[0].username);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_GE(user, now + 3590);
    EXPECT_LE(user, now + 3610);
    EXPECT_EQ(c.turn_servers[0].credential.size(), 28u);
  }
}

// The stop: phase 3 with "disconnected" even with no session, the channels closed, and what the
// stopped task still writes dropped; the lists keep their rows.
TEST_F(SessionStart, StopEndsTheSessionAndItsWrites) {
  disconnect_session(app);
  EXPECT_EQ(app.transfer_shared->value.phase, kPhaseDone);
  EXPECT_EQ(app.transfer_shared->value.status_line, tr("status.disconnected_msg"));

  add_one_file(app, dir);
  app.selected_tab = Page::Send;
  start_gui_session(app);
  const auto session = app.transfer_shared->value.session;
  app.transfer_shared->value.sas_code = "1234";
  EXPECT_TRUE(write_transfer(*app.transfer_shared, session, [](TransferState& s) { s.phase = kPhaseRunning; }, {}));
  auto requests = std::move(*app.session_tx);
  disconnect_session(app);
  EXPECT_FALSE(app.session_tx);
  EXPECT_FALSE(app.session_tx2);
  EXPECT_EQ(app.transfer_shared->value.phase, kPhaseDone);
  EXPECT_EQ(app.transfer_shared->value.sas_code, "1234");
  int repaints = 0;
  EXPECT_FALSE(write_transfer(*app.transfer_shared, session, [](TransferState& s) { s.phase = kPhaseFailed; },
                              [&] { ++repaints; }));
  EXPECT_EQ(app.transfer_shared->value.phase, kPhaseDone) << "the aborted task's write is dropped";
  EXPECT_EQ(repaints, 0);
  EXPECT_FALSE(transfer_busy(*app.transfer_shared));
}

// A file request goes to the session's channel without waiting and marks its row Downloading
// (a saved row stays saved); without a session nothing changes; the speed-test request is the
// engine's typed one and marks no row.
TEST_F(SessionStart, FileRequests) {
  auto& files = *app.transfer_shared->value.files;
  files.rows.resize(3);
  files.rows[2].state = agent::ReceiveRowState::Saved;
  EXPECT_FALSE(request_file_download(app, {0}));
  EXPECT_EQ(files.rows[0].state, agent::ReceiveRowState::Listed);

  auto channels = agent::join_channels();
  app.session_tx = std::move(channels.requests);
  EXPECT_TRUE(request_file_download(app, {0}));
  EXPECT_TRUE(request_file_download(app, {7})) << "an index beyond the list is still asked";
  EXPECT_TRUE(request_file_download(app, {2}));
  EXPECT_TRUE(request_file_download(app, {agent::kSpeedTestRequest}));
  EXPECT_EQ(files.rows[0].state, agent::ReceiveRowState::Downloading);
  EXPECT_EQ(files.rows[1].state, agent::ReceiveRowState::Listed);
  EXPECT_EQ(files.rows[2].state, agent::ReceiveRowState::Saved);
  for (std::uint64_t want : {0ull, 7ull, 2ull}) {
    auto got = channels.request_rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, agent::DownloadRequest{want});
  }
  EXPECT_EQ(*channels.request_rx.try_recv(), agent::DownloadRequest{agent::kSpeedTestRequest});
}

}  // namespace
}  // namespace nilvo::gui
