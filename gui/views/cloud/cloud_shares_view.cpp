// The share links: the My shares table (item, access, downloads, expiry, a copy button and the
// row menu with Open, Copy, Edit link and Revoke), the share dialog (its form, then the created
// link with Copy and the mail link) and the edit dialog. Views only set the frame's action;
// opening a link and copying it happen in the frame of the click.

#include "core/percent_encode.hpp"
#include "core/time_left.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/cloud/cloud_view_parts.hpp"
#include "gui/views/cloud/cloud_views.hpp"
#include "platform/browser_launch.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace nilvo::gui::views {

using Kind = CloudAction::Kind;

namespace {

constexpr float kCellHeight = 28;
// shares_table adds these margins and the cell height into its row height, so a change here also
// changes the height of the scroll area.
constexpr float kMarginX = 4, kMarginY = 5;
constexpr float kGridColumnGap = 16, kGridRowGap = 10;

// The order is part of the dialogs' state: share_expiry is an index into this list, while
// edit_expiry is the index plus one, with 0 for keeping the current expiry. Reordering the entries
// changes what both numbers mean.
const std::array<const char*, 5> kExpiryKeys = {"cloud.expiry_never", "cloud.expiry_1h", "cloud.expiry_24h",
                                                "cloud.expiry_7d", "cloud.expiry_30d"};

std::string downloads_text(const cloud::ShareInfo& s) {
  const std::string n = std::to_string(s.downloads);
  // An absent limit means unlimited, so the text then gives the count alone; with 3 downloads and
  // a limit of 10 both numbers are filled in.
  if (s.max_downloads) {
    return fill_placeholders(tr("cloud.share_downloads_max"), {{"{n}", n}, {"{max}", std::to_string(*s.max_downloads)}});
  }
  return fill_placeholders(tr("cloud.share_downloads"), {{"{n}", n}});
}

std::string item_text(const cloud::ShareInfo& s) {
  std::string text = toolkit::bmp_text(s.is_dir ? "\xF0\x9F\x93\x81 " : "\xF0\x9F\x93\x84 ") + s.path;
  if (s.revoked) text += " \xC2\xB7 " + tr("cloud.revoked");
  return text;
}

std::string access_text(bool has_password) {
  return has_password ? tr_or("cloud.access_password", "\xF0\x9F\x94\x92 Password")
                      : tr_or("cloud.access_anyone", "Anyone with link");
}

void copy_link(const std::string& url) { ImGui::SetClipboardText(url.c_str()); }
void open_link(const std::string& url) { (void)platform::open_browser(url); }

// The widest text `of` gives a shown share, with the room a cell keeps after it.
template <class Text>
float widest_cell(const std::vector<cloud::ShareInfo>& shares, bool show_revoked, Text&& of) {
  // Skips the same revoked shares as shares_table does, so a hidden row can't widen a column. With
  // no share shown, the result is just the padding.
  float widest = 0;
  for (const auto& s : shares) {
    if (!s.revoked || show_revoked) widest = std::max(widest, toolkit::text_width(of(s)));
  }
  return widest + ImGui::GetStyle().ItemSpacing.x + 2 * kMarginX;
}

// The download counts and the times left stand whole in their columns (a title may end in "…"),
// in every language and window size.
std::vector<TableColumn> share_columns(float item_width, float downloads, float expiry) {
  // share_cells picks its content by position in this list, so the order here and its switch must
  // change together. The two measured columns have a minimum: a downloads text of 90 still gets
  // 120, one of 150 gets 150.
  return {{tr_or("cloud.column_shared_item", "Shared item"), item_width},
          {tr_or("cloud.column_access", "Access"), 120},
          {tr_or("cloud.column_downloads", "Downloads"), std::max(120.0f, downloads), downloads},
          {tr_or("cloud.column_expiry", "Expiry"), std::max(130.0f, expiry), expiry},
          {std::string(), 44},
          {tr_or("cloud.column_actions", "Actions"), 85}};
}

void share_actions_menu(CloudAction& action, const cloud::ShareInfo& s) {
  // A revoked share keeps just the Copy entry; Open, Edit link and Revoke are left out.
  if (!s.revoked && menu_item(tr("cloud.share_open"))) open_link(s.url);
  if (menu_item(tr("cloud.copy"))) copy_link(s.url);
  if (s.revoked) return;
  // The share is named by its token and not by its row, because row positions shift when the list
  // changes.
  if (menu_item(tr("cloud.edit_share"))) action = CloudAction::of(Kind::EditShare, 0, s.token);
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  if (menu_item(tr("cloud.share_revoke"))) action = CloudAction::of(Kind::AskRevoke, 0, s.token);
  ImGui::PopStyleColor();
}

void share_cells(CloudAction& action, const std::vector<TableColumn>& columns, const cloud::ShareInfo& s,
                 std::int64_t now) {
  // The text cells are aligned to the frame padding so that they sit level with the buttons in the
  // last two columns.
  table_cells(columns, kCellHeight, [&](std::size_t column) {
    switch (column) {
      case 0: ImGui::AlignTextToFramePadding(); cell_text(item_text(s), columns[0].width); return;
      case 1: ImGui::AlignTextToFramePadding(); cell_text(access_text(s.has_password), columns[1].width); return;
      case 2: ImGui::AlignTextToFramePadding(); cell_text(downloads_text(s), columns[2].width); return;
      // Uses the same text and the same `now` as the width measurement in shares_table, so the
      // column fits what is drawn here.
      case 3: ImGui::AlignTextToFramePadding(); cell_text(share_expiry_text(s.expires_at, now), columns[3].width); return;
      case 4:
        if (toolkit::button(toolkit::bmp_text("\xF0\x9F\x93\x8B"))) copy_link(s.url);
        hover_text(tr("cloud.copy"));
        return;
      default:
        if (toolkit::button("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2")) ImGui::OpenPopup("##share-menu");
        // The popup has the same name in every row; the row's PushID in shares_table keeps the
        // menus apart. OpenPopup and BeginPopup have to run under the same ID for the menu to
        // appear.
        if (ImGui::BeginPopup("##share-menu")) {
          share_actions_menu(action, s);
          ImGui::EndPopup();
        }
        return;
    }
  });
}

// The grid of the dialogs: a label column, then the controls 16 points to its right; rows 10
// points apart.
class DialogGrid {
 public:
  // All labels are measured before the first row, so that every control starts at the same x. A
  // label handed to row() but not listed here could run into its control.
  explicit DialogGrid(std::initializer_list<std::string> labels) {
    for (const auto& l : labels) label_width_ = std::max(label_width_, toolkit::text_width(l));
  }
  template <class Control>
  void row(const std::string& label, Control&& control) {
    // The count goes up with each row, and the gap is put before every row except the first.
    if (rows_++ > 0) vgap(kGridRowGap);
    const float x = ImGui::GetCursorPosX();
    ImGui::AlignTextToFramePadding();
    if (!label.empty()) toolkit::label(label, toolkit::kBodySize);
    // The offset counts from the window's left edge, hence the added x. With x at 8 and a widest
    // label of 80, the controls start at 8 + 80 + 16 = 104. An empty label leaves the column blank
    // and the control still lines up.
    ImGui::SameLine(x + label_width_ + kGridColumnGap);
    control();
  }

