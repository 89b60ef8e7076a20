#pragma once
// The storage page's drawing pieces, shared by its three parts (storage_view.cpp: the page and
// its dialogs; storage_integrations_view.cpp: the heading, the integrations column and the
// connection row; storage_browser_view.cpp: the connection panel and the file browser). Every
// control records at most one action in the frame's cell; a later one replaces an earlier one.

#include "gui/toolkit/palette.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/storage/storage_page.hpp"

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui::views::storage::draw {

inline const ImVec4 kGreen{90 / 255.f, 170 / 255.f, 100 / 255.f, 1};
inline const ImVec4 kRed{220 / 255.f, 80 / 255.f, 80 / 255.f, 1};
inline const ImVec4 kAmber{220 / 255.f, 160 / 255.f, 60 / 255.f, 1};
// Destructive buttons: white text on this fill.
inline constexpr toolkit::Rgba kDestructiveFill{180, 48, 58, 255};

// The rows' and the connection row's menu button.
inline constexpr const char* kMore = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Records an action; a later one in the frame replaces it.
struct Cell {
  std::optional<StorageAction> action;
  void set(ActionKind kind, std::size_t index = 0, std::string text = {}) {
    action = StorageAction{kind, index, std::move(text)};
  }
};

// A text field bound to `value`, traced as "field" under `id`.
bool field(const char* id, std::string& value, float width, const char* hint = nullptr, bool masked = false,
           bool multiline = false);
// A button that is greyed and takes no click unless `enabled`; `why` is its hover text while
// greyed (none: no hover text).
bool button_enabled(std::string_view text, bool enabled, std::string_view why = {});
// A menu entry filling the menu's width, in `colour` when given; greyed unless `enabled`, with
// `why` on hover then (none: no hover text).
bool menu_entry(std::string_view text, bool enabled, std::string_view why, const ImVec4* colour = nullptr);
// A button without a frame (the breadcrumb's crumbs), strong text, greyed unless `enabled`.
bool frameless_button(std::string_view text, bool enabled);
// The hover text of the last item, also while it is greyed; traced as "tooltip" while shown.
void hover(std::string_view text);
// A label at the body size (weak unless `strong`).
void label(std::string_view text, bool strong = false);
std::string required(std::string text, bool is_required);
// `text` cut with "…" to `max_width` points at the current font; a label so cut (at `size`).
using toolkit::elided;
void elided_label(std::string_view text, float max_width, float size, bool strong);

// The provider's display name ("S3" for an id not in the table) and the row's second line
// ("{provider} · {bucket}").
std::string provider_name(std::string_view provider_id);
std::string provider_line(const Profile& p);
// A brand colour "#rrggbb" (the "#" may be missing); grey (107, 114, 128) when it does not read.
toolkit::Rgba provider_colour(std::string_view brand);

// The page's parts.
void heading_row(StorageTab& t, Cell& cell);
void integrations_column(StorageTab& t, Cell& cell);
void connection_row(StorageTab& t, Cell& cell, std::size_t index);
void editor_form(StorageTab& t, const StorageEnv& env, Cell& cell);
void connection_panel(StorageTab& t, Cell& cell);
void remove_dialog_body(const Profile& p, Cell& cell);

}  // namespace nilvo::gui::views::storage::draw
