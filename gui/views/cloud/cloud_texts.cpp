/*
 * Turns cloud data into the strings the cloud views draw: times, overwrite items, speed-test
 * phases and stored measurements. Nothing here keeps state or reads a clock; stored_record_text
 * takes the current time as an argument, so its result can be tested with fixed numbers. The
 * sentences come from tr() by key, and their placeholders are filled with values formatted
 * beforehand.
 */
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/views/cloud/cloud_view_parts.hpp"
#include "gui/views/cloud/cloud_views.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace nilvo::gui::views {

namespace {
// Integer division toward minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
}  // namespace

std::string unix_to_civil(std::int64_t secs) {
  // The days-to-civil conversion of the proleptic Gregorian calendar, in 64-bit integers.
  const std::int64_t days = floor_div(secs, 86400);
  // The second modulo lifts a negative remainder: −1 gives 86399, which is 23:59 on the day before
  // the epoch.
  const std::int64_t sod = (secs % 86400 + 86400) % 86400;  // secs − days × 86400, without overflow
  // Day 0 moves to 0000-03-01. With years starting in March, the leap day comes last and shifts no
  // other month.
  const std::int64_t z = days + 719468;
  // An era is 400 years. For 1700000000, days is 19675, era 5, doe 8658, yoe 23, doy 258 and mp 8,
  // which gives 2023-11-14.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // The first 306 days are March to December; January and February belong to the next calendar
  // year, hence the 1 added below.
  const std::int64_t month = doy < 306 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month, day, sod / 3600, (sod % 3600) / 60);
}

std::string overwrite_item_text(const OverwriteItem& item) {
  const std::string size = format_size(clamp_size(item.size));
  const std::string date = item.modified ? unix_to_civil(*item.modified) : std::string(kDash);
  return fill_placeholders(tr("cloud.overwrite_item"), {{"{name}", item.name}, {"{size}", size}, {"{date}", date}});
}

std::string speedtest_phase_text(std::string_view phase, std::uint64_t streams) {
  const std::string n = std::to_string(streams);
  if (phase == "up1") return tr("cloud.st_phase_up1");
  if (phase == "upn") return fill_placeholders(tr("cloud.st_phase_upn"), {{"{n}", n}});
  if (phase == "dn1") return tr("cloud.st_phase_dn1");
  if (phase == "dnn") return fill_placeholders(tr("cloud.st_phase_dnn"), {{"{n}", n}});
  if (phase == "quic") return tr("cloud.st_phase_quic");
  // A phase not listed above, an empty one included, gets the general wording.
  return tr("cloud.speedtesting");
}

std::string stored_record_text(const cloud::SpeedtestRecord& r, std::int64_t now_unix) {
  const std::int64_t age = std::max<std::int64_t>(now_unix, 0) - r.at;
  std::string ago;
  // Tested before the age, because a record without a time would otherwise read as thousands of
  // days old.
  if (r.at <= 0) {
    ago = tr("cloud.ago_earlier");
  } else if (age < 3600) {  // a record dated in the future too
    ago = tr("cloud.ago_now");
  } else if (age < 86400) {
    ago = fill_placeholders(tr("cloud.ago_hours"), {{"{n}", std::to_string(age / 3600)}});
  } else {
    // Whole days, rounded down: 90000 seconds is 1 day.
    ago = fill_placeholders(tr("cloud.ago_days"), {{"{n}", std::to_string(age / 86400)}});
  }
  const std::string proto = r.protocol.value_or("HTTPS");
  const std::string one = format_rate(r.single_up_bps), many = format_rate(r.parallel_up_bps);
  const std::string quic = r.quic_up_bps ? format_rate(*r.quic_up_bps) : tr("cloud.st_not_measured");
  // A record with 0 streams is worded as 1.
  const std::string n = std::to_string(r.parallel == 0 ? 1 : r.parallel);
  return fill_placeholders(tr("cloud.st_record"), {{"{ago}", ago},
                                                   {"{proto}", proto},
                                                   {"{one}", one},
                                                   {"{n}", n},
                                                   {"{many}", many},
                                                   {"{quic}", quic}});
}

}  // namespace nilvo::gui::views