 private:
  float label_width_ = 0;
  int rows_ = 0;
};

// Takes the keyboard for the password field of a freshly opened dialog: asked where the field is
// drawn and again each frame (with a repaint at once) until the field holds it, or a click went
// elsewhere first.
void password_focus(CloudTab& tab, CloudFocus which, bool before_field) {
  const bool focusing = tab.focus_request == which;
  if (before_field) {
    if (focusing) {
      ImGui::SetKeyboardFocusHere();
      // ImGui hands over the focus in a later frame, so one is requested at once instead of
      // waiting for the next input.
      toolkit::tk().request_repaint(std::chrono::milliseconds(0));
    }
    return;
  }
  // A click ends the request too; otherwise the field would take the keyboard back from whatever
  // the user clicked.
  if (focusing && (ImGui::IsItemActive() || ImGui::IsMouseClicked(ImGuiMouseButton_Left))) {
    tab.focus_request = CloudFocus::None;
  }
}

void help_or_error(const std::optional<std::string>& error, const std::string& help) {
  // Help and error share one place below the form, so an error hides the help until it is cleared.
  if (error) {
    coloured_text(*error, toolkit::tk().palette.error.vec4());
  } else {
    weak_text(help);
  }
}

// Needs share_created to hold a value, which share_dialog_view checks before calling.
void created_view(CloudTab& tab, CloudAction& action) {
  const auto& created = *tab.share_created;
  ImGui::Dummy(ImVec2(460, 0));  // room for the link on one line
  toolkit::label(tr(tab.share_with_password ? "cloud.share_created_password" : "cloud.share_created"), toolkit::kBodySize);
  vgap(4);
  wrapped_label(created.url, toolkit::kMonospaceSize);
  vgap(8);
  if (toolkit::button(tr("cloud.copy"))) copy_link(created.url);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  if (toolkit::link(tr("cloud.email"))) {
    (void)platform::open_mail_link(share_mail_link(tab.share_target ? tab.share_target->name : std::string(), created.url));
  }
  ImGui::SameLine();
  if (toolkit::button(tr("common.close"))) action = CloudAction::of(Kind::CloseShareDialog);
}

}  // namespace

