/*
 * Draws the General settings page in immediate mode: each draw reads the present values, shows
 * them as choices and applies a click at once. Theme, language and the two flags live in
 * app.settings, and a picked language is also handed to set_ui_language. The units live in
 * process-wide cells instead, which is why units_rows and its setters take no GuiApp. Choices come
 * from small tables that pair a stored word with a translation key, and the option whose word
 * equals the current one is marked. The start-up entries are left to desktop_entries_rows.
 */
#include "gui/views/settings/general_view.hpp"

#include "core/format_bytes.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/settings/desktop_entries_view.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>

namespace nilvo::gui::views {

namespace {

// `value` is the word compared and stored, `key` the translation key. The text is looked up at
// each draw, so the tables stay valid when the language changes.
struct Option {
  const char* value;
  const char* key;
};
constexpr std::array<Option, 3> kThemes = {{{"auto", "settings.theme_auto_opt"},
                                            {"light", "settings.theme_light_opt"},
                                            {"dark", "settings.theme_dark_opt"}}};
constexpr std::array<Option, 2> kSpeeds = {{{"mbps", "settings.speed_mbps"}, {"mbs", "settings.speed_mbs"}}};
constexpr std::array<Option, 3> kStorage = {
    {{"mb", "settings.storage_mb"}, {"gb", "settings.storage_gb"}, {"mib", "settings.storage_mib"}}};

// `pick` is a plain function pointer that gets only the word, which suits the two unit setters. If
// `current` matches no option, none is marked.
template <std::size_t N>
void choice_row(const std::array<Option, N>& options, const std::string& current, void (*pick)(std::string_view)) {
  for (std::size_t i = 0; i < N; ++i) {
    const std::string text = tr(options[i].key);
    // The first option starts the row. Each later one is measured with the text it is drawn with
    // and joins the line only if it fits, so a long translation wraps between options.
    if (i > 0) (void)toolkit::same_line_if_fits(toolkit::text_width(text));
    if (choice(text, current == options[i].value)) pick(options[i].value);
  }
}

void theme_rows(GuiApp& app) {
  strong_text(tr("settings.theme"));
  for (std::size_t i = 0; i < kThemes.size(); ++i) {
    const std::string text = tr(kThemes[i].key);
    if (i > 0) (void)toolkit::same_line_if_fits(toolkit::text_width(text));
    // choose_theme also needs the app, which choice_row's `pick` cannot carry, so the same loop is
    // written out here.
    if (choice(text, app.settings.theme == kThemes[i].value)) choose_theme(app, kThemes[i].value);
  }
  vgap(18);
}

void language_rows(GuiApp& app) {
  strong_text(tr("settings.language"));
  if (begin_combo("##language", language_closed_text(app.settings.language), 280)) {
    if (choice(tr("settings.language_auto"), app.settings.language == "auto")) choose_language(app, "auto");
    // The endonyms are shown as they stand, without tr, so users can find their own language
    // whatever the window speaks at the moment.
    for (const auto& row : language_table()) {
      if (choice(row.endonym, app.settings.language == row.code)) choose_language(app, std::string(row.code));
    }
    end_combo();
  }
  vgap(20);
}

// The widest text of `options`.
template <std::size_t N>
float widest(const std::array<Option, N>& options) {
  float w = 0;
  for (const auto& o : options) w = std::max(w, toolkit::text_width(tr(o.key)));
  return w;
}

void units_rows() {
  const float labels = std::max(toolkit::text_width(tr("settings.speed_units")), toolkit::text_width(tr("settings.storage_units")));
  // The test uses the widest single choice, not the whole row, since choices can wrap in their
  // column. With labels of 120 and 90 and widest choices of 60 and 110, it needs 120 + 16 + 110 =
  // 246; anything less takes the stacked form.
  if (labels + 16 + std::max(widest(kSpeeds), widest(kStorage)) > ImGui::GetContentRegionAvail().x) {
    // Too narrow for a label and a choice side by side (a window below the smallest size): each
    // label above its choices.
    strong_text(tr("settings.speed_units"));
    choice_row(kSpeeds, speed_units_word(), choose_speed_units);
    vgap(8);
    strong_text(tr("settings.storage_units"));
    choice_row(kStorage, storage_units_word(), choose_storage_units);
    vgap(20);
    // Leaves before the style variable is pushed, so this path has nothing to pop.
    return;
  }
  // 16 points between the two columns, 8 between the rows.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 4));
  // Cell padding counts on both sides: 8 + 8 gives the 16 and 4 + 4 the 8. EndTable may run only
  // when BeginTable returned true, while PopStyleVar must run either way because the push did.
  if (ImGui::BeginTable("##units", 2, ImGuiTableFlags_SizingFixedFit)) {
    // The choices take what the labels leave, and wrap within it on a narrow window.
    ImGui::TableSetupColumn("##unit", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("##choices", ImGuiTableColumnFlags_WidthStretch);
    // The labels' column fits its text: they never wrap (the page's texts do).
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // In ImGui a negative position turns wrapping off. It is popped before the next column so that
    // it covers the label alone.
    ImGui::PushTextWrapPos(-1.0f);
    strong_text(tr("settings.speed_units"));
    ImGui::PopTextWrapPos();
    ImGui::TableNextColumn();
    choice_row(kSpeeds, speed_units_word(), choose_speed_units);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::PushTextWrapPos(-1.0f);
    strong_text(tr("settings.storage_units"));
    ImGui::PopTextWrapPos();
    ImGui::TableNextColumn();
    choice_row(kStorage, storage_units_word(), choose_storage_units);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  vgap(20);
}

}  // namespace

std::string language_closed_text(std::string_view code) {
  if (code == "auto") return tr("settings.language_auto");
  for (const auto& row : language_table()) {
    if (row.code == code) return std::string(row.endonym);
  }
  return "English";
}

// `code` is moved from, so the UI language has to be set from the stored setting and not from the
// parameter.
void choose_language(GuiApp& app, std::string code) {
  app.settings.language = std::move(code);
  set_ui_language(app.settings.language);
}

void choose_theme(GuiApp& app, std::string theme) { app.settings.theme = std::move(theme); }

std::string speed_units_word() { return speed_units_cell().load() == 1 ? "mbs" : "mbps"; }

std::string storage_units_word() { return std::string(core::storage_units_word(core::storage_units_in_use())); }

// Any word but "mbs" stores 0, and speed_units_word reads any number but 1 as "mbps", so an
// unknown word ends up as bits.
void choose_speed_units(std::string_view word) { speed_units_cell().store(word == "mbs" ? 1 : 0); }

// Every size and byte rate of the window reads the cell, so the page in view follows from the
// next frame; the settings save writes the choice.
void choose_storage_units(std::string_view word) {
  storage_units_cell().store(static_cast<std::uint8_t>(core::storage_units_of(std::string(word))));
}

void settings_general_view(GuiApp& app) {
  heading(tr("settings.sec_general"));
  theme_rows(app);
  language_rows(app);
  units_rows();
  strong_text(tr("settings.startup"));
  desktop_entries_rows(app);
  // Bound straight to the setting, as is the start page box below: a tick changes the field with
  // no setter in between.
  checkbox(tr("settings.resume_on_start"), &app.settings.resume_on_start);
  small_weak(tr("settings.resume_on_start_note"));
  checkbox(tr("start.show_startup_page"), &app.settings.show_start_page);
}

}  // namespace nilvo::gui::views
