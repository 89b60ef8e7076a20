/*
 * Composes the version notices and adds each behind its own flag in the app, so a later frame does
 * not add it again. The step looks for a found release, then a refusal, then an announced minimum,
 * and a refusal shown first keeps the third silent. The days of grace in the third come from the
 * hub's date, parsed by hand into a day count.
 */
#include "gui/app/update_notices.hpp"

#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "signal/cells.hpp"
#include "update/version.hpp"

#include <charconv>
#include <chrono>

namespace nilvo::gui {

namespace {

// A decimal with an optional sign ("+" or "-" only where `signed_ok`), the whole of `text`.
std::optional<std::int64_t> whole_number(std::string_view text, bool signed_ok) {
  bool negative = false;
  if (signed_ok && !text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a minus itself, so a sign still here has to be refused: otherwise "+-5" would
  // pass, and so would a signed month or day.
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Trailing characters ("12x") and values too large for 64 bits both give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -n : n;
}

std::optional<std::int64_t> days_since_epoch(std::string_view date) {
  // year "-" month "-" day; the year may carry a sign, so look for the separators after it.
  const auto second = date.rfind('-');
  // A separator at 0 would make `second - 1` wrap round and the next search cover the whole text.
  // "2025-03-09" has its separators at 7 and 4.
  if (second == std::string_view::npos || second == 0) return std::nullopt;
  const auto first = date.rfind('-', second - 1);
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const auto y = whole_number(date.substr(0, first), true);
  const auto m = whole_number(date.substr(first + 1, second - first - 1), false);
  const auto d = whole_number(date.substr(second + 1), false);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Checked before the cast to int below, as std::chrono::year holds no more than this range.
  if (*y < -32767 || *y > 32767) return std::nullopt;  // beyond the calendar's years
  using namespace std::chrono;
  // The first exists in every month, so the conversion is defined; 2025-02-31 becomes 1 February
  // plus 30 days, 3 March.
  const sys_days first_of_month{year(static_cast<int>(*y)) / month(static_cast<unsigned>(*m)) / 1};
  // Day 31 of a shorter month runs on into the next, as the civil day count does.
  return (first_of_month + days(*d - 1)).time_since_epoch().count();
}

}  // namespace

std::optional<std::int64_t> grace_days_left(std::string_view hard_after, std::int64_t today) {
  const std::string trimmed(core::trim(hard_after));
  if (trimmed.size() < 10) return std::nullopt;
  // The tenth byte must end a character.
  if (trimmed.size() > 10 && (static_cast<unsigned char>(trimmed[10]) & 0xC0) == 0x80) return std::nullopt;
  const auto date = days_since_epoch(std::string_view(trimmed).substr(0, 10));
  if (!date) return std::nullopt;
  // Zero on the day itself and negative once it has passed.
  return *date - today;
}

std::optional<std::string> advised_notice(const signal::Limits& limits, std::optional<std::int64_t> today) {
  if (limits.min_app.empty() || !update::is_newer_version(limits.min_app)) return std::nullopt;
  // The hub's own notice replaces the standard text, but the days of grace are added to either.
  std::string text = !limits.notice.empty() ? limits.notice
                                            : fill_placeholder(tr("update.advised"), "{min}", limits.min_app);
  if (today) {
    if (const auto left = grace_days_left(limits.hard_after, *today)) {
      text += ' ';
      text += *left <= 0 ? tr("update.grace_today") : fill_placeholder(tr("update.grace_days"), "{n}", std::to_string(*left));
    }
  }
  return text;
}

std::string required_notice(const signal::SignalError& refusal) {
  const std::string min = refusal.min_app.empty() ? tr("update.required_latest") : refusal.min_app;
  return fill_placeholder(tr("update.required"), "{min}", min);
}

void maybe_start_update_check(GuiApp& app) {
  using Phase = UpdateStatus::Phase;
  bool start = false;
  {
    std::lock_guard lock(app.update_status->mutex);
    const Phase p = app.update_status->value.phase;
    // The hook is called after the lock is released, since starting a check writes this same cell.
    start = p == Phase::Idle || p == Phase::UpToDate || p == Phase::Failed;
  }
  if (start && app.hooks.start_update_check) app.hooks.start_update_check(app);
}

void update_notices_step(GuiApp& app, Frame&) {
  if (!app.update_notice_shown) {
    std::optional<std::string> text;
    {
      std::lock_guard lock(app.update_status->mutex);
      const auto& u = app.update_status->value;
      if (u.phase == UpdateStatus::Phase::Available) text = fill_placeholder(tr("update.notice"), "{version}", u.version);
    }
    if (text) {
      app.add_notice(std::move(*text));
      app.update_notice_shown = true;
    }
  }
  if (!app.upgrade_notice_shown) {
    if (const auto refusal = signal::last_upgrade_refusal()) {
      app.add_notice(required_notice(*refusal));
      app.upgrade_notice_shown = true;
      maybe_start_update_check(app);
    }
  }
  // Tested after the refusal above, so a refusal found in this very frame already counts.
  if (!app.advised_notice_shown && !app.upgrade_notice_shown) {
    if (const auto limits = signal::last_limits()) {
      const auto wall = app.services.clock().wall_now().time_since_epoch();
      std::optional<std::int64_t> today;
      // The cast cuts towards zero, which gives whole days only for times from 1970 on.
      if (wall.count() >= 0) today = std::chrono::duration_cast<std::chrono::days>(wall).count();
      if (auto text = advised_notice(*limits, today)) {
        app.add_notice(std::move(*text));
        // Set only once there was a text, so Limits that arrive or change later are still looked
        // at.
        app.advised_notice_shown = true;
        maybe_start_update_check(app);
      }
    }
  }
}

}  // namespace nilvo::gui
