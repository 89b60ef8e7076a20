/*
 * Each draw runs in two steps: activity_model copies the transfer state out from under its lock
 * and turns it into flags and ready texts, then activity_page draws the cards from that copy. The
 * receive rows sit behind a second mutex, which is taken only after the first is released. Clicks
 * on Stop, Cancel, Dismiss and Send are noted while a card is drawn and acted on once it is
 * closed, so a card does not change the state it is being drawn from. The effect of such a click
 * shows in the model of the next draw.
 */
#include "gui/views/activity/activity_page.hpp"

#include "agent/recv/receive_view.hpp"
#include "agent/send/host_state.hpp"
#include "gui/app/record.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tag_offers.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/transfer/status_lines.hpp"

#include <imgui.h>

#include <chrono>

namespace nilvo::gui {

namespace {

// Without a session role the selected tab's number stands in, so the result need not be 0 or 1 and
// callers must cope with other values.
std::uint8_t session_direction(const GuiApp& app) {
  return app.session_role != kNoRole ? app.session_role : static_cast<std::uint8_t>(app.selected_tab);
}

// 0 is sending and 1 receiving. Any other number, such as another tab's from session_direction,
// gets the neutral page title.
std::string direction_title(std::uint8_t direction) {
  if (direction == 0) return tr("activity.sending");
  if (direction == 1) return tr("activity.receiving");
  return tr("nav.activity");
}

// `percent` is the progress of the whole session, so two rows in Downloading show the same figure.
std::vector<std::pair<std::string, std::string>> receive_rows(GuiApp& app, int percent) {
  agent::ReceiveViewStatePtr files;
  {
    // This lock covers only the copy of the pointer. The rows are read under their own mutex
    // further down, so the two are not held together here.
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
  }
  std::vector<std::pair<std::string, std::string>> out;
  if (!files) return out;
  std::lock_guard lock(files->mutex);
  for (const auto& r : files->rows) {
    std::string state;
    // Pending wins over the row's state: a Listed row still being hashed shows the hashing text,
    // not its size.
    if (r.pending) {
      state = tr("host.hashing");
    } else {
      switch (r.state) {
        // The size is unsigned and the formatter gets a signed number. A size of 2^63 would turn
        // negative in the cast, so it is first capped at 2^63 - 1.
        case agent::ReceiveRowState::Listed: state = format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(r.size, INT64_MAX))); break;
        case agent::ReceiveRowState::Downloading: state = std::to_string(percent) + "%"; break;
        case agent::ReceiveRowState::Paused: state = tr("client.paused"); break;
        case agent::ReceiveRowState::Saved: state = tr("client.saved"); break;
      }
    }
    // A file from a folder is named by its path, so that two files of one name in different
    // subfolders can be told apart.
    out.emplace_back(r.rel_path.empty() ? r.name : r.rel_path, std::move(state));
  }
  return out;
}

// The sending side's rows, from the catalog of the send list. An entry still being hashed shows
// that with its estimate in place of the size; without a send list there are no rows.
std::vector<std::pair<std::string, std::string>> send_rows(GuiApp& app) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!app.send_list) return out;
  for (const auto& e : agent::catalog_file_list(*app.send_list)) {
    out.emplace_back(e.rel_path.empty() ? e.name : e.rel_path,
                     e.pending ? tr("host.hashing") + format_eta_suffix(e.hash_eta_ms) : format_size(e.size));
  }
  return out;
}

// The files a receive saved and their bytes.
std::pair<std::uint64_t, std::uint64_t> saved_rows(GuiApp& app) {
  agent::ReceiveViewStatePtr files;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
  }
  std::uint64_t n = 0, bytes = 0;
  if (!files) return {n, bytes};
  std::lock_guard lock(files->mutex);
  for (const auto& r : files->rows) {
    // r.size is the full size of the file, so a paused or half-loaded row must be left out or its
    // missing bytes would count as saved.
    if (r.state != agent::ReceiveRowState::Saved) continue;
    ++n;
    bytes += r.size;
  }
  return {n, bytes};
}

// The values go in one after another, each into the text the one before it left, so a value that
// itself held a later placeholder would be filled too. The callers pass only counts, sizes and
// durations.
std::string filled(std::string key, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string text = tr(key);
  for (const auto& [name, value] : values) text = fill_placeholder(text, name, value);
  return text;
}

