#include "gui/app/speed_gauge.hpp"

#include "gui/app/format.hpp"
#include "gui/toolkit/context.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nilvo::gui {

namespace {

constexpr std::array<double, 9> kTicks = {0, 1, 5, 10, 50, 100, 250, 500, 1000};
const double kLn1001 = std::log(1001.0);

float angle(float t) { return 7.0f * std::numbers::pi_v<float> / 6.0f - t * 4.0f * std::numbers::pi_v<float> / 3.0f; }

ImVec2 at(ImVec2 centre, float r, float theta) {
  return ImVec2(centre.x + r * std::cos(theta), centre.y - r * std::sin(theta));
}

void arc(ImDrawList* dl, ImVec2 centre, float r, float to, ImU32 colour, float width) {
  ImVec2 points[65];
  for (int i = 0; i <= 64; ++i) points[i] = at(centre, r, angle(to * static_cast<float>(i) / 64.0f));
  dl->AddPolyline(points, 65, colour, ImDrawFlags_None, width);
  dl->AddCircleFilled(points[0], width / 2, colour);
  dl->AddCircleFilled(points[64], width / 2, colour);
}

}  // namespace

double gauge_display_value(double rate_bps, std::uint8_t units) {
  return units == 1 ? rate_bps / 1e6 : rate_bps * 8.0 / 1e6;
}

float gauge_full_scale(double v) {
  if (v <= 980) return 1000;
  if (v <= 9800) return 10000;
  if (v <= 98000) return 100000;
  return 1000000;
}

float gauge_full_scale_for(double rate_bps) {
  return gauge_full_scale(gauge_display_value(rate_bps, speed_units_cell().load(std::memory_order_relaxed)));
}

float gauge_position(double v, float full_scale) {
  const double w = full_scale / 1000.0;
  const double p = std::log(1.0 + std::max(v / w, 0.0)) / kLn1001;
  if (!(p > 0)) return 0;
  return static_cast<float>(std::min(p, 1.0));
}

std::array<std::string, 9> gauge_tick_labels(float full_scale) {
  std::array<std::string, 9> out;
  const double w = full_scale / 1000.0;
  for (std::size_t i = 0; i < kTicks.size(); ++i) {
    const double l = kTicks[i] * w;
    if (kTicks[i] == 0) {
      out[i] = std::string(1, '0');  // not from a literal: GCC 12 at -O2 warns of an overlap there
    } else if (l < 1000) {
      out[i] = fmt::format("{:.0f}", l);
    } else {
      const double k = l / 1000;
      out[i] = k == std::floor(k) ? fmt::format("{:.0f}k", k) : fmt::format("{:.1f}k", k);
    }
  }
  return out;
}

void speed_gauge(double rate_bps, bool active, float size, float full_scale, bool show_text) {
  const auto& palette = toolkit::tk().palette;
  const float k = size / 300.0f;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, 210 * k));
  const std::string text = format_rate(rate_bps);
  toolkit::trace_last_item("gauge", text);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 centre(top.x + size / 2, top.y + 130 * k);
  const float radius = 105 * k, width = 11 * k;
  const ImU32 track = palette.inactive.bg_stroke.color.u32();
  const ImU32 value = palette.selection_fill.u32();
  const ImU32 weak = palette.noninteractive.fg_stroke.color.u32();
  const ImU32 needle = active ? value : palette.text.u32();
  const double shown = gauge_display_value(rate_bps, speed_units_cell().load(std::memory_order_relaxed));
  const float p = gauge_position(shown, full_scale);

  arc(dl, centre, radius, 1.0f, track, width);
  if (p > 0.005f) arc(dl, centre, radius, p, value, width);
  const auto labels = gauge_tick_labels(full_scale);
  ImFont* font = toolkit::tk().fonts.at(std::max(11 * k, 8.0f));
  const float font_size = std::max(11 * k, 8.0f);
  for (std::size_t i = 0; i < kTicks.size(); ++i) {
    const float theta = angle(static_cast<float>(std::log(1.0 + kTicks[i]) / kLn1001));
    dl->AddLine(at(centre, 97 * k, theta), at(centre, 112.5f * k, theta), weak, 1.5f);
    const ImVec2 where = at(centre, 83 * k, theta);
    const ImVec2 extent = font != nullptr ? font->CalcTextSizeA(font_size, 1e9f, 0, labels[i].c_str())
                                          : ImGui::CalcTextSize(labels[i].c_str());
    dl->AddText(font, font_size, ImVec2(where.x - extent.x / 2, where.y - extent.y / 2), weak, labels[i].c_str());
  }
  const float theta = angle(p);
  const float across = theta + std::numbers::pi_v<float> / 2;
  dl->AddTriangleFilled(at(centre, 3.5f * k, across), at(centre, 75 * k, theta), at(centre, -3.5f * k, across), needle);
  dl->AddCircleFilled(centre, 7 * k, needle);
  dl->AddCircleFilled(centre, 2.6f * k, palette.window_fill.u32());
  if (show_text) {
    const float big = std::max(24 * k, 13.0f);
    ImFont* rate_font = toolkit::tk().fonts.at(big);
    const ImVec2 extent = rate_font != nullptr ? rate_font->CalcTextSizeA(big, 1e9f, 0, text.c_str())
                                               : ImGui::CalcTextSize(text.c_str());
    dl->AddText(rate_font, big, ImVec2(centre.x - extent.x / 2, top.y + 210 * k - 14 * k - extent.y / 2),
                palette.text.u32(), text.c_str());
  }
}

}  // namespace nilvo::gui
