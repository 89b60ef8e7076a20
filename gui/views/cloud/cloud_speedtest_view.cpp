// The cloud speed test's panel: the phase while it runs, the four rates and the QUIC rate after,
// the stored steering record with its Forget button, and the HTTPS lane choice.

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/cloud/cloud_views.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

using Kind = CloudAction::Kind;

namespace {

double rate(std::uint64_t bytes, double secs) { return secs > 0 ? static_cast<double>(bytes) / secs : 0; }

void result_lines(const CloudSpeedtestResult& r) {
  const auto& m = r.record;
  const std::string streams = fill_placeholders(tr("cloud.st_streams"), {{"{n}", std::to_string(r.streams)}});
  toolkit::label(tr("cloud.st_upload") + ": " + format_rate(m.single_up_bps) + " \xC2\xB7 " + streams + " " +
                     format_rate(m.parallel_up_bps),
                 toolkit::kBodySize);
  toolkit::label(tr("cloud.st_download") + ": " + format_rate(m.single_down_bps) + " \xC2\xB7 " + streams + " " +
                     format_rate(m.parallel_down_bps),
                 toolkit::kBodySize);
  toolkit::label(tr("cloud.st_quic") + ": " + (m.quic_up_bps ? format_rate(*m.quic_up_bps) : tr("cloud.st_not_measured")),
                 toolkit::kBodySize);
  if (m.protocol) toolkit::label(fill_placeholders(tr("cloud.speedtest_proto"), {{"{proto}", *m.protocol}}), toolkit::kBodySize, false);
  toolkit::label(tr("cloud.st_stored"), toolkit::kBodySize, false);
  (void)rate;
}

}  // namespace

void speedtest_panel(CloudTab& tab, CloudAction& action, std::int64_t now_unix) {
  if (tab.speedtest_running) {
    toolkit::spinner(7);
    ImGui::SameLine();
    toolkit::label(speedtest_phase_text(tab.speedtest_phase->copy(), 4), toolkit::kBodySize);
  } else if (tab.speedtest_result) {
    result_lines(*tab.speedtest_result);
  }
  if (tab.stored_speedtest_record) {
    ImGui::AlignTextToFramePadding();  // level with the Forget button beside it
    toolkit::label(stored_record_text(*tab.stored_speedtest_record, now_unix), toolkit::kBodySize, false);
    ImGui::SameLine();
    if (toolkit::button(tr("cloud.st_forget"))) action = CloudAction::of(Kind::ForgetSpeedtest);
  } else {
    toolkit::label(tr("cloud.st_record_none"), toolkit::kBodySize, false);
  }
  ImGui::AlignTextToFramePadding();
  toolkit::label(tr("cloud.http_mode"), toolkit::kBodySize);
  const char* const lanes[] = {"cloud.http_auto", "cloud.http_h2", "cloud.http_http1"};
  const std::uint8_t current = tab.http_lane <= 2 ? tab.http_lane : 2;
  for (std::uint8_t i = 0; i < 3; ++i) {
    ImGui::SameLine();
    if (ImGui::RadioButton(tr(lanes[i]).c_str(), current == i)) action = CloudAction::of(Kind::SetHttpLane, i);
  }
  toolkit::label(tr("cloud.http_mode_hint"), toolkit::kBodySize, false);
  if (toolkit::button(tr("common.close"))) action = CloudAction::of(Kind::CloseSpeedtest);
}

}  // namespace nilvo::gui::views
