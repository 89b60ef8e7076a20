/*
 * Draws the history card and holds the rules behind it: which runs pass the filter, in what order
 * they appear, which one is marked and how they are exported. Each draw computes the visible rows
 * afresh from the history and the page state as indices into the unsorted history, and clicks
 * change only the page state. An export builds its text on the calling side, then a coroutine
 * shows the save dialog and writes the file on the blocking pool. Its message returns through the
 * mutex-guarded export_news, which take_export_news empties into the flash notice.
 */
#include "gui/views/speedtest/history_view.hpp"

#include "core/text.hpp"
#include "gui/app/cards.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/views/speedtest/history_export.hpp"
#include "platform/file_picker.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

#include <glib.h>
#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace nilvo::gui::views {

namespace {

// g_utf8_strdown needs valid UTF-8, so broken bytes are first replaced. Lowering whole characters
// instead of bytes lets non-ASCII letters match too. Both GLib strings belong to this function and
// are freed once the copy is made.
std::string lower(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* down = g_utf8_strdown(valid, -1);
  std::string out(down);
  g_free(down);
  g_free(valid);
  return out;
}

std::string joined_labels(const speedtest::SpeedtestReport& run, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < run.links.size(); ++i) {
    if (i > 0) out += sep;
    out += run.links[i].label;
  }
  return out;
}

// Three-way comparison; when either side is NaN both tests fail and the result is 0.
int compare(double x, double y) {
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

constexpr float kCellSize = 11.5f;

}  // namespace

// The date format and transport label are the ones the table draws, so what is read in those cells
// can be typed into the filter. Rates, ping and duration are not part of the text. history_rows
// lowers its needle with the same function, which the plain substring search relies on.
std::string history_search_text(const speedtest::SpeedtestReport& run) {
  return lower(fmt::format("{} {} {} {}", format_local_time(run.when_ms, "%d.%m %H:%M"), transport_label(run),
                           joined_labels(run, "+"), run.my_ip.value_or("")));
}

std::string history_link_suffix(const speedtest::SpeedtestReport& run) {
  if (!run.multiconnect || run.links.empty()) return {};
  return " (" + joined_labels(run, "+") + ")";
}

bool history_order(const speedtest::SpeedtestReport& x, const speedtest::SpeedtestReport& y, std::uint8_t column,
                   bool descending) {
  int c = 0;
  switch (column) {
    case 1: {
      // Labels compare as text, not by their numbers: "QUIC ×16" comes before "QUIC ×8" because
      // '1' is less than '8'.
      const auto lx = transport_label(x), ly = transport_label(y);
      c = lx < ly ? -1 : lx > ly ? 1 : 0;
      break;
    }
    case 2: c = compare(x.down_bps, y.down_bps); break;
    case 3: c = compare(x.up_bps, y.up_bps); break;
    case 4: {
      constexpr double kMax = std::numeric_limits<double>::max();
      c = compare(x.ping_ms.value_or(kMax), y.ping_ms.value_or(kMax));
      break;
    }
    // Also taken for any column number not listed above. The times are unsigned, so they are
    // compared directly; a subtraction would wrap around.
    default: c = x.when_ms < y.when_ms ? -1 : x.when_ms > y.when_ms ? 1 : 0; break;
  }
  // Equal runs give false in both directions. Returning the negated ascending result would make
  // two equal runs each come before the other, which std::stable_sort does not allow.
  return descending ? c > 0 : c < 0;
}

std::vector<std::size_t> history_rows(const std::vector<speedtest::SpeedtestReport>& history,
                                      const SpeedtestPageState& page) {
  // Trimming makes a filter of blanks only count as empty, and an empty needle lets every run
  // through the text test.
  const std::string needle = lower(core::trim_unicode_space(page.history_filter));
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& run = history[i];
    if (page.history_transport == 1 && run.https) continue;
    if (page.history_transport == 2 && !run.https) continue;
    if (!needle.empty() && history_search_text(run).find(needle) == std::string::npos) continue;
    kept.push_back(i);
  }
  // Only the indices move, and they start in history order, so runs that compare equal stay newest
  // first whichever direction is chosen.
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return history_order(history[a], history[b], page.history_sort_column, page.history_sort_desc);
  });
  return kept;
}

void history_header_clicked(SpeedtestPageState& page, std::uint8_t column) {
  // From time descending, a click on column 2 gives download descending, a second click download
  // ascending. Changing the column discards the old direction.
  if (page.history_sort_column == column) {
    page.history_sort_desc = !page.history_sort_desc;
  } else {
    page.history_sort_column = column;
    page.history_sort_desc = true;
  }
}

