// The transfer page: the conflict with the other tab's session (card, then strip once kept, and
// what its buttons do), the send-target choice, the code-length hint and what stands under the
// form by phase; the form's first row and the save-to strip.
#include "gui/views/transfer/transfer_page.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/views/transfer/code_field.hpp"
#include "gui/views/transfer/send_form.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

SentOffer own_offer(const char* id, const char* to, bool accepted) {
  SentOffer o;
  o.id = id;
  o.to = to;
  o.accepted = accepted;
  return o;
}

struct TransferPage : ::testing::Test {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  void run_session(std::uint8_t role) {
    app.session_role = role;
    app.transfer_shared->value.phase = kPhaseRunning;
  }
};

TEST_F(TransferPage, AReceiveSeenFromTheSendTab) {
  run_session(1);
  app.selected_tab = Page::Send;
  auto m = transfer_page_model(app, true, kPhaseRunning);
  EXPECT_EQ(m.conflict, TransferPageModel::Conflict::Card);
  EXPECT_EQ(m.conflict_title, tr("conflict.receive_active_title"));

  app.conflict_marker = app.session_role;  // Keep session
  m = transfer_page_model(app, true, kPhaseRunning);
  EXPECT_EQ(m.conflict, TransferPageModel::Conflict::Strip);
  EXPECT_EQ(m.strip_text, tr("conflict.strip_receive"));
  EXPECT_FALSE(m.strip_progress) << "no total yet: no percentage, no rate";
  app.transfer_progress->total_bytes = 200;
  app.transfer_progress->done_bytes = 84;
  EXPECT_EQ(transfer_page_model(app, true, kPhaseRunning).strip_progress.value_or("").rfind("42 %  \u00b7  ", 0), 0u);

  // The session on this page's own tab: neither card nor strip.
  app.selected_tab = Page::Receive;
  EXPECT_EQ(transfer_page_model(app, true, kPhaseRunning).conflict, TransferPageModel::Conflict::None);

  open_activity(app);
  EXPECT_TRUE(app.overlay_activity);
  app.selected_tab = Page::Send;
  bool ended = false;
  app.modal_hooks.disconnect_session = [&](GuiApp& a) {
    ended = true;
    a.transfer_shared->value.phase = kPhaseDone;
  };
  app.queue_mode = true;
  disconnect_from_conflict(app);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(app.queue_mode);
  EXPECT_EQ(transfer_page_model(app, false, kPhaseDone).conflict, TransferPageModel::Conflict::None);
}

TEST_F(TransferPage, CodeHintAndTheTagTarget) {
  struct Case {
    std::size_t code;
    bool tag_target;
    bool hint;
  } const cases[] = {{0, false, false}, {1, false, true}, {25, false, true}, {26, false, false}, {25, true, false}};
  app.tag_state.my_tag = "me";
  app.settings.tag_enabled = true;
  app.selected_tab = Page::Send;
  for (const auto& c : cases) {
    app.code_field = std::string(c.code, 'A');
    app.transfer_views.send_to_tag = c.tag_target;
    const auto m = transfer_page_model(app, false, kPhaseIdle);
    EXPECT_TRUE(m.target_toggle);
    EXPECT_EQ(m.tag_target, c.tag_target);
    EXPECT_EQ(m.code_hint.has_value(), c.hint) << c.code << " " << c.tag_target;
  }
  EXPECT_FALSE(transfer_page_model(app, true, kPhaseRunning).target_enabled) << "not under a running session";
  app.tag_state.my_tag.reset();
  EXPECT_FALSE(transfer_page_model(app, false, kPhaseIdle).target_toggle) << "without a tag to send from";
}