std::string share_expiry_text(std::optional<std::int64_t> expires_at, std::int64_t now) {
  if (!expires_at) return tr("cloud.expiry_never");
  const std::int64_t left = *expires_at - now;
  // The moment of expiry itself counts as expired: with expires_at 1000, `now` at 1000 leaves 0
  // and at 999 leaves 1. The check also keeps a negative difference out of the unsigned cast
  // below.
  if (left <= 0) return tr("cloud.share_expired");
  return fill_placeholders(tr("cloud.share_expires_in"), {{"{d}", core::time_left_text(static_cast<std::uint64_t>(left))}});
}

std::string mail_encode(std::string_view text) { return core::percent_encode(text, false); }

std::string share_mail_link(const std::string& name, const std::string& url) {
  const std::string subject = fill_placeholders(tr("cloud.mail_subject"), {{"{name}", name}});
  const std::string body = fill_placeholders(tr("cloud.mail_body"), {{"{url}", url}});
  // Subject and body are encoded separately, so an "&" in a file name or link stays inside its
  // field, while the "&" written here still divides the two. The recipient is left empty for the
  // user to fill in.
  return "mailto:?subject=" + mail_encode(subject) + "&body=" + mail_encode(body);
}

void shares_table(CloudTab& tab, CloudAction& action, float item_width, std::int64_t now) {
  // Both widths are measured anew on each call, because the counts, the time left and the language
  // can change the texts.
  const float downloads = widest_cell(tab.shares, tab.show_revoked, downloads_text);
  const float expiry = widest_cell(tab.shares, tab.show_revoked,
                                   [&](const cloud::ShareInfo& s) { return share_expiry_text(s.expires_at, now); });
  const auto columns = fit_text_columns(share_columns(item_width, downloads, expiry), ImGui::CalcItemWidth(), 2);
  table_header(columns);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // Has to match what a row draws: the cells, then the line with the creation date, between two
  // margins. With a spacing of 4 and a text line of 14 this is 5 + 28 + 4 + 14 + 5 = 56.
  const float row = kMarginY + kCellHeight + spacing + ImGui::GetTextLineHeight() + kMarginY;
  std::size_t drawn = 0;
  // Counts with the same condition that the loop below uses to skip shares; if the two differed,
  // the area would be too tall or too short for its rows.
  for (const auto& s : tab.shares) drawn += (!s.revoked || tab.show_revoked) ? 1 : 0;
  const float content = static_cast<float>(drawn) * (row + spacing);
  // The list may take the height that is left, less 8, but gets at least 180 even in a low window.
  // A shorter list shrinks to its content and a longer one scrolls.
  const float most = std::max(180.0f, ImGui::GetContentRegionAvail().y - 8);
  ImGui::BeginChild("##cloud-share-rows", ImVec2(ImGui::CalcItemWidth(), std::min(content, most)), false,
                    ImGuiWindowFlags_NoBackground);
  // Counts drawn rows for the striping, while `i` gives the ID. If share 1 of 0 to 2 is hidden,
  // shares 0 and 2 get n = 0 and 1 and still alternate.
  std::size_t n = 0;
  for (std::size_t i = 0; i < tab.shares.size(); ++i) {
    const auto& s = tab.shares[i];
    if (s.revoked && !tab.show_revoked) continue;
    ImGui::PushID(static_cast<int>(i));
    table_row(row, kMarginX, kMarginY, n % 2 == 0, [&] {
      share_cells(action, columns, s, now);
      toolkit::label(fill_placeholders(tr("cloud.share_created_on"), {{"{date}", unix_to_civil(s.created_at)}}),
                     toolkit::kBodySize, false);
    });
    ImGui::PopID();
    ++n;
  }
  ImGui::EndChild();
}

