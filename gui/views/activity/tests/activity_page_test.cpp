// The activity page's model: which cards show in which state, the running session's lines and
// file rows on either side, the started-ago text, and Dismiss back to idle.
#include "gui/views/activity/activity_page.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace nilvo::gui {
namespace {

// Sets the fields the model looks at, `to` and `accepted`, and an id; the rest keep their
// defaults.
SentOffer own_offer(const char* id, const char* to, bool accepted) {
  SentOffer o;
  o.id = id;
  o.to = to;
  o.accepted = accepted;
  return o;
}

using namespace std::chrono_literals;

// `app` refers into `h`, so `h` must stay declared before it. phase() writes without the mutex,
// which activity_model takes itself; leaving out `since` also clears the time an earlier call set.
struct Activity : ::testing::Test {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  runtime::SteadyTime now() { return h.clock.now(); }
  void phase(std::uint8_t p, std::optional<runtime::SteadyTime> since = std::nullopt) {
    app.transfer_shared->value.phase = p;
    app.transfer_shared->value.phase_since = since;
  }
};

// Each case gives phase, role, waiting offer and active sections, then the session, finished and
// empty cards expected from them. The failed send with active sections shows that a finished card
// and another family's transfers can stand together.
TEST_F(Activity, CardsByState) {
  struct Case {
    std::uint8_t phase;
    std::uint8_t role;
    bool offer, sections;
    bool session, finished, empty;
  } const cases[] = {
      {kPhaseIdle, kNoRole, false, false, false, false, true},
      {kPhaseIdle, kNoRole, true, false, false, false, false},  // the waiting offer alone
      {kPhaseConnecting, 1, false, false, true, false, false},
      {kPhaseDone, 1, false, false, false, true, false},
      {kPhaseFailed, 0, false, true, false, true, false},
      {kPhaseDone, kNoRole, false, false, false, false, true},  // dismissed
      {kPhaseIdle, kNoRole, false, true, false, false, false},  // another family's transfers
  };
  // The cases share one app, so each must set the phase, the role and the offer, or the one before
  // would leak into it.
  for (const auto& c : cases) {
    phase(c.phase);
    app.session_role = c.role;
    if (c.offer) {
      app.outgoing_offer = own_offer("o", "bob", false);
    } else {
      app.outgoing_offer.reset();
    }
    const auto m = activity_model(app, now(), std::nullopt, c.sections);
    EXPECT_EQ(m.offer_line.has_value(), c.offer) << static_cast<int>(c.phase);
    EXPECT_EQ(m.session_card, c.session) << static_cast<int>(c.phase);
    EXPECT_EQ(m.finished_card, c.finished) << static_cast<int>(c.phase);
    EXPECT_EQ(m.empty_state, c.empty) << static_cast<int>(c.phase);
    // Redraws are wanted only for a running session or active sections; a finished card or a
    // waiting offer alone asks for none.
    EXPECT_EQ(m.repaint, c.session || c.sections) << static_cast<int>(c.phase);
  }
  // The same offer with `accepted` set, and nothing else going on, must give the empty state.
  app.outgoing_offer = own_offer("o", "bob", true);
  phase(kPhaseIdle);
  app.session_role = kNoRole;
  EXPECT_TRUE(activity_model(app, now(), std::nullopt, false).empty_state) << "an accepted offer counts as none";
}

// Takes one app through connecting, running with and without a tag peer, and the file rows, so
// each step builds on the state the last one left.
TEST_F(Activity, TheRunningReceive) {
  app.session_role = 1;
  app.code_field = "CODE";
  phase(kPhaseConnecting);
  auto m = activity_model(app, now(), std::nullopt, false);
  EXPECT_EQ(m.title, tr("activity.receiving"));
  EXPECT_EQ(m.stop_label, tr("client.disconnect"));
  EXPECT_EQ(m.code, "CODE");
  EXPECT_FALSE(m.started_ago) << "not while connecting";

  struct Ago {
    std::chrono::milliseconds ago;
    // 65 s is 1 minute 5, and an hour adds a third field. 59.9 s must read 0:59: part seconds are
    // cut off, not rounded up to 1:00.
    const char* text;
  } const agos[] = {{65s, "1:05"}, {3600s, "1:00:00"}, {59900ms, "0:59"}};
  for (const auto& a : agos) {
    phase(kPhaseRunning, now() - a.ago);
    EXPECT_EQ(activity_model(app, now(), std::nullopt, false).started_ago,
              fill_placeholder(tr("activity.started_ago"), "{ago}", a.text));
  }
  // code_field still holds CODE here, which proves that the tag wins over a code that is present.
  m = activity_model(app, now(), std::string("alice"), false);
  EXPECT_EQ(m.peer_line, fill_placeholder(tr("status.receiving_from"), "{tag}", "@alice"));
  EXPECT_FALSE(m.code) << "a tag peer instead of the code";
  app.code_field.clear();
  EXPECT_FALSE(activity_model(app, now(), std::nullopt, false).code);

  auto& rows = app.transfer_shared->value.files->rows;
  // One row for each state, then two special ones: "e" is both Listed and pending, where pending
  // must win, and the last has a relative path, which must replace its bare name.
  rows = {{"a", "", 2048, 0, 0, false, agent::ReceiveRowState::Listed},
          {"b", "", 1, 0, 0, false, agent::ReceiveRowState::Downloading},
          {"c", "", 1, 0, 0, false, agent::ReceiveRowState::Paused},
          {"d", "", 1, 0, 0, false, agent::ReceiveRowState::Saved},
          {"e", "", 1, 0, 900, true, agent::ReceiveRowState::Listed},
          {"a1.dat", "folder1/sub/a1.dat", 1, 0, 0, false, agent::ReceiveRowState::Saved}};
  // A total of zero must give 0% and not divide by it.
  app.transfer_progress->total_bytes = 0;
  m = activity_model(app, now(), std::nullopt, false);
  // A folder's files by their paths in it, not their names alone.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", format_size(2048)}, {"b", "0%"}, {"c", tr("client.paused")}, {"d", tr("client.saved")}, {"e", tr("host.hashing")},
      {"folder1/sub/a1.dat", tr("client.saved")}};
  EXPECT_EQ(m.files, want);
  // More bytes done than the total, 20 of 10, must stop at 100%. Index 1 is the Downloading row,
  // the only one that shows a percentage.
  app.transfer_progress->total_bytes = 10;
  app.transfer_progress->done_bytes = 20;
  EXPECT_EQ(activity_model(app, now(), std::nullopt, false).files[1].second, "100%");
}

