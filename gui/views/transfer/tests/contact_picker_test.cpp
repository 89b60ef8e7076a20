// The contact picker: trusted and recent names, the query, the suggestions by what is typed and
// what the lookup said, and a pick.
#include "gui/views/transfer/contact_picker.hpp"

#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

// Two trusted contacts around one that is still pending: bert must appear in no list of trusted
// names.
std::vector<tag::ContactEntry> contacts() {
  auto entry = [](const char* tag, const char* state) { return tag::ContactEntry{tag, state, std::nullopt, false, 0}; };
  return {entry("anna", "trusted"), entry("bert", "pendingOut"), entry("carl", "trusted")};
}

// Of the nine pins, anna and carl go as contacts and "me" as the own tag. That leaves p1 to p6 in
// their order, and the list stops at five, so p6 is cut.
TEST(ContactPicker, RecentNamesLeaveOutContactsAndTheOwnTag) {
  const std::vector<std::string> pins = {"p1", "anna", "me", "p2", "carl", "p3", "p4", "p5", "p6"};
  const auto m = contact_picker_model(contacts(), pins, std::string("me"), false, false, std::nullopt, 100);
  EXPECT_EQ(m.trusted, (std::vector<std::string>{"anna", "carl"}));
  EXPECT_EQ(m.recent, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  // The width asked for is held between two limits: 100 is raised to the minimum, 900 is lowered
  // to the maximum.
  EXPECT_EQ(m.width, kPickerMinWidth);
  EXPECT_EQ(contact_picker_model({}, {}, {}, false, false, {}, 900).width, kPickerMaxWidth);
  // Loading shows only while there are no contacts to list; with some already there, the same flag
  // changes nothing.
  EXPECT_TRUE(contact_picker_model({}, {}, {}, true, false, {}, 300).loading);
  EXPECT_FALSE(contact_picker_model(contacts(), {}, {}, true, false, {}, 300).loading);
}

TEST(ContactPicker, Suggestions) {
  // Spaces and both leading @ signs go, and the letters become lower case, so typed text compares
  // with the tags.
  EXPECT_EQ(picker_query("  @@ANNA "), "anna");
  // The shared start for the cases: each one copies it and sets only its own pending flag and
  // lookup.
  const auto base = contact_picker_model(contacts(), {"dora"}, std::nullopt, false, false, std::nullopt, 300);
  using L = Suggestions::Lookup;
  struct Case {
    std::string query;
    bool pending;
    std::optional<TagLookup> lookup;
    std::vector<std::string> trusted, recent;
    L shown;
    std::string text;
  } const cases[] = {
      {"", false, std::nullopt, {"anna", "carl"}, {"dora"}, L::None, ""},
      {"anna", false, std::nullopt, {"anna"}, {}, L::None, ""},  // a trusted name: no lookup
      {"an", true, std::nullopt, {"anna"}, {}, L::Loading, ""},
      {"zed", false, TagLookup{"zed", TagLookup::LookupOutcome::NoSuchTag, "", std::nullopt, ""}, {}, {}, L::NotFound, ""},
      {"zed", false, TagLookup{"zed", TagLookup::LookupOutcome::Found, "zed", std::nullopt, ""}, {}, {}, L::Found, "zed"},
      {"zed", false, TagLookup{"zed", TagLookup::LookupOutcome::Failed, "", std::nullopt, "tag: offline"}, {}, {}, L::Error, "tag: offline"},
      {"zed", false, TagLookup{"zea", TagLookup::LookupOutcome::Found, "zea", std::nullopt, ""}, {}, {}, L::None, ""},  // another name's answer
  };
  // The query filters both name lists: "an" keeps anna and drops carl and dora. A lookup counts
  // only when the name it was asked for equals the query, so the answer for "zea" shows nothing
  // under "zed". An exact trusted name needs no lookup, and a failed one passes its error text
  // through.
  for (const auto& c : cases) {
    auto m = base;
    m.pending = c.pending;
    m.lookup = c.lookup;
    const auto s = contact_suggestions(m, c.query);
    EXPECT_EQ(s.trusted, c.trusted) << c.query;
    EXPECT_EQ(s.recent, c.recent) << c.query;
    EXPECT_EQ(s.lookup, c.shown) << c.query;
    EXPECT_EQ(s.lookup_text, c.text) << c.query;
  }
  auto loading = contact_picker_model({}, {}, std::nullopt, true, false, std::nullopt, 300);
  EXPECT_TRUE(contact_suggestions(loading, "").trusted_loading);
}

TEST(ContactPicker, APickFillsTheFieldAndTheChoice) {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  // An edit time is set first, so the last check proves that the pick clears it, not that it was
  // never set. The pick must also write the same name to both the visible text and the offer's
  // target.
  app.transfer_views.offer_target_edited = h.clock.now();
  apply_pick(app, "dora");
  EXPECT_EQ(app.recipient_text, "dora");
  EXPECT_EQ(app.transfer_views.offer_target, "dora");
  EXPECT_FALSE(app.transfer_views.offer_target_edited);
}

}  // namespace
}  // namespace nilvo::gui