// One dialog with two stages: once share_created holds a value, the link view takes the place of
// the form.
void share_dialog_view(CloudTab& tab, CloudAction& action) {
  if (tab.share_created) {
    created_view(tab, action);
    return;
  }
  const std::string password = tr("cloud.share_password"), expiry = tr("cloud.share_expiry"),
                    limit = tr("cloud.share_max_dl");
  DialogGrid grid{password, expiry, limit};
  grid.row(password, [&] {
    // A dialog that draws its first frame takes the request anew (the action's may have been
    // spent on a frame without it).
    if (ImGui::IsWindowAppearing()) tab.focus_request = CloudFocus::Share;
    password_focus(tab, CloudFocus::Share, true);
    ImGui::SetNextItemWidth(220);
    toolkit::text_field("##cloud-share-password", tab.share_password, ImGuiInputTextFlags_Password,
                        tr("cloud.optional").c_str());
    password_focus(tab, CloudFocus::Share, false);
  });
  grid.row(expiry, [&] {
    // Brings an index outside the list back to 3, the 7 day entry, before it is used to read
    // kExpiryKeys.
    if (tab.share_expiry >= kExpiryKeys.size()) tab.share_expiry = 3;
    if (begin_combo("##cloud-share-expiry", tr(kExpiryKeys[tab.share_expiry]), 220)) {
      for (std::uint8_t i = 0; i < kExpiryKeys.size(); ++i) {
        if (choice(tr(kExpiryKeys[i]), i == tab.share_expiry)) tab.share_expiry = i;
      }
      end_combo();
    }
  });
  grid.row(limit, [&] {
    ImGui::SetNextItemWidth(100);
    // The limit is parsed when the text changes, and the outcome stays in share_form_error, so the
    // message remains on later frames.
    if (toolkit::text_field("##cloud-share-max", tab.share_max_downloads, 0, tr("cloud.unlimited").c_str())) {
      auto parsed = parse_share_limit(tab.share_max_downloads);
      tab.share_form_error = parsed ? std::nullopt : std::optional<std::string>(parsed.error());
    }
  });
  help_or_error(tab.share_form_error, tr_or("cloud.share_limit_help", "Blank means unlimited downloads."));
  vgap(8);
  // The text is parsed again here because share_form_error just reflects the last edit.
  // share_creating keeps the button disabled while a request runs, so a second click can't create
  // another link.
  const bool can = !tab.share_form_error && parse_share_limit(tab.share_max_downloads) && !tab.share_creating;
  ImGui::BeginDisabled(!can);
  if (toolkit::button(tr("cloud.share_create"))) action = CloudAction::of(Kind::CreateShare);
  ImGui::EndDisabled();
  if (tab.share_creating) {
    ImGui::SameLine();
    toolkit::spinner(7);
  }
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(Kind::CloseShareDialog);
}

