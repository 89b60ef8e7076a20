#include "gui/views/transfer/client_files.hpp"

#include "core/format_bytes.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/transfer/session.hpp"

#include <imgui.h>

#include <algorithm>

namespace nilvo::gui {

namespace {

std::vector<agent::ReceiveFileRow> copy_rows(GuiApp& app) {
  agent::ReceiveViewStatePtr files;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
  }
  if (!files) return {};
  std::lock_guard lock(files->mutex);
  return files->rows;
}

bool requestable(const agent::ReceiveFileRow& r) {
  return !r.pending && (r.state == agent::ReceiveRowState::Listed || r.state == agent::ReceiveRowState::Paused);
}

}  // namespace

std::optional<PathPrefix> path_prefix(std::string_view rel_path) {
  const auto last = rel_path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const auto slashes = std::min<std::size_t>(std::count(rel_path.begin(), rel_path.end(), '/'), 6);
  return PathPrefix{12.0f * static_cast<float>(slashes), std::string(rel_path.substr(0, last + 1))};
}

namespace {

std::string size_text(std::uint64_t n) { return format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))); }

std::string overall_text(const agent::BoardTotals& t) {
  if (t.files == 0) return {};
  return fill_placeholders(tr("client.downloading_files"), {{"{done}", std::to_string(t.files_done)}, {"{n}", std::to_string(t.files)}}) +
         " \u00b7 " + fill_placeholders(tr("client.bytes_of"), {{"{done}", size_text(std::min(t.bytes_done, t.bytes))}, {"{total}", size_text(t.bytes)}});
}

}  // namespace

ClientFilesModel client_files_summary(const std::vector<agent::ReceiveFileRow>& rows,
                                      const agent::BoardTotals& totals, bool ended) {
  ClientFilesModel m;
  m.waiting = rows.empty();
  m.ended = ended;
  // The last tick may come before the last save (a session that failed right after it): the
  // saved rows count as done whatever it said.
  agent::BoardTotals whole = totals;
  std::uint64_t saved = 0, saved_bytes = 0, asked = 0, asked_bytes = 0;
  m.all_saved = !rows.empty();
  for (const auto& r : rows) {
    m.all_saved = m.all_saved && r.state == agent::ReceiveRowState::Saved;
    if (r.state != agent::ReceiveRowState::Listed) {
      ++asked;
      asked_bytes += r.size;
    }
    if (requestable(r) && !ended) m.download_all_enabled = true;
    if (r.state == agent::ReceiveRowState::Downloading && !ended) m.pause_all_enabled = true;
    if (m.failure.empty() && !r.failure.empty()) {
      m.failure = fill_placeholders(tr("client.file_not_saved"), {{"{name}", r.rel_path.empty() ? r.name : r.rel_path}, {"{why}", disk_fault_words(r.failure)}});
    }
    if (r.state != agent::ReceiveRowState::Saved) continue;
    ++saved;
    saved_bytes += r.size;
  }
  // The rows asked for are the whole when no tick told it (a receive done before the first) or
  // the last tick came before the last request (files found whole where they go at once).
  whole.files = std::max(whole.files, asked);
  whole.bytes = std::max(whole.bytes, asked_bytes);
  whole.files_done = std::min(whole.files, std::max(whole.files_done, saved));
  whole.bytes_done = std::max(whole.bytes_done, saved_bytes);
  m.overall = overall_text(whole);
  return m;
}

ClientFileView client_file_view(const agent::ReceiveFileRow& r, int percent) {
  ClientFileView v;
  if (!r.failure.empty()) {
    v.status = ClientFileView::Status::Failed;
    v.status_text = fill_placeholder(tr("client.not_saved"), "{why}", disk_fault_words(r.failure));
  } else if (r.pending) {
    v.status = ClientFileView::Status::Hashing;
    v.status_text = tr("host.hashing") + format_eta_suffix(static_cast<std::int64_t>(std::min<std::uint64_t>(r.hash_eta_ms, INT64_MAX)));
  } else if (r.state == agent::ReceiveRowState::Downloading) {
    v.status = ClientFileView::Status::Downloading;
    v.status_text = std::to_string(percent) + "%";
  } else if (r.state == agent::ReceiveRowState::Paused) {
    v.status = ClientFileView::Status::Paused;
    v.status_text = tr("client.paused");
  } else if (r.state == agent::ReceiveRowState::Saved) {
    v.status = ClientFileView::Status::Saved;
    // The average in the page's one unit (the speed-units setting, as the status bar), and only
    // where it says something: a file too small to measure reads as nothing at all.
    const std::string rate = format_rate(r.avg_rate);
    if (r.avg_rate > 0 && rate != format_rate(0.0)) {
      v.status_text = fill_placeholders(tr("client.saved_avg"), {{"{size}", size_text(r.size)}, {"{rate}", rate}});
    } else {
      v.status_text = fill_placeholder(tr("client.saved_size"), "{size}", size_text(r.size));
    }
  }
  v.prefix = path_prefix(r.rel_path);
  v.name = r.saved_name.empty() ? r.name : r.saved_name;
  v.hover = r.rel_path.empty() ? r.name : r.rel_path;
  if (!r.saved_name.empty()) v.hover = fill_placeholders(tr("client.saved_as"), {{"{name}", v.hover}, {"{saved}", r.saved_name}});
  v.size = size_text(r.size);
  return v;
}

