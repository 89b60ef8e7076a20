// The cloud browser, the body of the cloud page: the Files and Shared links switch, then one of
// three states (the sign-in card, the connecting card, or connected: a banner, the My shares view
// or the file view, and the transfers card). The file view holds the toolbar, the settings card,
// the speed-test window, the breadcrumbs, the new-folder row and the listing area. Views only set
// the frame's action; the speed-test window's close and the "Show revoked" box are the only
// changes made while drawing.

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/modal.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/cloud/cloud_view_parts.hpp"
#include "gui/views/cloud/cloud_views.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace nilvo::gui::views {

using Kind = CloudAction::Kind;

namespace {

// A mark ("✕ ", "✓ ") and the text after it in `colour`, the text wrapping at `wrap` (a local x;
// 0: where the card wraps).
void marked_text(std::string_view mark, const std::string& text, toolkit::Rgba colour, float wrap = 0) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  toolkit::label(mark, toolkit::kBodySize);
  ImGui::SameLine(0, 0);
  if (wrap > 0) ImGui::PushTextWrapPos(wrap);
  toolkit::label(text, toolkit::kBodySize);
  if (wrap > 0) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A long text (a file's name, the service's reply) wraps inside the card: it never runs off, nor
// into the card's right margin (the card's own wrap position, card_frame, when one is set).
float wrap_here() {
  const float line_end = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  const float card_edge = ImGui::GetCurrentWindowRead()->DC.TextWrapPos;  // 0 or less: none set
  return card_edge > 0 ? std::min(line_end, card_edge) : line_end;
}

void error_line(const std::string& text) { marked_text("\xE2\x9C\x95 ", text, kCloudErrorText, wrap_here()); }

void wrapped_weak(const std::string& text) {
  ImGui::PushTextWrapPos(wrap_here());
  toolkit::label(text, toolkit::kBodySize, false);
  ImGui::PopTextWrapPos();
}

// A button drawn without frame or fill (text only); traced.
bool frameless_button(const std::string& text, float min_height = 0) {
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const ImVec2 size(0, std::max(min_height, ImGui::GetFrameHeight()));
  const bool clicked = ImGui::Button(text.c_str(), size);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  toolkit::trace_last_item("button", text);
  return clicked;
}

// The "⟳" button: text size 16, at least 32 by 32 points, its hover text "Refresh".
bool refresh_button(const char* id) {
  ImGui::PushFont(toolkit::tk().fonts.at(16));
  const std::string text = std::string("\xE2\x9F\xB3##") + id;
  const bool clicked = ImGui::Button(text.c_str(), ImVec2(32, 32));
  ImGui::PopFont();
  toolkit::trace_last_item("button", "\xE2\x9F\xB3");
  hover_text(tr_or("common.refresh", "Refresh"));
  return clicked;
}

float button_width(const std::string& text) { return toolkit::text_width(text, true); }

void mode_tabs(CloudTab& tab, CloudAction& action) {
  const toolkit::Rgba accent = toolkit::tk().palette.selection_fill;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(22, ImGui::GetStyle().ItemSpacing.y));
  if (tab_label(accent, !tab.show_shares, tr_or("cloud.files", "Files"))) action = CloudAction::of(Kind::ShowFiles);
  ImGui::SameLine();
  // The links that work: a revoked one is listed only when asked for (Show revoked).
  const auto live = std::count_if(tab.shares.begin(), tab.shares.end(), [](const cloud::ShareInfo& s) { return !s.revoked; });
  const std::string shared = cloud_text("cloud.shared_links_count", "Shared links ({n})", "n", std::to_string(live));
  if (tab_label(accent, tab.show_shares, shared)) action = CloudAction::of(Kind::ShowShares);
  ImGui::PopStyleVar();
}

void signin_card(CloudAction& action) {
  card_frame("signin", [&] {
    vgap(24);
    centred_label(tr("cloud.signin_needed"), toolkit::kHeadingSize);
    vgap(12);
    const std::string text = tr("cloud.signin_button");
    centre_next(button_width(text));
    if (toolkit::button(text)) action = CloudAction::of(Kind::SignIn);
  }, 150);
}

