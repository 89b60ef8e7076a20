/*
 * Each frame contact_picker advances the tag lookup, may take its answer as the choice, builds a
 * ContactPickerModel from the app state and then draws the field and the suggestions. The model
 * and the suggestions are plain functions of their arguments; changes to the app state happen in
 * contact_picker and apply_pick. The typed text, the chosen target, the edit time and the lookup
 * answer belong together: an edit clears the choice and the answer and sets the time, while a pick
 * sets text and choice and clears the other two. Lookup answers are matched to the text through
 * the form picker_query gives it.
 */
#include "gui/views/transfer/contact_picker.hpp"

#include "gui/views/transfer/recent_tags.hpp"

#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tag_chat.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/view_parts.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace nilvo::gui {

ContactPickerModel contact_picker_model(const std::vector<tag::ContactEntry>& contacts,
                                        const std::vector<std::string>& recent_tags,
                                        const std::optional<std::string>& own_tag, bool refreshing, bool pending,
                                        std::optional<TagLookup> lookup, float form_width) {
  ContactPickerModel m;
  // The picker follows the form between its two limits: a form 200 points wide gives 240, one of
  // 600 gives 420.
  m.width = std::clamp(form_width, kPickerMinWidth, kPickerMaxWidth);
  for (const auto& c : contacts) {
    if (c.state == "trusted") m.trusted.push_back(c.tag);
  }
  for (const auto& t : recent_tags) {
    // The limit counts the names kept, not those looked at, so skipped trusted names and the own
    // tag use up no place. The trusted list must be complete before this loop.
    if (m.recent.size() == kRecentNames) break;
    if (std::find(m.trusted.begin(), m.trusted.end(), t) != m.trusted.end()) continue;
    if (own_tag && *own_tag == t) continue;
    m.recent.push_back(t);
  }
  // Once some contact is known, a refresh in the background no longer counts as loading, so the
  // panel does not flicker between names and a spinner.
  m.loading = refreshing && contacts.empty();
  m.pending = pending;
  m.lookup = std::move(lookup);
  return m;
}

std::string picker_query(std::string_view input) {
  // Trimming comes first so that an "@" behind leading spaces is found: "  @@Alice " becomes
  // "alice". White space after the "@" stays in the query.
  std::string_view q = core::trim_unicode_space(input);
  while (!q.empty() && q.front() == '@') q.remove_prefix(1);
  return core::ascii_lower(q);
}

Suggestions contact_suggestions(const ContactPickerModel& m, std::string_view query) {
  Suggestions s;
  auto matching = [&](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
      // An empty query is found in every name, so an untouched field lists all the names of the
      // model.
      if (n.find(query) != std::string::npos) out.push_back(n);
    }
    return out;
  };
  s.trusted = matching(m.trusted);
  s.trusted_loading = s.trusted.empty() && m.loading;
  s.recent = matching(m.recent);
  if (query.empty()) return s;
  const auto is = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), query) != names.end();
  };
  // A name already listed in full needs no lookup row. A mere partial match does not stop here:
  // with "alice" listed, the query "ali" still goes on to the lookup.
  if (is(m.trusted) || is(m.recent)) return s;
  // A lookup that is due or running hides an earlier answer. After that the answer counts only if
  // it was given for this very query, so an answer to older text is not shown under the new one.
  if (m.pending) {
    s.lookup = Suggestions::Lookup::Loading;
  } else if (m.lookup && m.lookup->query == query) {
    switch (m.lookup->kind) {
      case TagLookup::LookupOutcome::NoSuchTag: s.lookup = Suggestions::Lookup::NotFound; break;
      case TagLookup::LookupOutcome::Failed:
        s.lookup = Suggestions::Lookup::Error;
        s.lookup_text = m.lookup->error;
        break;
      case TagLookup::LookupOutcome::Found:
        s.lookup = Suggestions::Lookup::Found;
        s.lookup_text = m.lookup->tag;
        break;
    }
  }
  return s;
}

// Clearing the edit time and the answer along with the choice leaves no pending edit for a lookup
// to work from, and no old answer beside the picked name.
void apply_pick(GuiApp& app, const std::string& name) {
  app.recipient_text = name;
  app.transfer_views.offer_target = name;
  app.transfer_views.offer_target_edited.reset();
  app.tag_state.lookup.reset();
}