ClientFilesModel client_files_model(const std::vector<agent::ReceiveFileRow>& rows, int percent,
                                    const agent::BoardTotals& totals, bool ended) {
  ClientFilesModel m = client_files_summary(rows, totals, ended);
  m.rows.reserve(rows.size());
  for (const auto& r : rows) m.rows.push_back(client_file_view(r, percent));
  return m;
}

void apply_client_files_actions(GuiApp& app, const std::vector<agent::ReceiveFileRow>& rows,
                                const ClientFilesActions& actions) {
  if (actions.pause && app.session_tx2) {
    (void)request_pause(app);
    agent::ReceiveViewStatePtr files;
    {
      std::lock_guard lock(app.transfer_shared->mutex);
      files = app.transfer_shared->value.files;
    }
    std::lock_guard lock(files->mutex);
    if (*actions.pause < files->rows.size()) files->rows[*actions.pause].state = agent::ReceiveRowState::Paused;
  }
  if (actions.pause_all && request_pause_all(app)) {
    agent::ReceiveViewStatePtr files;
    {
      std::lock_guard lock(app.transfer_shared->mutex);
      files = app.transfer_shared->value.files;
    }
    std::lock_guard lock(files->mutex);
    for (auto& r : files->rows) {
      if (r.state == agent::ReceiveRowState::Downloading) r.state = agent::ReceiveRowState::Paused;
    }
  }
  if (actions.download) (void)request_file_download(app, {*actions.download});
  // One request for all: the session's queue holds 64 requests, and a folder has more files.
  if (actions.download_all) {
    agent::DownloadRequest all;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (requestable(rows[i])) all.push_back(i);
    }
    if (!all.empty()) (void)request_file_download(app, std::move(all));
  }
}

namespace {

// The header line: the label, Download all (enabled while a row can be requested) and, while
// files are received, Pause all (a folder paused as a whole); none once every file is saved
// (there is nothing left to click Download for).
void client_files_header(const ClientFilesModel& m, ClientFilesActions& actions) {
  if (m.all_saved) return;
  ImGui::TextUnformatted(tr("client.files_header").c_str());
  ImGui::SameLine();
  if (!m.download_all_enabled) ImGui::BeginDisabled();
  if (toolkit::button(tr("client.download_all"))) actions.download_all = true;
  if (!m.download_all_enabled) ImGui::EndDisabled();
  if (!m.pause_all_enabled) return;
  ImGui::SameLine();
  if (toolkit::button(tr("client.pause_all"))) actions.pause_all = true;
}

// The directory part of a row's path, indented, right before its name (nothing without "/").
void path_prefix_label(const std::optional<PathPrefix>& prefix) {
  if (!prefix) return;
  ImGui::Dummy(ImVec2(prefix->indent, 0));
  ImGui::SameLine();
  ImGui::TextUnformatted(prefix->text.c_str());
  ImGui::SameLine(0, 0);
}

// One row: its state with the button it offers, the path and name, the size.
void client_file_row(const ClientFileView& v, std::size_t i, bool ended, ClientFilesActions& actions) {
  const ImVec4 green{80 / 255.0f, 200 / 255.0f, 80 / 255.0f, 1};
  const ImVec4 red{220 / 255.0f, 80 / 255.0f, 80 / 255.0f, 1};
  ImGui::PushID(static_cast<int>(i));
  // Every row is as high as one with a button, so the list can draw the rows in view only.
  ImGui::AlignTextToFramePadding();
  // A session that ended keeps its rows to read: what each became, nothing to ask for.
  if (ended && v.status != ClientFileView::Status::Saved && v.status != ClientFileView::Status::Failed) {
    ImGui::TextDisabled("\u2014");
  } else switch (v.status) {
    case ClientFileView::Status::Failed:
      ImGui::TextColored(red, "%s", v.status_text.c_str());
      toolkit::trace_last_item("label", v.status_text);
      if (!ended) {
        ImGui::SameLine();
        if (toolkit::button(tr("client.download"))) actions.download = i;
      }
      break;
    case ClientFileView::Status::Hashing:
      toolkit::spinner();
      ImGui::SameLine();
      ImGui::TextUnformatted(v.status_text.c_str());
      break;
    case ClientFileView::Status::Downloading:
      toolkit::spinner();
      ImGui::SameLine();
      ImGui::TextUnformatted(v.status_text.c_str());
      ImGui::SameLine();
      if (toolkit::button(tr("client.pause"))) actions.pause = i;
      break;
    case ClientFileView::Status::Paused:
      ImGui::TextUnformatted(v.status_text.c_str());
      ImGui::SameLine();
      if (toolkit::button(tr("client.resume"))) actions.download = i;
      break;
    case ClientFileView::Status::Saved:
      ImGui::TextColored(green, "%s", v.status_text.c_str());
      toolkit::trace_last_item("label", v.status_text);
      break;
    case ClientFileView::Status::Listed:
      if (toolkit::button(tr("client.download"))) actions.download = i;
      break;
  }
  ImGui::SameLine();
  path_prefix_label(v.prefix);
  ImGui::TextUnformatted(v.name.c_str());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", v.hover.c_str());
  ImGui::SameLine();
  ImGui::TextUnformatted(v.size.c_str());
  ImGui::PopID();
}

}  // namespace

