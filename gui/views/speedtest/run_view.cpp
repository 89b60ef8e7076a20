/*
 * Draws the controls card and, below it, one of three things: the live gauge, the failure text or
 * a results card. The controls write straight into the page state, which start_speedtest reads
 * when the button is clicked; while a run is in progress they are disabled and Stop takes the
 * button's place. The results column works from the composition passed in for the frame, which
 * carries the run's progress, the history and the index to show. The model functions outside the
 * unnamed namespaces compute texts, sizes and list changes without drawing, so tests can call them
 * directly.
 */
#include "gui/views/speedtest/run_view.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/app/bondable_interfaces.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/views/speedtest/card.hpp"
#include "gui/app/speed_gauge.hpp"
#include "gui/views/speedtest/history_export.hpp"
#include "gui/views/speedtest/run_task.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nilvo::gui::views {

namespace {

const ImVec4 kErrorColour(200 / 255.0f, 90 / 255.0f, 90 / 255.0f, 1.0f);
// The controls card's width: the options row (streams, seconds, multiconnect) in DejaVu Sans at
// the body size needs about 740 points, more than the 430 that narrower faces fit in.
constexpr float kControlsWidth = 760;
// The card's inner margin (centred_card), which a row's last item leaves free at the right.
constexpr float kCardMargin = 12;

// ImGui adds ItemSpacing.y after the dummy, so that much is taken off its height: with a spacing
// of 4, gap(6) makes a dummy 2 high and 6 in total. A gap below the spacing still costs the full
// spacing.
void gap(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

void text_at(std::string_view text, float size, bool strong = true) { toolkit::label(text, size, strong); }

void centred(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<BuiltinServer>& builtin_speedtest_servers() {
  static const std::vector<BuiltinServer> servers{
      {std::string(speedtest::kServiceSpeedtestServer), "hub.nilvo.app — nilvo"}};
  return servers;
}

std::string server_preview(const std::string& server) {
  for (const auto& s : builtin_speedtest_servers()) {
    if (s.address == server) return s.label;
  }
  return server;
}

bool server_field_shown(const SpeedtestPageState& page) {
  if (page.custom_server) return true;
  for (const auto& s : builtin_speedtest_servers()) {
    if (s.address == page.server) return false;
  }
  return true;
}

bool st_iface_checked(const std::vector<std::string>& st_ifaces, const std::string& address) {
  return st_ifaces.empty() || std::find(st_ifaces.begin(), st_ifaces.end(), address) != st_ifaces.end();
}

// The empty list stands for "all", so the first uncheck has to write out the others: with a, b and
// c shown, unchecking b turns the empty list into a, c.
void set_st_iface(std::vector<std::string>& st_ifaces, const std::vector<std::string>& kept, const std::string& address,
                  bool checked) {
  // The boxes reach this only with a list that is not empty, since with an empty one each box is
  // already checked.
  if (checked) {
    st_ifaces.push_back(address);
    return;
  }
  if (st_ifaces.empty()) {
    for (const auto& a : kept) {
      if (a != address) st_ifaces.push_back(a);
    }
    return;
  }
  // When the last entry goes, the list is empty and reads as all checked again.
  std::erase(st_ifaces, address);
}

// Stages 1 to 4 are the ones start_speedtest counts as a run in progress; a new running stage
// needs a label here and a wider range there.
const char* stage_label_key(std::uint8_t stage) {
  switch (stage) {
    case 1: return "speedtest.connecting";
    case 2: return "speedtest.pinging";
    case 3: return "speedtest.downloading";
    case 4: return "speedtest.uploading";
    default: return "";
  }
}

std::string summary_line(const speedtest::SpeedtestReport& run) {
  std::string line = fmt::format("{} · {} · {} s · {}", run.server_name, transport_label(run), run.secs,
                                 format_local_time(run.when_ms, "%d.%m %H:%M"));
  if (run.my_ip) line += " · IP " + *run.my_ip;
  return line;
}

// Each part is left out when its value is unknown. The link lines must stay last, because the
// results view picks their smaller font by counting from the end.
std::vector<std::string> detail_lines(const speedtest::SpeedtestReport& run) {
  std::vector<std::string> lines;
  if (run.ping_ms) lines.push_back(fmt::format("{} {:.1f} ms", tr("speedtest.rtt"), *run.ping_ms));
  if (run.my_geo) {
    // Falls back to the server's name when its location is unknown: "Berlin, DE → hub".
    lines.push_back(*run.my_geo + " → " + run.server_geo.value_or(run.server_name));
  } else if (run.server_geo) {
    lines.push_back("— → " + *run.server_geo);
  }
  for (const auto& l : run.links) {
    lines.push_back(fmt::format("{}   ↓ {}   ↑ {}", l.label, format_rate(l.down_bps), format_rate(l.up_bps)));
  }
  return lines;
}

// Examples: a width of 200 gives 76, raised to 100; 300 gives 126; 800 gives 376, cut to 150.
float result_gauge_size(float column_width) { return std::clamp(column_width / 2 - 24, 100.0f, 150.0f); }

std::uint64_t u64_slider_value(double value) {
  // Written as a negation so that NaN also gives 0.
  if (!(value > 0)) return 0;
  // The literal rounds to 2^64 as a double, one past the largest count; converting such a value
  // would be undefined, so it is cut off first.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

namespace {

void speedtest_server_row(SpeedtestPageState& page) {
  strong_text(tr("speedtest.server"));
  ImGui::SameLine();
  // end_combo belongs inside the branch, as it closes only a list that is open.
  if (begin_combo("##st-server", server_preview(page.server), 190)) {
    for (const auto& s : builtin_speedtest_servers()) {
      // A built-in entry is marked only while the custom entry is off, so a custom choice with the
      // same address marks just one line.
      if (choice(s.label, !page.custom_server && page.server == s.address)) {
        page.server = s.address;
        page.custom_server = false;
      }
    }
    // The address is left as it stands, so the field opens with the server chosen before and can
    // be edited from there.
    if (choice(tr("speedtest.custom_url"), page.custom_server)) page.custom_server = true;
    end_combo();
  }
  if (server_field_shown(page)) {
    ImGui::SameLine();
    ImGui::SetNextItemWidth(180);
    toolkit::text_field("##st-url", page.server, 0, "https://…");
    toolkit::trace_last_item("field", "st-url");
  }
  ImGui::SameLine(0, 6);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0, 6);
  if (choice("QUIC", !page.https)) page.https = false;
  ImGui::SameLine();
  if (choice("HTTPS", page.https)) page.https = true;
}

// Shows a 64-bit count on an int slider. The clamp comes before the narrowing, so a huge stored
// count cannot wrap, and the field is written only when the slider moves: a stored 40 shows as 16
// in a range of 1 to 16 and stays 40 until then.
void count_slider(const char* id, std::uint64_t& field, int lo, int hi, const char* format) {
  int v = static_cast<int>(std::clamp<std::uint64_t>(field, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)));
  if (slider_int(id, &v, lo, hi, format, 80)) field = u64_slider_value(v);
}

void speedtest_options_row(SpeedtestPageState& page) {
  // The slider is hidden for QUIC, but the stored count still goes into the run's options.
  if (page.https) {
    strong_text(tr("speedtest.streams"));
    ImGui::SameLine();
    count_slider("##st-streams", page.streams, 1, 16, "%d");
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
  }
  strong_text(tr("speedtest.seconds"));
  ImGui::SameLine();
  count_slider("##st-secs", page.secs, 1, 20, "%d s");
  // The switch goes on the next line where the card is too narrow for it (a small window).
  const std::string multiconnect = tr("settings.multiconnect");
  const ImGuiStyle& style = ImGui::GetStyle();
  // The room the switch needs beside the slider: a spacing on both sides of the separator, the
  // square box, the inner spacing, the caption and the card's margin.
  const float switch_width = 2 * style.ItemSpacing.x + ImGui::GetFrameHeight() + style.ItemInnerSpacing.x +
                             toolkit::text_width(multiconnect) + kCardMargin;
  // The separator is drawn only when the switch stays on this line; otherwise it would stand alone
  // at the start of the next.
  if (toolkit::same_line_if_fits(switch_width)) {
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
  }
  checkbox(multiconnect + "##st-mc", &page.multiconnect);
  hover_text(tr("speedtest.mc_hint"));
}

void speedtest_iface_list(SpeedtestPageState& page, const std::vector<agent::LocalInterface>& interfaces) {
  const auto entries = bondable_interfaces(interfaces);
  if (entries.empty()) {
    weak_text(tr("settings.no_bondable_ifaces"));
    return;
  }
  // All the shown addresses are gathered before a box is drawn, because unchecking one from the
  // empty list needs the others.
  std::vector<std::string> kept;
  for (const auto& e : entries) kept.push_back(e.address);
  for (const auto& e : entries) {
    bool checked = st_iface_checked(page.st_ifaces, e.address);
    // The address in the id keeps two interfaces with the same label apart. The loop walks the
    // entries, not the list a click changes.
    if (checkbox(e.label + "##st-if-" + e.address, &checked)) set_st_iface(page.st_ifaces, kept, e.address, checked);
  }
}

void speedtest_controls(GuiApp& app, bool running) {
  if (running) {
    if (toolkit::button(tr("speedtest.stop"))) stop_speedtest(app);
  } else {
    const auto& palette = toolkit::tk().palette;
    ImGui::PushStyleColor(ImGuiCol_Button, palette.selection_fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
    const bool start = toolkit::button(tr("speedtest.start"));
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    // The hint belongs to the last item, so it has to come right after the button; the click is
    // acted on once the styles are popped.
    hover_text(tr("speedtest.subtitle"));
    // A refused start changes nothing on the page, so the result is not looked at.
    if (start) (void)start_speedtest(app);
  }
  // Beside the button while the card has room for it, else under it, wrapped inside the card.
  const std::string note = tr("speedtest.data_note");
  (void)toolkit::same_line_if_fits(toolkit::text_width(note) + kCardMargin);
  ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - kCardMargin);
  weak_text(note);
  ImGui::PopTextWrapPos();
}

void speedtest_controls_card(GuiApp& app, bool running) {
  auto& page = app.speedtest_page;
  centred_card(kControlsWidth, 208, [&] {
    // Covers the settings only. It ends before the buttons, or Stop could not be clicked during a
    // run.
    ImGui::BeginDisabled(running);
    speedtest_server_row(page);
    gap(4);
    speedtest_options_row(page);
    if (page.multiconnect) {
      ImGui::PushID("st-ifaces");
      ImGui::Indent();
      speedtest_iface_list(page, app.interfaces);
      ImGui::Unindent();
      ImGui::PopID();
    }
    ImGui::EndDisabled();
    gap(6);
    speedtest_controls(app, running);
  });
}

void speedtest_phase_view(const speedtest::SpeedtestProgress& run, float width) {
  centred_card(width, 0, [&] {
    centred(240);
    // The scale follows the rate of the moment, so it can change while the run goes on.
    speed_gauge(run.live_bps, false, 240, gauge_full_scale_for(run.live_bps), true);
    const std::string stage = tr(stage_label_key(run.stage));
    centred(toolkit::text_width(stage));
    weak_text(stage);
  });
}

void speedtest_results_view(const speedtest::SpeedtestReport& run, float width) {
  centred_card(width, 208, [&] {
    const std::string summary = summary_line(run);
    // The width is measured in the same 10.5 font the line is drawn with; measured in the body
    // font, the line would sit off centre.
    ImGui::PushFont(toolkit::tk().fonts.at(10.5f));
    centred(ImGui::CalcTextSize(summary.c_str()).x);
    ImGui::PopFont();
    text_at(summary, 10.5f, false);
    const float size = result_gauge_size(width);
    // One scale for both gauges, so that the needles can be compared. A NaN download is replaced
    // by the upload; a NaN upload loses by itself, since std::max keeps its first argument when
    // the comparison is false.
    const double top = std::isnan(run.down_bps) ? run.up_bps : std::max(run.down_bps, run.up_bps);
    const float scale = gauge_full_scale_for(top);
    const float column = (width - 24) / 2;
    const float x0 = ImGui::GetCursorPosX();
    const float y0 = ImGui::GetCursorPosY();
    const struct {
      const char* key;
      double rate;
    } sides[] = {{"speedtest.download", run.down_bps}, {"speedtest.upload", run.up_bps}};
    float bottom = y0;
    for (int i = 0; i < 2; ++i) {
      // Both columns start at the same height, the second one column width to the right.
      ImGui::SetCursorPos(ImVec2(x0 + column * static_cast<float>(i), y0));
      ImGui::BeginGroup();
      text_at(tr(sides[i].key), 12);
      speed_gauge(sides[i].rate, true, size, scale, false);
      text_at(format_rate(sides[i].rate), 16);
      ImGui::EndGroup();
      bottom = std::max(bottom, ImGui::GetCursorPosY());
    }
    // Goes on below the taller column, back at the left edge.
    ImGui::SetCursorPos(ImVec2(x0, bottom));
    const auto lines = detail_lines(run);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The last links.size() lines are the link lines: with two links among four lines, indexes 2
      // and 3 get the small font.
      const bool link = i >= lines.size() - run.links.size();
      text_at(lines[i], link ? 10.5f : toolkit::kBodySize, false);
    }
  });
}

// The order decides what wins: a run in progress hides a failure, and a failure hides the chosen
// history row.
void speedtest_results_column(const SpeedtestComposition& view, float width) {
  if (view.running) {
    speedtest_phase_view(view.run, width);
  } else if (view.run.stage == 6) {
    // A failed run without a text leaves the column empty rather than showing an older result.
    if (!view.run.error.empty()) {
      centred_card(width, 0, [&] { coloured_text(fill_placeholder(tr("speedtest.failed"), "{err}", view.run.error), kErrorColour); });
    }
  } else if (view.shown && *view.shown < view.history.size()) {
    speedtest_results_view(view.history[*view.shown], width);
  }
}

}  // namespace

void speedtest_run_view(GuiApp& app, const SpeedtestComposition& view) {
  // Leaves 60 points free but never goes below 240: 800 gives 740, 280 gives 240.
  const float width = std::max(ImGui::GetContentRegionAvail().x - 60, 240.0f);
  speedtest_controls_card(app, view.running);
  gap(6);
  speedtest_results_column(view, width);
}

}  // namespace nilvo::gui::views