namespace {

void note(const std::string& text) { coloured_label(text, kNoticeAmber, toolkit::kSmallSize); }

bool entry(const std::string& name) {
  const std::string text = "@" + name;
  // ImGui shows only the part before "##" but builds the item's ID from the whole string, so the
  // name itself keeps the entries apart. The model leaves trusted names out of the recent ones,
  // which keeps a name from appearing in both groups with the same ID.
  const bool clicked = ImGui::Selectable((text + "##pick").c_str());
  toolkit::trace_last_item("contact", text);
  return clicked;
}

void weak_row(const std::string& text, bool spin) {
  if (spin) {
    toolkit::spinner(6);
    ImGui::SameLine();
  }
  toolkit::label(text, toolkit::kBodySize, false);
}

// Rows are drawn in a fixed order, and a click only stores the name in picked; the caller applies
// it after drawing, so the state does not change halfway through the panel.
void suggestions_panel(const Suggestions& s, std::optional<std::string>& picked) {
  if (s.trusted_loading) weak_row(tr("contacts.loading"), true);
  if (!s.trusted.empty()) {
    toolkit::label(tr("contacts.trusted"), toolkit::kSmallSize, false);
    for (const auto& n : s.trusted) {
      if (entry(n)) picked = n;
    }
  }
  if (!s.recent.empty()) {
    toolkit::label(tr("contacts.recent"), toolkit::kSmallSize, false);
    for (const auto& n : s.recent) {
      if (entry(n)) picked = n;
    }
  }
  switch (s.lookup) {
    case Suggestions::Lookup::None: break;
    case Suggestions::Lookup::Loading: weak_row(tr("contacts.loading"), true); break;
    case Suggestions::Lookup::NotFound: weak_row(tr("contacts.not_found"), false); break;
    case Suggestions::Lookup::Error: weak_row(s.lookup_text, false); break;
    case Suggestions::Lookup::Found:
      if (entry(s.lookup_text)) picked = s.lookup_text;
      note(tr("contacts.not_contact_note"));
      break;
  }
}

}  // namespace

void contact_picker(GuiApp& app, float form_width) {
  auto& v = app.transfer_views;
  const auto now = app.services.clock().now();
  // The trusted names come from the contacts list: kept fresh while the picker shows.
  if (app.modal_hooks.refresh_contacts) app.modal_hooks.refresh_contacts(app, 60);
  // The lookup of a typed name, 400 ms after the last edit.
  if (auto again = tag_lookup_step(app, app.recipient_text, v.offer_target_edited, now)) {
    toolkit::tk().request_repaint(*again);
  }
  // A lookup that found exactly the typed name chooses it.
  if (!v.offer_target && app.tag_state.lookup && app.tag_state.lookup->kind == TagLookup::LookupOutcome::Found &&
      app.tag_state.lookup->query == picker_query(app.recipient_text)) {
    v.offer_target = app.tag_state.lookup->tag;
  }
  // The model is built before the field is drawn and holds its own copy of the lookup. In the
  // frame of an edit it can therefore carry the answer to the old text; the query comparison in
  // contact_suggestions drops it.
  const ContactPickerModel m =
      contact_picker_model(app.tag_state.contacts, recent_tags_step(app, now), app.tag_state.my_tag, app.tag_state.contacts_loading,
                           v.offer_target_edited.has_value() || app.tag_state.lookup_loading, app.tag_state.lookup, form_width);
  ImGui::BeginGroup();
  ImGui::SetNextItemWidth(m.width);
  if (toolkit::text_field("##recipient", app.recipient_text, 0, tr("contacts.search_hint").c_str())) {
    // An edit forgets the choice and the last lookup's answer: only a lookup of the new text
    // may choose it again.
    v.offer_target.reset();
    app.tag_state.lookup.reset();
    v.offer_target_edited = now;
  }
  toolkit::trace_last_item("field", "recipient");
  // This asks about the last item drawn, so it has to stay ahead of the notes and the panel.
  const bool focused = ImGui::IsItemActive();
  if (v.offer_target &&
      std::find(m.trusted.begin(), m.trusted.end(), *v.offer_target) == m.trusted.end()) {
    note(tr("contacts.not_contact_note"));
  }
  // Computed after the field, so the panel filters by the text as edited in this frame.
  const std::string query = picker_query(app.recipient_text);
  std::optional<std::string> picked;
  // With a choice made, the panel shows only while the field is active; without one it stays,
  // provided there are names or a query to show.
  if ((focused || !v.offer_target) && (!m.trusted.empty() || !m.recent.empty() || !query.empty())) {
    const Suggestions s = contact_suggestions(m, query);
    ImGui::PushItemWidth(m.width);
    card("suggestions", 6, [&] {
      // Estimates the panel's rows: the names, one heading for each group that is not empty, the
      // loading row, and two for a lookup, since a found tag also brings its note. Two trusted
      // names and one recent one without a lookup make 2 + 1 + 1 + 1 = 5. A new kind of row in
      // suggestions_panel has to be counted here too.
      const std::size_t lines = s.trusted.size() + s.recent.size() + (s.trusted.empty() ? 0 : 1) +
                                (s.recent.empty() ? 0 : 1) + (s.trusted_loading ? 1 : 0) +
                                (s.lookup == Suggestions::Lookup::None ? 0 : 2);
      // At least one line is reserved even when nothing matches; above the maximum height the
      // child window scrolls.
      const float height = std::min(kSuggestionsMaxHeight,
                                    ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(std::max<std::size_t>(lines, 1)) + 4);
      ImGui::BeginChild("##suggestions", ImVec2(m.width, height), false, ImGuiWindowFlags_NoBackground);
      suggestions_panel(s, picked);
      ImGui::EndChild();
    });
    ImGui::PopItemWidth();
  }
  ImGui::EndGroup();
  if (picked) apply_pick(app, *picked);
}

}  // namespace nilvo::gui