void connecting_card(CloudTab& tab, CloudAction& action) {
  card_frame("connecting", [&] {
    if (tab.no_cloud_here) {
      // Nothing to connect to: no spinner, the title and what still works (transfers with a
      // code: whether this hub has tags and chat is the Contacts page's to say). Neither the
      // hub's raw reply, which the title says in words, nor a Retry, which cannot help: the tab
      // asks again by itself every minute.
      toolkit::label(tr("cloud.no_cloud_title"), toolkit::kHeadingSize);
      vgap(4);
      wrapped_weak(tr("cloud.no_cloud_body"));
      return;
    }
    ImGui::AlignTextToFramePadding();
    toolkit::spinner(9);
    ImGui::SameLine();
    toolkit::label(tr("cloud.connecting"), toolkit::kHeadingSize);
    if (tab.error) {
      vgap(8);
      error_line(*tab.error);
      if (toolkit::button(tr_or("common.retry", "Retry"))) action = CloudAction::of(Kind::Retry);
    }
  });
}

// The free plan holds no files: the file view says so and offers no upload.
void plan_card() {
  card_frame("plan", [&] {
    vgap(12);
    toolkit::label(tr("cloud.plan_no_storage_title"), toolkit::kHeadingSize);
    vgap(4);
    wrapped_weak(tr("cloud.plan_no_storage_body"));
    vgap(12);
  });
}

// One banner at most: the error (with Retry and dismiss), else the notice.
void banner(CloudTab& tab, CloudAction& action) {
  if (tab.error) {
    const toolkit::Rgba fill = error_banner_fill();
    card_frame("error", [&] {
      ImGui::AlignTextToFramePadding();
      marked_text("\xE2\x9C\x95 ", *tab.error, kCloudErrorText,
                  ImGui::GetCursorPosX() + std::max(120.0f, ImGui::GetContentRegionAvail().x - 170));
      // Retry only where fetching again can help (a failed fetch), never after a refusal.
      const std::string retry = tab.error_retry ? tr_or("common.retry", "Retry") : std::string(), dismiss = tr("s3.dismiss");
      const float spacing = ImGui::GetStyle().ItemSpacing.x;
      (void)toolkit::same_line_if_fits((retry.empty() ? 0 : button_width(retry) + spacing) + button_width(dismiss));
      if (!retry.empty()) {
        if (toolkit::button(retry)) action = CloudAction::of(Kind::Retry);
        ImGui::SameLine();
      }
      if (toolkit::button(dismiss)) action = CloudAction::of(Kind::DismissError);
    }, 0, &fill);
    vgap(8);
  } else if (tab.notice) {
    card_frame("notice", [&] {
      marked_text("\xE2\x9C\x93 ", *tab.notice, kCloudNoticeText, wrap_here());
    }, 0, &kCloudNoticeFill);
    vgap(8);
  }
}

void centred_listing(float spinner_size) {
  vgap(28);
  centred_spinner(spinner_size);
  vgap(8);
  centred_label(tr("s3.listing"), toolkit::kBodySize, false);
}

// --- My shares -------------------------------------------------------------------------------------

void shares_header(CloudTab& tab, CloudAction& action) {
  ImGui::AlignTextToFramePadding();
  toolkit::label(tr("cloud.my_shares"), toolkit::kHeadingSize);
  if (tab.shares_loading) {
    ImGui::SameLine();
    toolkit::spinner(7);
    ImGui::SameLine();
    toolkit::label(tr("s3.listing"), toolkit::kBodySize, false);
  }
  const std::string revoked = tr("cloud.show_revoked");
  const float box = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + toolkit::text_width(revoked);
  const float group = box + ImGui::GetStyle().ItemSpacing.x + 32;
  if (toolkit::same_line_if_fits(group)) toolkit::align_right(group);
  (void)checkbox(revoked, &tab.show_revoked);
  ImGui::SameLine();
  ImGui::BeginDisabled(tab.shares_loading);
  if (refresh_button("shares")) action = CloudAction::of(Kind::ShowShares);
  ImGui::EndDisabled();
}