bool client_files_shown(GuiApp& app) {
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    if (app.transfer_shared->value.phase == kPhaseRunning) return true;
  }
  return !copy_rows(app).empty();
}

void client_files_section(GuiApp& app) {
  const auto rows = copy_rows(app);
  const int percent = overall_percent(app.transfer_progress->done_bytes.load(), app.transfer_progress->total_bytes.load());
  agent::BoardTotals totals;
  bool ended = false, linked = false;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    totals = app.transfer_shared->value.receive_totals;
    ended = app.transfer_shared->value.phase == kPhaseFailed || app.transfer_shared->value.phase == kPhaseDone;
    linked = app.transfer_shared->value.phase == kPhaseRunning;
  }
  const ClientFilesModel m = client_files_summary(rows, totals, ended);
  if (m.waiting) {
    // Connected and no list yet; between two links (or before the first) nothing is connected.
    if (linked) toolkit::label(tr("client.waiting_catalog"), ImGui::GetFontSize(), false);
    return;
  }
  ClientFilesActions actions;
  client_files_header(m, actions);
  if (!m.overall.empty()) {
    ImGui::TextUnformatted(m.overall.c_str());
    toolkit::trace_last_item("label", m.overall);
  }
  if (!m.failure.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(220 / 255.0f, 80 / 255.0f, 80 / 255.0f, 1));
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(m.failure.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    toolkit::trace_last_item("label", m.failure);
  }
  // A row wider than the window (a deep path, a long status in some languages) scrolls sideways.
  // The area is as high as its rows, 260 points at most (what stands under it stays near).
  // A folder of thousands of files draws (and words) the rows in view only. The rows' buttons
  // are compact, so a row with a button is hardly higher than one of text.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float row = ImGui::GetTextLineHeight() + 2 * 2 + style.ItemSpacing.y;
  const float height = std::min(kClientFilesMaxHeight, row * static_cast<float>(rows.size()) + 2 * style.WindowPadding.y +
                                                           style.ScrollbarSize);
  ImGui::BeginChild("client_files", ImVec2(0, height), false,
                    ImGuiWindowFlags_AlwaysVerticalScrollbar | ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 2));
  // The list follows the file being received: when another file begins it is scrolled into view
  // (the user's own scrolling stands until then).
  const std::uint64_t current = app.transfer_progress->current_index.load();
  if (current != 0 && current <= rows.size() && app.transfer_views.followed_row != current) {
    app.transfer_views.followed_row = current;
    const float top = row * static_cast<float>(current - 1);
    if (top < ImGui::GetScrollY() || top + row > ImGui::GetScrollY() + ImGui::GetWindowHeight()) {
      ImGui::SetScrollY(std::max(0.0f, top - row));
    }
  }
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const auto at = static_cast<std::size_t>(i);
      client_file_row(client_file_view(rows[at], percent), at, m.ended, actions);
    }
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  apply_client_files_actions(app, rows, actions);
}

}  // namespace nilvo::gui