// The catalog is built from a real file but nothing hashes it here, so its row stays pending and
// shows the hashing text instead of the 5 bytes.
TEST_F(Activity, TheRunningSendListsTheSendList) {
  testkit::ScratchDir dir{"gui-activity"};
  const auto file = dir.path() / "f.bin";
  std::ofstream(file) << "12345";
  ASSERT_TRUE(agent::build_catalog(*app.send_list, file.string()).has_value());
  app.session_role = 0;
  app.session_lan = true;
  // Sending comes from role 0 and the local route from session_lan; the peer and code are left out
  // because this test does not look at them.
  phase(kPhaseRunning, now());
  const auto m = activity_model(app, now(), std::nullopt, false);
  EXPECT_EQ(m.stop_label, tr("host.stop"));
  EXPECT_EQ(m.route, tr("nav.route_lan"));
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].first, "f.bin");
  EXPECT_EQ(m.files[0].second, tr("host.hashing")) << "pending, no estimate yet";
}

// Starts from a failed receive with a status line, a tag peer and a saved row, so that each thing
// to be cleared is there beforehand and the row can be seen to survive.
TEST_F(Activity, DismissGoesBackToIdle) {
  app.session_role = 1;
  phase(kPhaseFailed);
  app.transfer_shared->value.status_line = "connect: refused";
  app.transfer_shared->value.files->rows.push_back({"kept", "", 1, 0, 0, false, agent::ReceiveRowState::Saved});
  app.offer_context->set(PendingRoom{"room", "alice", std::nullopt, true});
  dismiss_finished_session(app);
  EXPECT_EQ(app.session_role, kNoRole);
  EXPECT_EQ(app.transfer_shared->value.phase, kPhaseIdle);
  EXPECT_TRUE(app.transfer_shared->value.status_line.empty());
  EXPECT_FALSE(app.offer_context->copy());
  EXPECT_EQ(app.transfer_shared->value.files->rows.size(), 1u) << "the rows stay";
  EXPECT_TRUE(activity_model(app, now(), std::nullopt, false).empty_state);
}

}  // namespace
}  // namespace nilvo::gui
