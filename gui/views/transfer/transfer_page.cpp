/*
 * Each frame turns the application's state into a small model of what the page shows, then draws
 * that model from top to bottom. The model step decides between a conflict, the form with its
 * hints, and what stands under the form; the draw step follows those choices. State shared with
 * the running session is read under its mutex in short scopes, and values needed later are copied
 * out. Clicks inside a card are recorded in local flags and acted on once the card is closed, so
 * the next frame's model picks up the change.
 */
#include "gui/views/transfer/transfer_page.hpp"

#include "core/code.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/update_required.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/transfer/roads.hpp"
#include "gui/transfer/status_lines.hpp"
#include "gui/views/transfer/action_bar.hpp"
#include "gui/views/transfer/client_files.hpp"
#include "gui/views/transfer/code_field.hpp"
#include "gui/views/transfer/offer_block.hpp"
#include "gui/app/picker.hpp"
#include "gui/views/transfer/send_form.hpp"
#include "gui/toolkit/view_parts.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace nilvo::gui {

namespace {

// The receive rows of the session: how many, how many saved and their bytes; none without rows.
struct SavedCount {
  std::size_t rows = 0, saved = 0;
  std::uint64_t bytes = 0;
};
// Copies the shared pointer to the rows under the session mutex, releases that mutex, and then
// locks the rows' own. The two locks are not held together, and the copy keeps the rows alive
// should the session replace its pointer meanwhile.
std::optional<SavedCount> saved_count(GuiApp& app) {
  agent::ReceiveViewStatePtr files;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
  }
  if (!files) return std::nullopt;
  std::lock_guard lock(files->mutex);
  if (files->rows.empty()) return std::nullopt;
  // Bytes are summed over saved rows alone: of three rows with two saved, rows is 3, saved is 2,
  // and the third row's size is left out.
  SavedCount c;
  c.rows = files->rows.size();
  for (const auto& r : files->rows) {
    if (r.state != agent::ReceiveRowState::Saved) continue;
    ++c.saved;
    c.bytes += r.size;
  }
  return c;
}

}  // namespace