void shares_view(CloudTab& tab, CloudAction& action, std::int64_t now_unix) {
  shares_header(tab, action);
  toolkit::label(tr_or("cloud.shares_help", "Manage every link created from your Nilvo Cloud files."), toolkit::kBodySize,
                 false);
  vgap(8);
  if (tab.shares.empty() && tab.shares_loading) {
    centred_listing(22);
  } else if (!tab.shares.empty()) {
    const float item_width = std::max(180.0f, ImGui::GetContentRegionAvail().x - 519);
    card_frame("shares", [&] { shares_table(tab, action, item_width, now_unix); });
  } else {
    card_frame("shares-empty", [&] {
      vgap(20);
      centred_label(tr("cloud.shares_none"), toolkit::kHeadingSize);
      centred_label(tr_or("cloud.shares_empty_body", "Create a link from a file or folder in the Files view."),
                    toolkit::kBodySize, false);
      vgap(10);
      const std::string browse = tr_or("cloud.browse_files", "Browse files");
      centre_next(button_width(browse));
      if (toolkit::button(browse)) action = CloudAction::of(Kind::ShowFiles);
    }, 130);
  }
}

// --- the file view -----------------------------------------------------------------------------

// `writes`: the plan may store files (the free plan lists and downloads only: no upload, no new
// folder).
void cloud_toolbar(CloudTab& tab, CloudAction& action, bool busy, bool writes) {
  ImGui::BeginDisabled(busy);
  if (writes) {
    if (toolkit::button(tr("s3.upload_file"))) action = CloudAction::of(Kind::UploadFiles);
    ImGui::SameLine();
    if (toolkit::button(tr("s3.upload_folder"))) action = CloudAction::of(Kind::UploadFolder);
    hover_text(tr("s3.upload_folder_tip"));
    ImGui::SameLine();
    if (toolkit::button(tr("s3.new_folder"))) action = CloudAction::of(Kind::OpenNewFolder);
  }
  // The right-hand group: "⚡ Speedtest", "⚡ QUIC" and its switch, "⟳".
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const std::string speedtest = tr("cloud.speedtest"), quic = tr("cloud.quic_toggle");
  const float group = button_width(speedtest) + 10 + spacing + toolkit::text_width(quic) + spacing + 40 + 10 +
                      2 * spacing + 32;
  if (toolkit::same_line_if_fits(group)) toolkit::align_right(group);
  if (toolkit::button(speedtest)) action = CloudAction::of(Kind::StartSpeedtest);
  hover_text(tr("cloud.speedtest_tip"));
  ImGui::SameLine();
  hgap(10);
  ImGui::EndDisabled();
  ImGui::AlignTextToFramePadding();
  toolkit::label(quic, toolkit::kBodySize);  // never greyed
  hover_text(tr("cloud.quic_tip"));
  ImGui::SameLine();
  // A service without its QUIC endpoint: the switch is off and greyed, and says why.
  const bool no_plane = tab.quic_plane == false;
  ImGui::BeginDisabled(busy || no_plane);
  bool on = tab.quic_uploads && !no_plane;  // a copy: the dispatcher flips the record's flag
  if (toolkit::toggle_switch("##cloud-quic", &on).changed) action = CloudAction::of(Kind::ToggleQuic);
  toolkit::trace_last_item("switch", "cloud-quic");
  ImGui::EndDisabled();
  hover_text(quic_switch_tip(tab));  // shown on a greyed switch too
  ImGui::SameLine();
  hgap(10);
  ImGui::BeginDisabled(busy);  // greyed only while the browser waits, whatever the switch's state
  if (refresh_button("files")) action = CloudAction::of(Kind::Refresh);
  ImGui::EndDisabled();
}