// How the last session ended, in one line: its outcome, files, bytes and duration.
std::string result_line(GuiApp& app, std::uint8_t role, std::uint8_t phase, const TransferState& s, bool& good) {
  // A session that lacks either time counts as 0 seconds; the check also keeps an empty optional
  // from being read.
  const double secs = s.started_at && s.ended_at ? std::chrono::duration<double>(*s.ended_at - *s.started_at).count() : 0;
  const std::string time = duration_text(secs);
  good = false;
  // A receive is counted from its saved rows, a send from the delivered counters in the copied
  // state.
  if (role == 1) {
    const auto [n, bytes] = saved_rows(app);
    const std::vector<std::pair<std::string_view, std::string>> values{
        {"{n}", std::to_string(n)}, {"{size}", format_size(agent::signed_count(bytes))}, {"{time}", time}};
    // Failure is tested before the user's stop, so a session with both marks reads as failed. Both
    // ways out leave `good` false.
    if (phase == kPhaseFailed) return filled("activity.result_receive_failed", values);
    if (s.ended_by_user) return filled("activity.result_receive_stopped", values);
    good = true;
    return filled("activity.result_received", values);
  }
  const std::vector<std::pair<std::string_view, std::string>> values{
      {"{n}", std::to_string(s.delivered_files)},
      {"{size}", format_size(agent::signed_count(s.delivered_bytes))},
      {"{r}", std::to_string(s.receivers_served)},
      {"{time}", time}};
  if (phase == kPhaseFailed) return filled("activity.result_send_failed", values);
  // A send that delivered no file keeps the normal text but is not marked good, so its title is
  // not drawn strong.
  good = s.delivered_files > 0;
  return filled("activity.result_sent", values);
}

}  // namespace

// Draws nothing and changes nothing in the app, so tests can call it without a window. The order
// of the steps matters: the cards are decided first, then the running session's details are filled
// in.
ActivityModel activity_model(GuiApp& app, runtime::SteadyTime now, const std::optional<std::string>& peer_tag,
                             bool sections_active) {
  ActivityModel m;
  std::uint8_t phase = 0;
  std::optional<runtime::SteadyTime> since;
  TransferState state;
  {
    // Only copies are made under the lock. result_line below calls saved_rows, which locks this
    // same mutex again, so it must be free by then.
    std::lock_guard lock(app.transfer_shared->mutex);
    const auto& v = app.transfer_shared->value;
    phase = v.phase;
    m.status_line = v.status_line;
    since = v.phase_since;
    state.started_at = v.started_at;
    state.ended_at = v.ended_at;
    state.ended_by_user = v.ended_by_user;
    state.delivered_files = v.delivered_files;
    state.delivered_bytes = v.delivered_bytes;
    state.receivers_served = v.receivers_served;
  }
  const bool running = phase == kPhaseConnecting || phase == kPhaseRunning;
  m.repaint = running || sections_active;
  // An accepted offer counts as none; from there the session's own card tells the rest.
  if (app.outgoing_offer && !app.outgoing_offer->accepted) {
    m.offer_line = fill_placeholder(tr("offer.waiting_for"), "{tag}", "@" + app.outgoing_offer->to);
  }
  // The comparison relies on the done and failed phases being numbered after the running ones. The
  // role is needed too: a done phase without a role is a dismissed session and shows no card.
  const bool ended = phase >= kPhaseDone && app.session_role != kNoRole;
  m.session_card = running;
  m.finished_card = ended;
  m.empty_state = !running && !sections_active && !ended && !m.offer_line;
  const std::uint8_t direction = session_direction(app);
  m.title = direction_title(direction);
  if (ended) m.finished_title = result_line(app, app.session_role, phase, state, m.finished_good);
  // What follows describes a running session. For any other state these fields keep their
  // defaults, and the page must not expect a route or files.
  if (!running) return m;
  m.stop_label = tr(direction == 0 ? "host.stop" : "client.disconnect");
  // The peer's tag wins over the code. With neither, both lines stay empty and the card starts at
  // the route.
  if (peer_tag) {
    m.peer_line = fill_placeholder(tr(direction == 0 ? "status.sending_to" : "status.receiving_from"), "{tag}", "@" + *peer_tag);
  } else if (!app.code_field.empty()) {
    m.code = app.code_field;
  }
  m.route = tr(app.session_lan ? "nav.route_lan" : "nav.route_internet");
  // While connecting, no time is shown, even if a phase time is set.
  if (phase == kPhaseRunning && since) {
    const double secs = std::chrono::duration<double>(now - *since).count();
    m.started_ago = fill_placeholder(tr("activity.started_ago"), "{ago}", duration_text(secs));
  }
  m.current_file = agent::progress_text(*app.transfer_progress);
  // One figure for all rows. The tests pin its edges: a total of 0 gives 0, and 20 of 10 bytes
  // gives 100.
  const int percent = overall_percent(app.transfer_progress->done_bytes.load(), app.transfer_progress->total_bytes.load());
  // A direction that is neither 0 nor 1 leaves the file list empty.
  if (direction == 1) {
    m.files = receive_rows(app, percent);
  } else if (direction == 0) {
    m.files = send_rows(app);
  }
  return m;
}

