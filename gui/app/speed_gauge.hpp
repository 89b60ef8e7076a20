#pragma once
// The round speed gauge: a 240-degree arc on a logarithmic scale with nine fixed ticks, the
// value arc up to the rate, a needle and, when asked, the rate as text under the hub. Every
// length scales with size / 300; the gauge takes size x 0.7 size. It keeps no state.
//
// Display units follow the shell's speed units: megabits per second (rate × 8 / 10^6), or
// megabytes per second (rate / 10^6) in bytes mode.

#include <array>
#include <cstdint>
#include <string>

namespace nilvo::gui {

// The rate in the display units of `units` (1 bytes, anything else bits).
double gauge_display_value(double rate_bps, std::uint8_t units);
// The end of the arc for a display value: 1000 up to 980, 10000 up to 9800, 100000 up to
// 98000, else 1000000.
float gauge_full_scale(double display_value);
// The full scale for a rate in the current units.
float gauge_full_scale_for(double rate_bps);
// Where a display value sits on the dial: ln(1 + max(v / w, 0)) / ln(1001) with w = full
// scale / 1000, limited to 0..1 (NaN sits at 0).
float gauge_position(double display_value, float full_scale);
// The nine tick labels from the start of the arc to its end ("0", "1", ..., "1k", "2.5k").
std::array<std::string, 9> gauge_tick_labels(float full_scale);

// Draws the gauge at the layout cursor (an item of size × 0.7 size, traced as "gauge" with the
// rate's text). `active`: the needle in the highlight colour instead of the text colour.
void speed_gauge(double rate_bps, bool active, float size, float full_scale, bool show_text);

}  // namespace nilvo::gui
