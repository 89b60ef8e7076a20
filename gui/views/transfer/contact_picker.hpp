#pragma once
// The contact picker of the form's "To a @tag" row: a search field over the recipient text and,
// under it, a panel of suggestions: the trusted contacts and the tags met recently that contain
// the typed query, and, for another name, the answer of the tag lookup when there is one. A
// click (or a lookup that found exactly the typed name) chooses the recipient; any edit forgets
// the choice. A pure model (contact_picker_model, contact_suggestions) and a thin draw
// (contact_picker). The lookup is the tag state's (tag_lookup_step, 400 ms after the last edit).

#include "gui/app/record.hpp"
#include "tag/records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

inline constexpr float kPickerMinWidth = 240;
inline constexpr float kPickerMaxWidth = 420;
inline constexpr float kSuggestionsMaxHeight = 180;
inline constexpr std::size_t kRecentNames = 5;

// What the picker shows, from the contacts, the recent tags (most recent first), the user's own
// tag and the state of the lookup.
struct ContactPickerModel {
  float width = kPickerMinWidth;
  std::vector<std::string> trusted;  // every trusted contact, in list order
  std::vector<std::string> recent;   // up to five, neither trusted nor the user's own
  bool loading = false;              // a refresh runs and no contact is known yet
  bool pending = false;              // a lookup is due or running
  std::optional<TagLookup> lookup;
};

ContactPickerModel contact_picker_model(const std::vector<tag::ContactEntry>& contacts,
                                        const std::vector<std::string>& recent_tags,
                                        const std::optional<std::string>& own_tag, bool refreshing, bool pending,
                                        std::optional<TagLookup> lookup, float form_width);

// The query: the input trimmed, every leading "@" taken off, ASCII letters lowercased.
std::string picker_query(std::string_view input);

// The panel's content for `query`, top to bottom.
struct Suggestions {
  std::vector<std::string> trusted;  // shown under the trusted heading
  bool trusted_loading = false;      // none matched and the contacts are loading
  std::vector<std::string> recent;
  enum class Lookup : std::uint8_t { None, Loading, NotFound, Error, Found };
  Lookup lookup = Lookup::None;
  std::string lookup_text;  // the error text, or the found tag
};
Suggestions contact_suggestions(const ContactPickerModel& m, std::string_view query);

// A name clicked in the panel (or found): the recipient text and the choice become it.
void apply_pick(GuiApp& app, const std::string& name);

// Draws the picker over app.recipient_text and app.transfer_views.
void contact_picker(GuiApp& app, float form_width);

}  // namespace nilvo::gui