void history_transport_clicked(SpeedtestPageState& page, std::uint8_t value) {
  // One value holds both toggles, so QUIC and HTTPS cannot be on together: with 1 set, clicking
  // HTTPS gives 2 and clicking QUIC gives 0.
  page.history_transport = page.history_transport == value ? 0 : value;
}

bool history_row_selected(const SpeedtestPageState& page, std::size_t index, bool run_shown) {
  // `index` is the position in the history, not the table row, so the mark follows its run when
  // the sort changes. Without a pick the newest run is marked, provided the results card shows a
  // run.
  if (page.selected_run) return *page.selected_run == index;
  return index == 0 && run_shown;
}

std::string export_text(ExportKind kind, const std::vector<speedtest::SpeedtestReport>& history, std::uint64_t now_ms) {
  if (kind == ExportKind::Csv) return speedtest_history_csv(history);
  // Positional initialisation: the order must match the fields of HistoryHtmlTexts. All of them
  // are strings, so two swapped entries would still compile and put headings over the wrong
  // columns.
  const HistoryHtmlTexts texts{tr("speedtest.history"), tr("speedtest.title"), tr("speedtest.server"),
                               tr("speedtest.transport"), tr("speedtest.seconds"), tr("speedtest.rtt"),
                               tr("speedtest.download"), tr("speedtest.upload"), tr("speedtest.links")};
  return speedtest_history_html(history, texts, now_ms);
}

namespace {

// The strings and shared pointers are taken by value because the coroutine outlives the call that
// starts it; a reference could dangle while the dialog is open.
boost::asio::awaitable<void> export_job(std::string name, std::string filter, std::string extension, std::string text,
                                        std::string done_text, SharedPtr<std::optional<std::string>> news,
                                        std::shared_ptr<RepaintSignal> repaint) {
  auto working = runtime::run_blocking([=]() -> std::optional<std::string> {
    auto path = platform::run_save_dialog(name, filter, extension);
    // Three outcomes: an error gives its text, an empty path means the user cancelled, and
    // otherwise the file is written. Failure and success both end as plain text for the notice, so
    // the reader need not tell them apart.
    if (!path) return path.error();
    if (!*path) return std::nullopt;  // cancelled: nothing written, no toast
    auto written = write_history_export(**path, text);
    if (!written) return written.error();
    return done_text;
  });
  auto outcome = co_await std::move(working);
  // A cancelled dialog leaves the slot untouched. The repaint comes after the store, so the frame
  // it asks for can already find the message.
  if (outcome) news->set(std::move(outcome));
  if (repaint) repaint->request();
}

}  // namespace

void export_speedtest_history(GuiApp& app, ExportKind kind, const std::vector<speedtest::SpeedtestReport>& history) {
  auto& page = app.speedtest_page;
  // A click while a job is unfinished is dropped, not queued, so there is one dialog at a time and
  // the handle of a running job is not overwritten.
  if (page.export_job && !page.export_job->is_finished()) return;
  if (!app.services.runtime) return;
  const auto now = runtime::wall_now().time_since_epoch();
  // A clock set before 1970 gives a negative count; it is raised to 0 before the cast, which would
  // otherwise make it a huge time.
  const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  const bool html = kind == ExportKind::Html;
  // The arguments, including the whole file text and the translations, are evaluated here before
  // the job starts. The job therefore never touches the history or the page, which may change
  // while the dialog is open.
  page.export_job = app.services.runtime->spawn(export_job(
      html ? "nilvo-speedtest.html" : "nilvo-speedtest.csv", html ? "HTML" : "CSV", html ? "html" : "csv",
      export_text(kind, history, now_ms), tr("speedtest.exported"), page.export_news, app.services.repaint));
}

void take_export_news(GuiApp& app, runtime::SteadyTime now) {
  std::optional<std::string> news;
  {
    std::lock_guard lock(app.speedtest_page.export_news->mutex);
    // Taking the value and clearing the slot under one lock delivers each message once. The lock
    // ends with the block, before flash runs.
    news = std::exchange(app.speedtest_page.export_news->value, std::nullopt);
  }
  if (!news) return;
  flash(app, std::move(*news), now);
  if (app.services.repaint) app.services.repaint->request();  // the flash shows from the next frame
}