TEST_F(TransferPage, WhatStandsUnderTheForm) {
  using B = TransferPageModel::Bottom;
  struct Case {
    Page tab;
    std::uint8_t phase;
    B bottom;
  } const cases[] = {
      {Page::Receive, kPhaseRunning, B::FilesAndStatus}, {Page::Receive, kPhaseFailed, B::Status},
      {Page::Send, kPhaseRunning, B::Status},            {Page::Receive, kPhaseConnecting, B::Nothing},
      {Page::Receive, kPhaseDone, B::Nothing},           {Page::Send, kPhaseIdle, B::Nothing},
  };
  for (const auto& c : cases) {
    app.selected_tab = c.tab;
    app.session_role = static_cast<std::uint8_t>(c.tab);
    EXPECT_EQ(transfer_page_model(app, c.phase == kPhaseRunning, c.phase).bottom, c.bottom) << static_cast<int>(c.phase);
  }
  // A lost link: the receive page keeps its rows and says it reconnects.
  app.transfer_shared->value.status_line = "reconnecting\u2026";
  app.selected_tab = Page::Receive;
  app.session_role = 1;
  EXPECT_EQ(transfer_page_model(app, true, kPhaseConnecting).bottom, B::FilesAndStatus);
  app.selected_tab = Page::Send;
  app.session_role = 0;
  EXPECT_EQ(transfer_page_model(app, true, kPhaseConnecting).bottom, B::Status);

  // A failed receive is told on the Receive page only, not on the Send page.
  app.transfer_shared->value.status_line = "create partial: No space left on device (os error 28)";
  app.session_role = 1;
  EXPECT_EQ(transfer_page_model(app, false, kPhaseFailed).bottom, B::Nothing);
  app.selected_tab = Page::Receive;
  EXPECT_EQ(transfer_page_model(app, false, kPhaseFailed).bottom, B::Status);

  // A receive that ended keeps its rows; with every file saved (and not stopped by the user) it
  // says that it is done, what it saved and where: the folder the receive saved into, not the
  // Save-to field as it reads by the end.
  app.transfer_shared->value.save_folder = "/home/u/Downloads";
  app.settings.out_dir = "/home/u/Elsewhere";
  auto& rows = app.transfer_shared->value.files->rows;
  rows = {{"a.bin", "", 1000, 0, 0, false, agent::ReceiveRowState::Saved},
          {"b.bin", "d/b.bin", 2000, 0, 0, false, agent::ReceiveRowState::Saved}};
  auto m = transfer_page_model(app, false, kPhaseDone);
  EXPECT_EQ(m.bottom, B::Files);
  EXPECT_EQ(m.done_line, fill_placeholders(tr("client.receive_done"), {{"{n}", "2"},
                                                                      {"{size}", format_size(3000)},
                                                                      {"{folder}", "/home/u/Downloads"}}));
  rows[1].state = agent::ReceiveRowState::Listed;
  m = transfer_page_model(app, false, kPhaseDone);
  EXPECT_EQ(m.bottom, B::Files);
  EXPECT_FALSE(m.done_line) << "not every file saved";
  rows[1].state = agent::ReceiveRowState::Saved;
  app.transfer_shared->value.ended_by_user = true;
  EXPECT_FALSE(transfer_page_model(app, false, kPhaseDone).done_line) << "the user stopped it";
  app.selected_tab = Page::Send;
  EXPECT_EQ(transfer_page_model(app, false, kPhaseDone).bottom, B::Nothing);
}

TEST_F(TransferPage, TheFormsFirstRow) {
  using K = FormFirstRow::Kind;
  app.selected_tab = Page::Receive;
  app.session_role = 1;
  auto row = form_first_row(app, true, false, std::string("alice"));
  EXPECT_EQ(row.kind, K::PeerHeading);
  EXPECT_EQ(row.heading, fill_placeholder(tr("status.receiving_from"), "{tag}", "@alice"));
  EXPECT_EQ(form_first_row(app, true, true, std::nullopt).kind, K::Code) << "a code session shows its code";

  app.selected_tab = Page::Send;
  app.session_role = kNoRole;
  EXPECT_EQ(form_first_row(app, false, true, std::nullopt).kind, K::Picker);
  app.offer_creating = true;
  app.transfer_views.offer_target = "bob";
  row = form_first_row(app, false, true, std::nullopt);
  EXPECT_EQ(row.kind, K::OfferCard);
  EXPECT_EQ(row.card_tag, "bob");
  EXPECT_FALSE(row.card_cancel) << "no Cancel while the offer is being created";
  app.offer_creating = false;
  app.outgoing_offer = own_offer("o1", "bob", false);
  row = form_first_row(app, false, true, std::nullopt);
  EXPECT_TRUE(row.card_cancel);
  app.outgoing_offer.reset();  // the service confirmed the cancel
  EXPECT_EQ(form_first_row(app, false, true, std::nullopt).kind, K::Picker);
  EXPECT_EQ(app.transfer_views.offer_target, "bob") << "the choice stays";
  app.outgoing_offer = own_offer("o1", "bob", true);
  EXPECT_EQ(form_first_row(app, false, true, std::nullopt).kind, K::Picker);

  EXPECT_EQ(save_to_width(100), kSaveToMinWidth);
  EXPECT_EQ(save_to_width(420), 400);
  EXPECT_EQ(save_to_width(2000), kSaveToMaxWidth);
}

// The page draws without a session and with one on its own tab, and traces its controls.
TEST_F(TransferPage, DrawsTheFormAndTheSendList) {
  app.overlay_start = false;
  app.selected_tab = Page::Receive;
  app.code_field = "SHORT";
  h.frame();
  EXPECT_NE(testing::traced(app, "field", "code"), nullptr);
  EXPECT_NE(testing::traced(app, "field", "out_dir"), nullptr);
  EXPECT_NE(testing::traced(app, "label", code_min_hint()), nullptr);
  app.selected_tab = Page::Send;
  h.frame();
  EXPECT_NE(testing::traced(app, "zone", tr("host.drop_hint")), nullptr);
  EXPECT_NE(testing::traced(app, "label", tr("form.code_after_start")), nullptr);
}

}  // namespace
}  // namespace nilvo::gui
