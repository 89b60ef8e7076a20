#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/views/cloud/cloud_views.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace nilvo::gui::views {

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";

std::int64_t clamp_size(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                 : static_cast<std::int64_t>(n);
}

std::string limit_text(std::uint64_t limit) { return limit == 0 ? tr("cloud.unlimited") : format_size(clamp_size(limit)); }

}  // namespace

std::string unix_to_civil(std::int64_t secs) {
  using namespace std::chrono;
  const std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const std::int64_t sod = secs - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), sod / 3600, (sod % 3600) / 60);
}

std::string overwrite_item_text(const OverwriteItem& item) {
  const std::string size = format_size(clamp_size(item.size));
  const std::string date = item.modified ? unix_to_civil(*item.modified) : std::string(kDash);
  return fill_placeholders(tr("cloud.overwrite_item"), {{"{name}", item.name}, {"{size}", size}, {"{date}", date}});
}

CloudStatusLines cloud_status_lines(const cloud::CloudStatus& s) {
  CloudStatusLines lines;
  lines.plan = fill_placeholders(tr("cloud.plan_line"), {{"{plan}", s.plan}});
  const std::string used = format_size(clamp_size(s.usage.bytes));
  const std::string cap = limit_text(s.limits.storage_bytes);
  lines.storage = fill_placeholders(tr("cloud.storage_line"), {{"{used}", used}, {"{cap}", cap}});
  const std::string up = format_size(clamp_size(s.traffic.ingress)), up_cap = limit_text(s.limits.ingress_bytes);
  const std::string down = format_size(clamp_size(s.traffic.egress)), down_cap = limit_text(s.limits.egress_bytes);
  lines.traffic = fill_placeholders(tr("cloud.traffic_line"), {{"{month}", s.traffic.month},
                                                               {"{up}", up},
                                                               {"{up_cap}", up_cap},
                                                               {"{down}", down},
                                                               {"{down_cap}", down_cap}});
  return lines;
}

std::string speedtest_phase_text(std::string_view phase, std::uint64_t streams) {
  const std::string n = std::to_string(streams);
  if (phase == "up1") return tr("cloud.st_phase_up1");
  if (phase == "upn") return fill_placeholders(tr("cloud.st_phase_upn"), {{"{n}", n}});
  if (phase == "dn1") return tr("cloud.st_phase_dn1");
  if (phase == "dnn") return fill_placeholders(tr("cloud.st_phase_dnn"), {{"{n}", n}});
  if (phase == "quic") return tr("cloud.st_phase_quic");
  return tr("cloud.speedtesting");
}

std::string stored_record_text(const cloud::SpeedtestRecord& r, std::int64_t now_unix) {
  const std::int64_t age = now_unix - r.at;
  std::string ago;
  if (r.at <= 0 || age < 0) {
    ago = tr("cloud.ago_earlier");
  } else if (age < 3600) {
    ago = tr("cloud.ago_now");
  } else if (age < 86400) {
    ago = fill_placeholders(tr("cloud.ago_hours"), {{"{n}", std::to_string(age / 3600)}});
  } else {
    ago = fill_placeholders(tr("cloud.ago_days"), {{"{n}", std::to_string(age / 86400)}});
  }
  const std::string proto = r.protocol.value_or("HTTPS");
  const std::string one = format_rate(r.single_up_bps), many = format_rate(r.parallel_up_bps);
  const std::string quic = r.quic_up_bps ? format_rate(*r.quic_up_bps) : tr("cloud.st_not_measured");
  const std::string n = std::to_string(r.parallel);
  return fill_placeholders(tr("cloud.st_record"), {{"{ago}", ago},
                                                   {"{proto}", proto},
                                                   {"{one}", one},
                                                   {"{n}", n},
                                                   {"{many}", many},
                                                   {"{quic}", quic}});
}

}  // namespace nilvo::gui::views