TransferPageModel transfer_page_model(GuiApp& app, bool busy, std::uint8_t phase) {
  TransferPageModel m;
  // The tab's number is compared directly with session_role, where 0 is a send and 1 a receive, so
  // the order of the Page values matters here.
  const auto tab = static_cast<std::uint8_t>(app.selected_tab);
  if (busy && app.session_role != kNoRole && app.session_role != tab) {
    // The marker holds the role the user chose to keep, not a plain yes. Keeping a send therefore
    // does not silence the card for a later receive.
    if (app.conflict_marker == app.session_role) {
      m.conflict = TransferPageModel::Conflict::Strip;
      m.strip_text = tr(app.session_role == 1 ? "conflict.strip_receive" : "conflict.strip_send");
      // The total is loaded once, so the zero test and the percentage use the same value. With a
      // total of 0 the strip shows no progress at all.
      const std::uint64_t total = app.transfer_progress->total_bytes.load();
      if (total > 0) {
        const int percent = overall_percent(app.transfer_progress->done_bytes.load(), total);
        m.strip_progress = fmt::format("{} %  \u00b7  {}", percent, format_rate(app.speed_ewma));
      }
    } else {
      m.conflict = TransferPageModel::Conflict::Card;
      m.conflict_title = tr(app.session_role == 0 ? "conflict.send_active_title" : "conflict.receive_active_title");
    }
    // A conflict replaces the rest of the page, so the other fields stay at their defaults and the
    // form is not drawn.
    return m;
  }
  const bool tags = app.tag_state.my_tag.has_value() && app.settings.tag_enabled;
  m.target_toggle = tags && app.selected_tab == Page::Send;
  m.target_enabled = !busy;
  // The remembered choice counts just while the toggle is offered. On the receive tab, or with
  // tags switched off, send_to_tag may still be true but the form does not target a tag.
  m.tag_target = m.target_toggle && app.transfer_views.send_to_tag;
  // An empty field is not scolded, and a tag target needs no code. The length is in bytes: 5 bytes
  // give the hint, MIN_ROOM_CODE_LEN bytes do not.
  if (!m.tag_target && !app.code_field.empty() && app.code_field.size() < core::MIN_ROOM_CODE_LEN) {
    m.code_hint = code_min_hint();
  }
  // A first connection attempt with none of these fields set stays false, and then nothing is
  // drawn under the form while it connects.
  bool reconnecting = false;
  if (phase == kPhaseConnecting) {
    std::lock_guard lock(app.transfer_shared->mutex);
    const auto& v = app.transfer_shared->value;
    // Between two links, between two receivers, or waiting for a sender (gone, or not there
    // yet): the lines say so.
    reconnecting = !v.status_line.empty() || v.session_end || v.sender_gone_since || v.waiting_since;
  }
  // A session that ended is told on its own tab only (none: the tab it was started from).
  const bool own_tab = app.session_role == kNoRole || app.session_role == tab;
  if (phase == kPhaseFailed && own_tab) {
    // A receive that failed keeps its list: the files saved before, and the one that failed.
    const auto rows = app.selected_tab == Page::Receive ? saved_count(app) : std::optional<SavedCount>();
    // Without rows there is no list to keep, so the failure is told by the status lines alone.
    m.bottom = rows ? TransferPageModel::Bottom::FilesAndStatus : TransferPageModel::Bottom::Status;
  } else if (phase == kPhaseDone && own_tab && app.selected_tab == Page::Receive && app.session_role == 1) {
    // An ended receive keeps its rows; one that holds every offered file says it is done.
    if (const auto rows = saved_count(app)) {
      // The rows stay even when the done line below is withheld. A receive that ended without any
      // rows leaves the bottom empty.
      m.bottom = TransferPageModel::Bottom::Files;
      bool by_user = false;
      std::string folder;  // where this receive saved its files, whatever the field says now
      {
        // saved_count has released this mutex by now, so it can be taken again here. Both values
        // are copied so that the text is built outside the lock.
        std::lock_guard lock(app.transfer_shared->mutex);
        by_user = app.transfer_shared->value.ended_by_user;
        folder = app.transfer_shared->value.save_folder;
      }
      // Three rows with three saved give the done line; two of three, or a receive the user ended,
      // show the rows without it.
      if (!by_user && rows->saved == rows->rows) {
        m.done_line = fill_placeholders(tr("client.receive_done"),
                                        {{"{n}", std::to_string(rows->saved)},
                                         {"{size}", format_size(agent::signed_count(rows->bytes))},
                                         {"{folder}", folder}});
      }
    }
  } else if (phase == kPhaseDone && own_tab && app.selected_tab == Page::Send && app.session_role == 0) {
    // The user's own tag offer, delivered: its room serves one receiver, and the send ends with
    // it. What it delivered, and to whom, stays said under the form.
    std::optional<agent::HostSendEnded> end;
    bool good = false;
    {
      std::lock_guard lock(app.transfer_shared->mutex);
      end = app.transfer_shared->value.session_end;
      good = app.transfer_shared->value.session_end_good;
    }
    const auto offer = app.offer_context->copy();
    // All four conditions must hold: the session left an end record, it ended well, an offer is
    // known, and it is the user's own. Otherwise a finished send shows nothing under the form.
    if (end && good && offer && !offer->incoming) {
      m.bottom = TransferPageModel::Bottom::Files;
      m.done_line = offer_delivered_text(*end, offer->peer_tag);
    }
  } else if (phase == kPhaseRunning || reconnecting) {
    // A session of the other tab has normally been turned into a conflict above, so the selected
    // tab decides here whether the file list is wanted.
    m.bottom = app.selected_tab == Page::Receive ? TransferPageModel::Bottom::FilesAndStatus
                                                 : TransferPageModel::Bottom::Status;
  }
  return m;
}

