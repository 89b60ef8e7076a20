// The running program's composition (compose_gui_app, as main runs it) in a headless context:
// every routine the program calls is set to its family's, and what a step hands to a hook
// reaches the real one.
#include "gui/app/chat_events.hpp"
#include "gui/app/hooks.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/profile_reload.hpp"
#include "gui/app/sas_request.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/tests/support/running_runtime.hpp"
#include "gui/main/compose.hpp"
#include "runtime/oneshot.hpp"
#include "tag/pins.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessApp;
using testing::HeadlessOptions;
using testing::traced;

HeadlessOptions composed(std::shared_ptr<runtime::Runtime> rt) {
  HeadlessOptions o;
  o.make = compose_gui_app;
  o.runtime = std::move(rt);
  return o;
}

// Every hook, modal content and composed routine is set; the record the shell alone builds
// lacks the pages' (so the check sees what a missing registration would leave).
TEST(Composition, TheRunningProgramSetsEveryHook) {
  testing::RunningRuntime rt;
  HeadlessApp h(composed(rt.rt));
  EXPECT_EQ(unset_hooks(*h.app), std::vector<std::string>{});
  h.frame();

  HeadlessApp shell_only;
  const auto missing = unset_hooks(*shell_only.app);
  for (const char* page : {"hooks.settings_page", "hooks.contacts_page", "hooks.storage_page", "hooks.cloud_page",
                           "modal_contents.speedtest", "modal_contents.connection", "account_usage"}) {
    EXPECT_NE(std::find(missing.begin(), missing.end(), page), missing.end()) << page;
  }
}

// The one rule for a slot: the running program has none empty (above), and a step whose slot is
// empty, in a record composed only in part, skips it: each modal still opens (without its
// content), the receive page's offers, the pins' news and a profile reload run on, and nothing
// throws.
TEST(Composition, AStepSkipsAnEmptySlot) {
  std::optional<runtime::OneshotReceiver<std::uint8_t>> asking;  // the SAS question's waiting side
  const struct {
    const char* name;
    std::function<void(GuiApp&)> set_up;
    const char* dialog;  // the modal's title key, when the case opens one
  } cases[] = {
      {"security", [](GuiApp& a) { a.security_level = 3; }, "security.title"},
      {"offer",
       [](GuiApp& a) {
         IncomingOffer offer;
         offer.id = "o-1";
         offer.from = "alice";
         offer.expires_at = 4'000'000'000;
         a.incoming_offers.push_back(offer);
       },
       "offer.incoming_title"},
      {"stop", [](GuiApp& a) { a.stop_confirm_open = true; }, "activity.stop_title"},
      {"reset", [](GuiApp& a) { a.reset_profile_confirm_open = true; }, "account.reset_profile_title"},
      {"diagnostics", [](GuiApp& a) { a.diagnostics_clear_open = true; }, "settings.diagnostics_clear_title"},
      {"sas",
       [&asking](GuiApp& a) {
         auto [tx, rx] = runtime::oneshot<std::uint8_t>();
         asking.emplace(std::move(rx));
         std::lock_guard lock(a.sas_queue->mutex);
         a.sas_queue->value.push_back(SasRequest{.code = "1357-2468", .role = "receiving", .peer_tag = std::nullopt,
                                                 .presented_key = std::nullopt, .reply = std::move(tx)});
       },
       "sas.title"},
      {"pins' news", [](GuiApp& a) { a.pin_news->value.push_back(std::string("pinned")); }, nullptr},
      {"receive page offers",
       [](GuiApp& a) {
         a.overlay_start = false;
         a.selected_tab = Page::Receive;
         signal::TagEvent e;
         e.kind = "offer";
         e.id = "o-2";
         e.from = "bob";
         a.tag_state.pending_offers.push_back(e);
       },
       nullptr},
      {"profile reload", [](GuiApp& a) { reload_profile_state(a, std::nullopt, ProfileReload::Key); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessApp h(composed(nullptr));
    h.app->modal_hooks = {};
    h.app->modal_contents = {};
    EXPECT_NO_THROW({
      c.set_up(*h.app);
      for (int i = 0; i < 3; ++i) h.frame();
    });
    if (c.dialog) {
      EXPECT_NE(traced(*h.app, "dialog", tr(c.dialog)), nullptr);
    }
  }
}

// The connection window shows the path the frame worked out for it, in the settings family's
// content.
TEST(Composition, TheConnectionWindowShowsTheCurrentPath) {
  HeadlessApp h(composed(nullptr));
  h.app->connection_modal_open = true;
  h.app->transfer_shared->value.phase = 2;
  h.app->transfer_shared->value.link_kind = 1;
  h.app->transfer_shared->value.ipv6 = 0;
  h.frame();
  EXPECT_NE(traced(*h.app, "label", fill_placeholder(tr("net.current"), "{path}", tr("statusbar.net_quic"))), nullptr);
}

using ComposedPins = testing::PinsFileTest;

// After "Codes match" for a first-seen tag, the pin is written on the blocking pool and the
// composed reload reads the pins again: an offer from that tag then comes without the "unknown
// sender" warning, and the contact picker reads its recent names again.
TEST_F(ComposedPins, ATrustingSasAnswerMakesTheSenderKnownToTheOfferDialog) {
  testing::RunningRuntime rt;
  HeadlessApp h(composed(rt.rt));
  auto [tx, rx] = runtime::oneshot<std::uint8_t>();
  {
    SasRequest r{.code = "1357-2468", .role = "receiving", .peer_tag = "alice", .presented_key = "KEY-ALICE",
                 .reply = std::move(tx)};
    r.first_time = true;
    std::lock_guard lock(h.app->sas_queue->mutex);
    h.app->sas_queue->value.push_back(std::move(r));
  }
  h.app->transfer_views.recent_tags_read_at = h.clock.now();
  for (int i = 0; i < 3; ++i) h.frame();  // the dialog appears, then takes its size
  ASSERT_TRUE(testing::click_traced(h, "button", tr("sas.accept")));
  EXPECT_EQ(rx.try_recv().value_or(0), 1);
  ASSERT_TRUE(testkit::eventually(
      [&] {
        h.frame();
        return h.app->modal_hooks.is_known(*h.app, "alice");
      },
      10s))
      << "the pins shown were not read again";
  EXPECT_FALSE(h.app->transfer_views.recent_tags_read_at.has_value());

  IncomingOffer offer;
  offer.id = "o-1";
  offer.from = "alice";
  offer.files = {{"notes.txt", 1200}};
  offer.total_bytes = 1200;
  offer.expires_at = 4'000'000'000;
  h.app->incoming_offers.push_back(offer);
  h.frame();
  h.frame();
  ASSERT_NE(traced(*h.app, "dialog", tr("offer.incoming_title")), nullptr);
  EXPECT_EQ(traced(*h.app, "label", tr("offer.unknown_sender")), nullptr);
}

}  // namespace
}  // namespace nilvo::gui