void new_folder_row(CloudTab& tab, CloudAction& action) {
  ImGui::AlignTextToFramePadding();
  toolkit::label(tr("s3.new_folder_label"), toolkit::kBodySize);
  ImGui::SameLine();
  // Typing goes to the name once the row opens: the focus is taken on the row's first frame
  // only, so that a click on Create or Cancel is not taken back by the field.
  ImGui::SetNextItemWidth(260);
  if (tab.focus_request == CloudFocus::NewFolder) {
    ImGui::SetKeyboardFocusHere();
    tab.focus_request = CloudFocus::None;
  }
  if (toolkit::text_field("##cloud-new-folder", tab.new_folder_name, ImGuiInputTextFlags_EnterReturnsTrue)) {
    action = CloudAction::of(Kind::CommitNewFolder);
  }
  toolkit::trace_last_item("field", "cloud-new-folder");
  ImGui::SameLine();
  if (toolkit::button(tr("common.create"))) action = CloudAction::of(Kind::CommitNewFolder);
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(Kind::CancelNewFolder);
}

void breadcrumb_bar(CloudTab& tab, CloudAction& action, bool busy) {
  const std::string root = tr_or("cloud.root", "Cloud");
  if (tab.cloud_path.empty()) {
    ImGui::AlignTextToFramePadding();
    toolkit::label(root + "/", toolkit::kBodySize);
    return;
  }
  ImGui::BeginDisabled(busy);
  if (frameless_button(root)) action = CloudAction::of(Kind::OpenPath, 0, std::string());
  const auto crumbs = cloud_breadcrumbs(tab.cloud_path);  // the root first, then each prefix
  for (std::size_t i = 1; i < crumbs.size(); ++i) {
    ImGui::SameLine();
    toolkit::label("/", toolkit::kBodySize, false);
    ImGui::SameLine();
    ImGui::PushID(static_cast<int>(i));
    if (i + 1 < crumbs.size()) {
      if (frameless_button(crumbs[i].second)) action = CloudAction::of(Kind::OpenPath, 0, crumbs[i].first);
    } else {
      toolkit::label(crumbs[i].second, toolkit::kBodySize);  // the current folder
    }
    ImGui::PopID();
  }
  ImGui::SameLine();
  if (toolkit::button(tr("s3.nav_up"))) action = CloudAction::of(Kind::GoUp);
  ImGui::EndDisabled();
}

void empty_folder_card(CloudAction& action, bool busy, bool writes) {
  card_frame("empty", [&] {
    vgap(18);
    centred_label(tr_or("cloud.empty_title", "This folder is empty"), toolkit::kHeadingSize);
    if (!writes) return;  // the plan's card says why nothing can be added
    centred_label(tr_or("cloud.empty_body", "Upload files or create a folder to get started."), toolkit::kBodySize,
                  false);
    vgap(10);
    const std::string upload = tr("s3.upload_file"), folder = tr("s3.new_folder");
    centre_next(button_width(upload) + ImGui::GetStyle().ItemSpacing.x + button_width(folder));
    ImGui::BeginDisabled(busy);
    if (toolkit::button(upload)) action = CloudAction::of(Kind::UploadFiles);
    ImGui::SameLine();
    if (toolkit::button(folder)) action = CloudAction::of(Kind::OpenNewFolder);
    ImGui::EndDisabled();
  }, 130);
}

// The speed-test window over a backdrop that takes the pointer; Escape, its close button or the
// panel's own button close it (and stop a running test).
void speedtest_window(CloudTab& tab, bool escape) {
  bool close = escape;
  bool open = true;
  if (toolkit::begin_modal("cloud-speedtest", tr("speedtest.title"), toolkit::kDimLight, &open)) {
    speedtest_panel(tab, close);
  }
  toolkit::end_modal();
  if (close || !open) {
    if (tab.speedtest_running) {
      const auto task = std::exchange(tab.speedtest_task, nullptr);
      if (task) task->cancel();
      tab.speedtest_running = false;
    }
    tab.speedtest_open = false;
  } else if (tab.speedtest_running) {
    toolkit::tk().request_repaint(std::chrono::milliseconds(100));
  }
}

void listing_area(CloudTab& tab, CloudAction& action, bool busy, bool writes) {
  if (tab.listing_loading && !tab.entries.empty()) {
    ImGui::AlignTextToFramePadding();
    toolkit::spinner(6.5f);
    ImGui::SameLine();
    toolkit::label(tr("s3.listing"), toolkit::kBodySize, false);
  } else if (tab.listing_loading) {
    centred_listing(22);
    return;
  } else if (tab.entries.empty()) {
    vgap(24);
    empty_folder_card(action, busy, writes);
    return;
  }
  const float name_width = std::max(180.0f, ImGui::GetContentRegionAvail().x - 390);
  card_frame("files", [&] { cloud_file_table(tab, action, name_width, busy); });
}