// The order matters: queue mode is off and the clearing hook has run before the disconnect hook is
// called, so the ending session does not leave a queue waiting behind it. A hook that is not set
// is skipped.
void disconnect_from_conflict(GuiApp& app) {
  app.queue_mode = false;
  if (app.modal_hooks.clear_send_queue) app.modal_hooks.clear_send_queue(app);
  if (app.modal_hooks.disconnect_session) app.modal_hooks.disconnect_session(app);
}

// The other four overlay flags are cleared in the same step, so that the activity page does not
// compete with one already open.
void open_activity(GuiApp& app) {
  app.overlay_activity = true;
  app.overlay_start = false;
  app.overlay_settings = false;
  app.overlay_speedtest = false;
  app.overlay_contacts = false;
}

namespace {
// One value serves as the card's margin, the button's distance from the right edge and the wrap
// position, which keeps the text and the button on the same edge.
constexpr float kNoticesMargin = 12;
}  // namespace

// Splits the notices into two groups and draws them in one card. The click on Dismiss is kept in a
// local flag and the list is emptied after the card is closed, so this frame is still drawn whole.
void notices_panel(GuiApp& app) {
  if (app.notice_list.empty()) return;
  const NoticeGroups groups = notice_groups(app);
  bool dismiss = false;
  card("notices", kNoticesMargin, [&] {
    // The first header row carries Dismiss: the other notices' header, else the items'.
    toolkit::label(tr(groups.others.empty() ? "notices.header" : "notices.general"), toolkit::kBodySize);
    ImGui::SameLine();
    toolkit::align_right(toolkit::text_width(tr("common.dismiss"), true), kNoticesMargin);
    dismiss = toolkit::button(tr("common.dismiss"));
    // The lines wrap inside the card's margin, as its button stands.
    ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x - kNoticesMargin);
    for (const auto& n : groups.others) wrapped_label("\u2022 " + n, toolkit::kBodySize, false);
    // The second header is needed only when both groups have lines. With items alone, the first
    // row already carries their header.
    if (!groups.others.empty() && !groups.items.empty()) {
      vgap(4);
      toolkit::label(tr("notices.header"), toolkit::kBodySize);
    }
    for (const auto& n : groups.items) wrapped_label("\u2022 " + n, toolkit::kBodySize, false);
    ImGui::PopTextWrapPos();
  });
  vgap(4);
  if (dismiss) app.clear_notices();
}

// For tabs that do not go through transfer_page, which makes the same two calls itself; calling
// both would draw the notices twice.
void tab_notices(GuiApp& app) {
  update_required_notice(app);
  notices_panel(app);
}

namespace {

// Draws the card first and acts afterwards, since the actions change the state the model was built
// from. Keep stores the session's role in conflict_marker, which makes the model choose the strip
// from the next frame on.
void conflict_card(GuiApp& app, const TransferPageModel& m) {
  bool disconnect = false, keep = false, activity = false;
  card("conflict", 18, [&] {
    toolkit::label(m.conflict_title, toolkit::kHeadingSize);
    wrapped_label(tr("conflict.body"), toolkit::kBodySize, false);
    vgap(8);
    disconnect = filled_button(tr("conflict.disconnect"), kDisconnectFill);
    ImGui::SameLine();
    keep = toolkit::button(tr("conflict.keep"));
    ImGui::SameLine();
    activity = toolkit::button(tr("activity.open"));
  });
  if (disconnect) disconnect_from_conflict(app);
  if (keep) app.conflict_marker = app.session_role;
  if (activity) open_activity(app);
}

void conflict_strip(GuiApp& app, const TransferPageModel& m) {
  bool activity = false;
  card("conflict_strip", 12, [&] {
    session_dot();
    ImGui::SameLine();
    toolkit::label(m.strip_text, toolkit::kBodySize);
    // The progress is absent until the session knows its total, and then the button simply moves
    // up beside the text.
    if (m.strip_progress) {
      ImGui::SameLine();
      toolkit::label(*m.strip_progress, toolkit::kBodySize, false);
    }
    ImGui::SameLine();
    activity = toolkit::button(tr("activity.open"));
  });
  vgap(8);
  if (activity) open_activity(app);
}

// Two selectable texts act as a choice between code and tag. They write send_to_tag straight away,
// but this frame's model is already built, so the form follows on the next frame.
void send_target_toggle(GuiApp& app, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  const std::string code = tr("offer.target_code"), tag = tr("offer.target_tag");
  // A selectable takes the full row by default; giving each one its text's width lets the two
  // stand side by side.
  const float w1 = toolkit::text_width(code), w2 = toolkit::text_width(tag);
  // ImGui hides what follows "##" but uses it in the widget's identity, which keeps this item
  // apart from others with the same visible text.
  if (ImGui::Selectable((code + "##target").c_str(), !app.transfer_views.send_to_tag, 0, ImVec2(w1, 0))) {
    app.transfer_views.send_to_tag = false;
  }
  // Reports the item drawn last, so it has to come directly after its selectable.
  toolkit::trace_last_item("choice", code);
  ImGui::SameLine();
  if (ImGui::Selectable((tag + "##target").c_str(), app.transfer_views.send_to_tag, 0, ImVec2(w2, 0))) {
    app.transfer_views.send_to_tag = true;
  }
  toolkit::trace_last_item("choice", tag);
  if (!enabled) ImGui::EndDisabled();
}

void separator(float space) {
  vgap(space);
  ImGui::Separator();
  vgap(space);
}

}  // namespace

