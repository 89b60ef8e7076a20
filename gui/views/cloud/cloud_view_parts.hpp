#pragma once
// The drawing pieces the cloud tab's views share: the card every block of the browser sits in
// (card_frame: margin 6, corner radius 8, the non-interactive stroke, a soft shadow 1 point down,
// the window fill; the banners change only the fill), centred items, the fixed-width cells of the
// file and share tables, the tab colours and the switch between the file and share views.

#include "gui/toolkit/framed.hpp"
#include "gui/toolkit/palette.hpp"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui::views {

// "—" where a value is missing.
inline constexpr std::string_view kDash = "\xE2\x80\x94";
// An unsigned size as format_size takes it (at most the largest signed 64-bit value).
inline std::int64_t clamp_size(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

// The tab's own colours.
inline constexpr toolkit::Rgba kCloudErrorText{220, 80, 80, 255};
inline constexpr toolkit::Rgba kCloudNoticeText{70, 165, 95, 255};
// The notice banner's fill: premultiplied (9, 41, 20, 26) as this toolkit's straight alpha
// draws it.
inline constexpr toolkit::Rgba kCloudNoticeFill{88, 255, 196, 26};

// The card of a block; `fill` replaces the window fill (the banners), `min_height` pads the
// content. The frame's rectangle.
FrameRect card_frame(const char* id, const std::function<void()>& body, float min_height = 0,
                     const toolkit::Rgba* fill = nullptr);
// The error banner's fill: the theme's error colour at 8 % (premultiplied, drawn as straight
// alpha).
toolkit::Rgba error_banner_fill();

// Moves the cursor so that an item `width` wide is centred in the content region's width.
void centre_next(float width);
// A label centred on its own line.
void centred_label(std::string_view text, float size, bool strong = true);
// A spinner of `size` points (its diameter) centred on its own line.
void centred_spinner(float size);

// One label of the switch between the file view and the share view: strong while selected
// (underlined 4 points below in `accent`, 2.5 wide), weak otherwise, the pointing hand while
// hovered; true when clicked.
bool tab_label(toolkit::Rgba accent, bool selected, std::string_view text);

// A table of fixed-width columns drawn as rows of cells (the file and share tables).
struct TableColumn {
  std::string title;  // empty: no title
  float width = 0;
  float min_width = 0;  // what fit_text_columns leaves it at least (a short text kept whole)
};
// The columns narrowed to `available` when they are wider: all but the last `fixed` ones (the
// buttons) give up width in proportion to what they have above 60 points (or their min_width),
// so that the buttons stay in reach in a small window (their texts are clipped instead).
std::vector<TableColumn> fit_text_columns(std::vector<TableColumn> columns, float available, std::size_t fixed);
// The header row: cells 24 high, titles as plain labels, then a separator.
void table_header(const std::vector<TableColumn>& columns);
// Runs `cell(i)` once per column, each in its own cell `height` high starting at the row's
// cursor, its content clipped to the cell and centred vertically (frame-high content).
void table_cells(const std::vector<TableColumn>& columns, float height, const std::function<void(std::size_t)>& cell);
// A cell's text in the body style, ending in "…" (the whole text on hover) where the column of
// `width` cannot hold it with a gap before the next column.
void cell_text(const std::string& text, float width);
// A row frame `height` high (the margins inside), filled with the theme's faint background when
// `shaded`; `body` draws its content from the margin's corner. The cursor ends under the row.
void table_row(float height, float margin_x, float margin_y, bool shaded, const std::function<void()>& body);

// A menu entry, traced so that the real-window tests can click it.
bool menu_item(const std::string& text);

}  // namespace nilvo::gui::views