namespace {

void history_header_row(GuiApp& app, const std::vector<speedtest::SpeedtestReport>& history) {
  // The card's items end at its inner right edge (its items' width from here), not the window's.
  const float card_right = ImGui::GetCursorPosX() + ImGui::CalcItemWidth();
  strong_text(tr("speedtest.history"));
  const std::string html = tr("speedtest.export_html"), csv = tr("speedtest.export");
  // The width of both buttons and the gap between them has to be known before either is drawn,
  // because align_right positions the first one.
  const float both = toolkit::text_width(html, true) + toolkit::text_width(csv, true) + ImGui::GetStyle().ItemSpacing.x;
  ImGui::SameLine();
  toolkit::align_right(both, std::max(0.0f, ImGui::GetWindowContentRegionMax().x - card_right));
  if (toolkit::button(csv)) export_speedtest_history(app, ExportKind::Csv, history);
  ImGui::SameLine();
  if (toolkit::button(html)) export_speedtest_history(app, ExportKind::Html, history);
}

void history_filter_row(SpeedtestPageState& page) {
  ImGui::SetNextItemWidth(180);
  toolkit::text_field("##st-filter", page.history_filter, 0, tr("speedtest.filter").c_str());
  toolkit::trace_last_item("field", "st-filter");
  ImGui::SameLine();
  if (choice("QUIC##hist", page.history_transport == 1)) history_transport_clicked(page, 1);
  ImGui::SameLine();
  if (choice("HTTPS##hist", page.history_transport == 2)) history_transport_clicked(page, 2);
}

// Moves to the next column itself, so the order of the calls decides which heading a value ends up
// under.
void cell(std::string_view text) {
  ImGui::TableNextColumn();
  toolkit::label(text, kCellSize, true);
}

void history_table(GuiApp& app, const SpeedtestComposition& view) {
  auto& page = app.speedtest_page;
  const auto rows = history_rows(view.history, page);
  const float height = std::max(ImGui::GetContentRegionAvail().y, 40.0f);
  ImGui::BeginChild("##st-history", ImVec2(0, height), false);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 1.5f));
  // Clicks are only noted while the table is drawn and applied after it, so all headings and rows
  // of a frame come from the same sort order and selection.
  std::optional<std::uint8_t> header_click;
  std::optional<std::size_t> row_click;
  if (ImGui::BeginTable("##st-history-table", 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    const std::string headers[5] = {tr("speedtest.when"), tr("speedtest.transport"), "↓ " + tr("speedtest.download"),
                                    "↑ " + tr("speedtest.upload"), tr("speedtest.rtt")};
    ImGui::PushFont(toolkit::tk().fonts.at(kCellSize));
    // The heading's position is also the column number that history_order switches on, so
    // reordering the headings means renumbering its cases.
    for (std::uint8_t c = 0; c < 5; ++c) {
      ImGui::TableNextColumn();
      std::string text = headers[c];
      if (c == page.history_sort_column) text += page.history_sort_desc ? " ▼" : " ▲";
      if (choice(text + "##h" + std::to_string(c), c == page.history_sort_column)) header_click = c;
    }
    // The sixth column is plain text: history_order has no case for the address, so its heading is
    // not clickable.
    ImGui::TableNextColumn();
    ImGui::TextUnformatted("IP");
    ImGui::PopFont();
    for (const std::size_t i : rows) {
      const auto& run = view.history[i];
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::PushFont(toolkit::tk().fonts.at(kCellSize));
      const std::string when = format_local_time(run.when_ms, "%d.%m %H:%M");
      // Two runs within the same minute have the same date text; the history index after ## keeps
      // their widget ids apart. The click stores that index too, not the row's place in the sorted
      // table.
      if (choice(when + "##r" + std::to_string(i), history_row_selected(page, i, view.shown.has_value()))) row_click = i;
      ImGui::PopFont();
      cell(fmt::format("{}{} · {} s", transport_label(run), history_link_suffix(run), run.secs));
      cell(format_rate(run.down_bps));
      cell(format_rate(run.up_bps));
      cell(run.ping_ms ? fmt::format("{:.0f} ms", *run.ping_ms) : std::string());
      cell(run.my_ip.value_or(""));
    }
    ImGui::EndTable();
  }
  // The padding was pushed before BeginTable, so it is popped whether or not the table was drawn.
  // EndChild must likewise run whatever BeginChild returned, while EndTable belongs only to a
  // successful BeginTable.
  ImGui::PopStyleVar();
  ImGui::EndChild();
  if (header_click) history_header_clicked(page, *header_click);
  // The pick is an index into this frame's history, and from then on it overrides the default mark
  // on the newest run.
  if (row_click) page.selected_run = *row_click;
}

}  // namespace

// The table comes last because it takes all the height that is left, with a minimum of 40. A
// filter change made in the row above it already applies to the rows of the same frame.
void speedtest_history_view(GuiApp& app, const SpeedtestComposition& view) {
  history_header_row(app, view.history);
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  history_filter_row(app.speedtest_page);
  ImGui::Dummy(ImVec2(0, std::max(0.0f, 2 - ImGui::GetStyle().ItemSpacing.y)));
  history_table(app, view);
}

}  // namespace nilvo::gui::views