// Draws the whole page for one frame. The pick and the notices come before the model, so they are
// handled even when a conflict ends the page early.
void transfer_page(GuiApp& app, bool busy) {
  take_pick(app);
  update_required_notice(app);
  notices_panel(app);
  std::uint8_t phase = 0;
  {
    // This lock has to be released before transfer_page_model is called, because the model takes
    // the same mutex itself.
    std::lock_guard lock(app.transfer_shared->mutex);
    phase = app.transfer_shared->value.phase;
  }
  const TransferPageModel m = transfer_page_model(app, busy, phase);
  switch (m.conflict) {
    case TransferPageModel::Conflict::Card: conflict_card(app, m); return;
    case TransferPageModel::Conflict::Strip: conflict_strip(app, m); return;
    case TransferPageModel::Conflict::None: break;
  }
  if (m.target_toggle) {
    send_target_toggle(app, m.target_enabled);
    vgap(6);
  }
  if (app.selected_tab == Page::Receive) receive_offer_blocks(app, busy);
  if (m.code_hint) coloured_label(*m.code_hint, kCodeHintColour, toolkit::kBodySize);
  vgap(10);
  // Measured after the toggle, the offers and the hint are drawn, because ImGui reports the room
  // left from the current position.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // A region 1000 wide gives 530; one 600 wide would give 130 and is raised to 280.
  const float width = std::max(avail.x - 470, 280.0f);
  // A remaining height of 500 gives 350, while 200 is raised to 120 and 900 is cut to 520.
  const float list_height = std::clamp(avail.y - 150, 120.0f, 520.0f);
  send_receive_form(app, busy, m.tag_target, width, list_height);
  if (m.bottom == TransferPageModel::Bottom::Nothing) return;
  const bool files = m.bottom == TransferPageModel::Bottom::FilesAndStatus || m.bottom == TransferPageModel::Bottom::Files;
  // The model asks for the files, but the section has its own condition too; the separator is
  // drawn with it, so no lone line is left behind.
  if (files && client_files_shown(app)) {
    separator(6);
    client_files_section(app);
  }
  if (m.done_line) {
    vgap(6);
    ImGui::PushTextWrapPos(0);
    // The text goes through "%s" because it can contain a folder name, and a percent sign in it
    // must not be read as a format.
    ImGui::TextColored(kStateGreen.vec4(), "%s", m.done_line->c_str());
    toolkit::trace_last_item("outcome", *m.done_line);
    ImGui::PopTextWrapPos();
  }
  // An ended session shown by its rows or its done line gets no status lines. Status and
  // FilesAndStatus go on to them.
  if (m.bottom == TransferPageModel::Bottom::Files) return;
  separator(6);
  status_progress_lines(app, app.services.clock().now());
}

}  // namespace nilvo::gui