// Clearing the role sends session_direction back to the selected tab, and clearing the offer
// context keeps the old peer's tag from showing on the next session. The context is set before the
// transfer lock is taken, so the two are not nested.
void dismiss_finished_session(GuiApp& app) {
  app.session_role = kNoRole;
  app.offer_context->set(std::nullopt);
  std::lock_guard lock(app.transfer_shared->mutex);
  app.transfer_shared->value.phase = kPhaseIdle;
  app.transfer_shared->value.status_line.clear();
}

namespace {

// Each margin is used twice, as the card's and by header_row to place the button, and the two uses
// must agree or the button leaves the card's inner edge.
constexpr float kSessionCardMargin = 18;
constexpr float kFinishedCardMargin = 14;

// The card's title and, at its right inside the card's `margin`, its button.
void header_row(const std::string& title, float size, bool strong, const std::optional<std::string>& button,
                float margin, bool& clicked) {
  if (button) ImGui::AlignTextToFramePadding();  // the title on the button's text line
  toolkit::label(title, size, strong);
  toolkit::trace_last_item("heading", title);
  // Without a button `clicked` is left untouched, so callers must start it at false.
  if (!button) return;
  ImGui::SameLine();
  toolkit::align_right(toolkit::text_width(*button, true), margin);
  clicked = toolkit::button(*button);
}

// `busy` is read apart from the model, so the card can show without its Stop button when the model
// says running but nothing is busy.
void activity_session_card(GuiApp& app, const ActivityModel& m, bool busy) {
  bool stop = false;
  card("activity_session", kSessionCardMargin, [&] {
    header_row(m.title, toolkit::kHeadingSize, true, busy ? m.stop_label : std::nullopt, kSessionCardMargin, stop);
    if (m.peer_line) {
      toolkit::label(*m.peer_line, toolkit::kBodySize);
    } else if (m.code) {
      toolkit::label(tr("form.code"), toolkit::kBodySize);
      ImGui::SameLine();
      const std::string copy = tr("form.copy");
      // The code wraps early enough to leave room for Copy on its right. With 300 pixels left and
      // a button text of 40, it wraps 300 - 40 - 16 = 244 pixels on; the floor of 0 keeps the wrap
      // position from falling left of the cursor in a narrow card.
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x -
                                                                          toolkit::text_width(copy, true) - 16));
      toolkit::label(*m.code, toolkit::kMonospaceSize);
      ImGui::PopTextWrapPos();
      ImGui::SameLine();
      if (toolkit::button(copy)) ImGui::SetClipboardText(m.code->c_str());
    }
    toolkit::label(tr("nav.route"), toolkit::kBodySize);
    ImGui::SameLine();
    toolkit::label(m.route, toolkit::kBodySize, false);
    if (m.started_ago) {
      ImGui::SameLine();
      hgap(12);
      toolkit::label(*m.started_ago, toolkit::kBodySize, false);
    }
    if (!m.status_line.empty()) wrapped_label(m.status_line, toolkit::kBodySize, false);
    if (!m.current_file.empty()) {
      toolkit::label(tr("activity.current_file"), toolkit::kBodySize);
      ImGui::SameLine();
      toolkit::label(m.current_file, toolkit::kBodySize);
    }
    vgap(8);
    status_progress_lines(app, app.services.clock().now());
    if (!m.files.empty()) {
      vgap(8);
      const float line = ImGui::GetTextLineHeightWithSpacing();
      // The list grows with its rows up to the cap and scrolls beyond it. At 20 pixels a line, 5
      // rows take 104, while 9 would take 184 and are held to 180.
      const float height = std::min(kActivityFilesMaxHeight, line * static_cast<float>(m.files.size()) + 4);
      ImGui::BeginChild("##activity_files", ImVec2(0, height), false, ImGuiWindowFlags_NoBackground);
      for (const auto& [name, state] : m.files) {
        toolkit::label(name, toolkit::kBodySize);
        ImGui::SameLine();
        toolkit::label(state, toolkit::kBodySize, false);
      }
      // ImGui wants EndChild after every BeginChild, whatever that returned.
      ImGui::EndChild();
    }
  });
  // Stop only opens the confirmation; the session runs on until that is answered.
  if (stop) app.stop_confirm_open = true;
}