void share_edit_view(CloudTab& tab, CloudAction& action) {
  const cloud::ShareInfo& share = *tab.edit_share;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Cuts a long path off at the right edge and after one line. The final `true` intersects this
  // with the clipping already in force, so the text can't escape the dialog either.
  ImGui::PushClipRect(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + ImGui::GetTextLineHeightWithSpacing()),
                      true);
  toolkit::label(share.path, toolkit::kBodySize, false);
  ImGui::PopClipRect();
  toolkit::label(access_text(share.has_password), toolkit::kBodySize, false);
  vgap(6);
  const std::string password = tr("cloud.share_password"), expiry = tr("cloud.share_expiry"),
                    limit = tr("cloud.share_max_dl"), keep = tr("cloud.keep_current");
  DialogGrid grid{password, expiry, limit};
  grid.row(password, [&] {
    // Ticking the removal box locks the field, as a new password and the removal exclude each
    // other. The box is drawn below, so the field follows on the next frame.
    ImGui::BeginDisabled(tab.edit_remove_password);
    if (ImGui::IsWindowAppearing()) tab.focus_request = CloudFocus::EditShare;
    password_focus(tab, CloudFocus::EditShare, true);
    ImGui::SetNextItemWidth(220);
    toolkit::text_field("##cloud-edit-password", tab.edit_password, ImGuiInputTextFlags_Password, keep.c_str());
    password_focus(tab, CloudFocus::EditShare, false);
    ImGui::EndDisabled();
  });
  // The removal box appears just for a share that has a password; the blank label puts it under
  // the field.
  if (share.has_password) {
    grid.row(std::string(), [&] { (void)checkbox(tr("cloud.remove_password"), &tab.edit_remove_password); });
  }
  grid.row(expiry, [&] {
    // Valid values run from 0 to 5, one more than in the share dialog, hence `>` here where that
    // one uses `>=`.
    if (tab.edit_expiry > kExpiryKeys.size()) tab.edit_expiry = 0;
    // The test for 0 keeps the index from going below the list. A value of 4 reads entry 3, the 7
    // day one.
    const std::string shown = tab.edit_expiry == 0 ? keep : tr(kExpiryKeys[tab.edit_expiry - 1]);
    if (begin_combo("##cloud-edit-expiry", shown, 220)) {
      if (choice(keep, tab.edit_expiry == 0)) tab.edit_expiry = 0;
      for (std::uint8_t i = 0; i < kExpiryKeys.size(); ++i) {
        if (choice(tr(kExpiryKeys[i]), tab.edit_expiry == i + 1)) tab.edit_expiry = static_cast<std::uint8_t>(i + 1);
      }
      end_combo();
    }
  });
  grid.row(limit, [&] {
    ImGui::SetNextItemWidth(100);
    if (toolkit::text_field("##cloud-edit-max", tab.edit_max_downloads, 0, keep.c_str())) {
      // Uses its own parser because blank has another meaning here: it keeps the current limit,
      // where the share dialog takes it as unlimited.
      auto parsed = parse_edit_limit(tab.edit_max_downloads);
      tab.edit_form_error = parsed ? std::nullopt : std::optional<std::string>(parsed.error());
    }
  });
  help_or_error(tab.edit_form_error, tr_or("cloud.edit_limit_help", "Blank keeps the current limit; 0 means unlimited."));
  vgap(8);
  // The same three conditions as for Create: no error from the last edit, a text that parses now,
  // and no update still running.
  const bool can = !tab.edit_form_error && parse_edit_limit(tab.edit_max_downloads) && !tab.share_updating;
  ImGui::BeginDisabled(!can);
  if (toolkit::button(tr("common.save"))) action = CloudAction::of(Kind::SaveShareEdit);
  ImGui::EndDisabled();
  if (tab.share_updating) {
    ImGui::SameLine();
    toolkit::spinner(7);
  }
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(Kind::CloseEditShare);
}

}  // namespace nilvo::gui::views