void file_view(CloudTab& tab, CloudAction& action, bool escape) {
  // The free plan stores nothing new but still lists and downloads what the account holds.
  const bool writes = !plan_without_storage(tab);
  if (!writes) {
    plan_card();
    vgap(8);
  }
  const bool busy = browser_busy(tab);
  cloud_toolbar(tab, action, busy, writes);
  card_frame("settings", [&] { cloud_settings_card(tab, action, busy); });
  if (tab.speedtest_open) speedtest_window(tab, escape);
  vgap(8);
  breadcrumb_bar(tab, action, busy);
  vgap(4);
  if (tab.new_folder_open) card_frame("new-folder", [&] { new_folder_row(tab, action); });
  listing_area(tab, action, busy, writes);
}

void transfers_card(CloudTab& tab, CloudAction& action, runtime::SteadyTime now) {
  if (tab.jobs.empty()) return;
  vgap(8);
  card_frame("transfers", [&] {
    toolkit::label(fill_placeholders(tr("s3.transfers_n"), {{"{n}", std::to_string(tab.jobs.size())}}),
                   toolkit::kBodySize);
    if (auto id = cloud_jobs_list(cloud_job_rows(tab, now))) action = CloudAction::of(Kind::CancelJob, *id);
  });
}

std::int64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(runtime::wall_now().time_since_epoch()).count();
  return std::max<std::int64_t>(0, secs);
}

}  // namespace

std::optional<std::uint64_t> cloud_jobs_list(const std::vector<CloudJobRow>& rows) {
  std::optional<std::uint64_t> cancel;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  for (const auto& row : rows) {
    ImGui::PushID(static_cast<int>(row.id));
    const float x = ImGui::GetCursorPosX();
    ImGui::AlignTextToFramePadding();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::PushClipRect(at, ImVec2(at.x + 220, at.y + 28), true);  // the name in its 220-point box
    toolkit::label(row.text, toolkit::kBodySize);
    ImGui::PopClipRect();
    ImGui::SameLine(x + 220 + spacing);
    const float fraction = row.total > 0 ? std::min(1.0f, static_cast<float>(row.done) / static_cast<float>(row.total)) : 0.0f;
    const std::string text = row.total > 0 ? format_size(clamp_size(row.done)) + " / " + format_size(clamp_size(row.total))
                                           : format_size(clamp_size(row.done));
    ImGui::ProgressBar(fraction, ImVec2(220, 0), text.c_str());
    toolkit::trace_last_item("progress", text);
    ImGui::SameLine();
    toolkit::label(format_rate(row.rate), toolkit::kBodySize, false);
    ImGui::SameLine();
    if (toolkit::button(tr("common.cancel"))) cancel = row.id;
    ImGui::PopID();
  }
  return cancel;
}

void cloud_browser_view(CloudTab& tab, CloudAction& action, bool dialog_open, bool signed_in, runtime::SteadyTime now,
                        bool escape) {
  ImGui::BeginDisabled(dialog_open);
  mode_tabs(tab, action);
  vgap(6);
  ImGui::Separator();
  if (!signed_in || tab.signed_out) {
    vgap(32);
    signin_card(action);
  } else if (!tab.status_loaded) {
    vgap(24);
    connecting_card(tab, action);
  } else {
    banner(tab, action);
    if (tab.show_shares) {
      shares_view(tab, action, unix_now());
    } else {
      file_view(tab, action, escape && !dialog_open);
    }
    transfers_card(tab, action, now);
  }
  ImGui::EndDisabled();
}

std::string quic_switch_tip(const CloudTab& tab) {
  if (tab.quic_plane != false) return tr("cloud.quic_tip");
  return tr(plain_http(tab) ? "cloud.quic_not_offered_http" : "cloud.quic_not_offered");
}

}  // namespace nilvo::gui::views