void outgoing_offer_card(const std::string& offer_line, bool& cancel) {
  card("activity_offer", 14, [&] {
    toolkit::spinner(7);
    ImGui::SameLine();
    toolkit::label(offer_line, toolkit::kBodySize);
    toolkit::label(tr("offer.keep_open_note"), toolkit::kBodySize, false);
    cancel = toolkit::button(tr("offer.cancel"));
  });
}

// Shows the same progress lines as the running session, which dismissing does not clear from the
// progress record.
void activity_finished_card(GuiApp& app, const ActivityModel& m, runtime::SteadyTime now, bool& dismiss) {
  card("activity_finished", kFinishedCardMargin, [&] {
    header_row(m.finished_title, toolkit::kBodySize, m.finished_good, tr("common.dismiss"), kFinishedCardMargin, dismiss);
    status_progress_lines(app, now);
  });
}

void activity_empty_state(bool& send) {
  card("activity_empty", 24, [&] {
    // Wrapped inside the card where it is narrower than a line (a small window).
    centred_label(tr("activity.empty_title"), toolkit::kHeadingSize, true, 24);
    vgap(6);
    centred_label(tr("activity.empty_body"), toolkit::kBodySize, false, 24);
    vgap(14);
    const std::string button = tr("page.send_title");
    // Moves the button right by half of the free width: 200 pixels for a text of 80 gives 60.
    // Where the text is wider than the card the shift is 0, not negative.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                         std::max(0.0f, (ImGui::GetContentRegionAvail().x - toolkit::text_width(button, true)) / 2));
    send = toolkit::button(button);
  });
}

}  // namespace

void activity_page(GuiApp& app) {
  // One clock reading serves the model and the finished card, so their times agree within a draw.
  const auto now = app.services.clock().now();
  bool sections_active = false;
  // A section may have no `active` function and then counts as inactive. Once one is found active
  // the others are not asked.
  for (const auto& s : app.transfer_views.activity_sections) sections_active = sections_active || (s.active && s.active(app));
  std::optional<std::string> peer;
  // A context with an empty tag counts as no peer, so the model falls back to the code.
  if (const auto context = app.offer_context->copy(); context && !context->peer_tag.empty()) peer = context->peer_tag;
  const ActivityModel m = activity_model(app, now, peer, sections_active);
  if (m.repaint) toolkit::tk().request_repaint(std::chrono::milliseconds(150));
  if (m.offer_line) {
    bool cancel = false;
    outgoing_offer_card(*m.offer_line, cancel);
    vgap(8);
    if (cancel) (void)cancel_offer(app);
  }
  const bool busy = transfer_busy(*app.transfer_shared);
  // Tracks whether a card has been drawn, so that gaps fall between cards and not above the first.
  // The offer card is not counted, as it adds its own gap below.
  bool first = true;
  if (m.session_card) {
    activity_session_card(app, m, busy);
    first = false;
  }
  for (auto& s : app.transfer_views.activity_sections) {
    if (!s.active || !s.active(app)) continue;
    if (!first) vgap(8);
    first = false;
    // The title's key, not its translation, names the card, so the name stays the same when the
    // language changes.
    card(s.title_key.c_str(), 14, [&] {
      toolkit::label(tr(s.title_key), toolkit::kBodySize);
      if (s.rows) s.rows(app);
    });
  }
  if (m.finished_card) {
    if (!first) vgap(8);
    bool dismiss = false;
    activity_finished_card(app, m, now, dismiss);
    // Runs after the card is drawn; `m` still holds the finished session for the rest of this
    // draw.
    if (dismiss) dismiss_finished_session(app);
  }
  if (m.empty_state) {
    bool send = false;
    activity_empty_state(send);
    if (send) show_send_page(app);
  }
}

}  // namespace nilvo::gui
