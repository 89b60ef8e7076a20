// The receive tab's offer pieces: the file summary of a pending offer, the warning for a sender
// who is not recognised, the accepted-offer notice, and Accept refused while a session runs or
// while the user's own accepted offer waits to be sent.
#include "gui/views/transfer/offer_block.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

// Builds small offers by hand and checks what the receive tab makes of them against the translated
// texts and formatted sizes. The first tests call the helpers for names, rows and the accepted
// notice with plain values. The last one drives accept_pending_offer on a headless app whose modal
// hooks are replaced, so that an accepted offer lands in a local list and a refused one leaves
// only a notice as the last entry of notice_list.
std::vector<signal::TagFile> files(std::size_t n) {
  std::vector<signal::TagFile> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"f" + std::to_string(i + 1), 1});
  return out;
}

signal::TagEvent event(const char* kind, const char* id, const char* from, std::size_t n, std::uint64_t total) {
  signal::TagEvent e;
  e.kind = kind;
  e.id = id;
  e.from = from;
  e.files = files(n);
  e.total_bytes = total;
  return e;
}

TEST(OfferBlock, FileSummary) {
  EXPECT_EQ(offer_file_names(files(0)), tr("offer.files_unreadable"));  // an offer whose list was not readable
  EXPECT_EQ(offer_file_names(files(1)), "f1");
  EXPECT_EQ(offer_file_names(files(2)), "f1, f2");
  // Two names are written out and the rest become a number: 3 - 2 = 1 here, 7 - 2 = 5 below.
  EXPECT_EQ(offer_file_names(files(3)), "f1, f2 +1");
  EXPECT_EQ(offer_file_names(files(7)), "f1, f2 +5");
}

TEST(OfferBlock, RowsAndTheNotice) {
  std::vector<signal::TagEvent> offers = {
      event("offer", "1", "alice", 1, 2048), event("message", "2", "bob", 0, 0), event("offer", "3", "carol", 2, 10),
  };
  // The predicate gets the bare tag, while the row's sender carries the @.
  const auto rows = pending_offer_rows(offers, [](const std::string& t) { return t == "alice"; });
  ASSERT_EQ(rows.size(), 2u) << "only offers";
  EXPECT_EQ(rows[0].sender, "@alice");
  EXPECT_TRUE(rows[0].recognised);
  EXPECT_EQ(rows[0].size, format_size(2048));
  // Bob's message is dropped, so index 1 is carol's offer with its two files.
  EXPECT_FALSE(rows[1].recognised);
  EXPECT_EQ(rows[1].names, "f1, f2");

  const PendingRoom incoming{"room", "alice", std::string("1"), true};
  EXPECT_EQ(accepted_offer_text(incoming, false), fill_placeholder(tr("offer.accepted_ready"), "{tag}", "@alice"));
  EXPECT_EQ(accepted_offer_text(incoming, true), std::nullopt) << "not while a session runs";
  EXPECT_EQ(accepted_offer_text(PendingRoom{"room", "bob", std::nullopt, false}, false), std::nullopt)
      << "the user's own offer is sent, not received";
}

TEST(OfferBlock, AcceptIsRefusedWhileBusyOrWhileTheOwnOfferWaits) {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  std::vector<std::pair<std::string, bool>> accepted;
  app.modal_hooks.accept_offer = [&](GuiApp&, const IncomingOffer& o, bool trust) { accepted.emplace_back(o.id, trust); };
  app.modal_hooks.is_trusted = [](GuiApp&, const std::string& t) { return t == "alice"; };
  const signal::TagEvent offer = event("offer", "7", "alice", 2, 2);

  // The last argument says that a session runs; the refusal must not reach the accept_offer hook.
  accept_pending_offer(app, offer, true);
  EXPECT_TRUE(accepted.empty());
  EXPECT_EQ(app.notice_list.back(), tr("offer.busy_later"));

  app.modal_hooks.own_offer_waiting = [](GuiApp&) -> std::optional<std::string> { return "bob"; };
  accept_pending_offer(app, offer, false);
  EXPECT_TRUE(accepted.empty());
  EXPECT_EQ(app.notice_list.back(), fill_placeholder(tr("offer.send_ready_first"), "{tag}", "@bob"));

  app.modal_hooks.own_offer_waiting = [](GuiApp&) -> std::optional<std::string> { return std::nullopt; };
  accept_pending_offer(app, offer, false);
  // Exactly one entry: the two refusals before added nothing. Its true is the answer of is_trusted
  // for alice, the sender.
  EXPECT_EQ(accepted, (std::vector<std::pair<std::string, bool>>{{"7", true}})) << "a contact is trusted along";
}

}  // namespace
}  // namespace nilvo::gui
