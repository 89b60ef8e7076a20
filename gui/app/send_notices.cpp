/*
 * Puts the results of a walk and the notices of a session into translated lines for the window.
 * The functions build new strings from their arguments and change neither the addition nor the
 * record, so storing the lines, and the locking for that, is left to the caller, as walk_paths
 * does.
 */
#include "gui/app/send_notices.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "core/text.hpp"

#include "agent/send/sender_session.hpp"

#include <algorithm>

namespace nilvo::gui {

namespace {

// Accepts both separators: "/home/a/photos" and "a\photos" both give "photos", and a bare name
// comes back whole.
std::string final_segment(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Capped at INT64_MAX first, since a larger count would turn negative in the cast.
std::string size_text(std::uint64_t bytes) {
  return format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX)));
}

}  // namespace

std::vector<std::string> send_list_notices(const agent::SendListAddition& added) {
  std::vector<std::string> out;
  for (const auto& p : added.paths) {
    // Names are shown on one line: a line feed in one reads as "\n", never as a line break.
    if (p.failure) {
      // A failed path gets this line alone; its skipped entries are not listed.
      out.push_back(fill_placeholders(tr("notices.add_failed"),
                                      {{"{path}", core::one_line(p.path)}, {"{error}", core::one_line(*p.failure)}}));
      continue;
    }
    if (p.skipped.empty()) continue;
    std::string items = core::one_line(p.skipped[0]);
    if (p.skipped.size() > 1) items += ", " + core::one_line(p.skipped[1]);
    // With five skipped entries, two are named and {n} here is 3; with exactly two there is no
    // such tail.
    if (p.skipped.size() > 2) items += fill_placeholder(tr("notices.more"), "{n}", std::to_string(p.skipped.size() - 2));
    const std::string name = core::one_line(final_segment(p.path)), n = std::to_string(p.skipped.size());
    out.push_back(fill_placeholders(tr("notices.skipped"), {{"{name}", name}, {"{n}", n}, {"{items}", items}}));
  }
  // Without a plan there is no limit to quote, so the oversize list is not read.
  if (added.plan) {
    const std::string limit = size_text(added.plan->max_bytes);
    for (const auto& f : added.oversize) {
      const std::string size = size_text(f.size);
      out.push_back(fill_placeholders(tr("plan.file_too_big"),
                                      {{"{name}", f.name}, {"{size}", size}, {"{plan}", added.plan->plan}, {"{limit}", limit}}));
    }
  }
  return out;
}

NoticeGroups notice_groups(const GuiApp& app) {
  NoticeGroups g;
  for (const auto& n : app.notice_list) {
    // Matched by whole text, so equal notices always land in the same group.
    const bool item = std::find(app.item_notices.begin(), app.item_notices.end(), n) != app.item_notices.end();
    (item ? g.items : g.others).push_back(n);
  }
  return g;
}

std::string host_notice_text(const std::string& notice) {
  const auto change = agent::source_change_of(notice);
  if (!change) return notice;
  // Every kind other than Rehashed reads as deleted, so a new kind needs its own key here.
  const char* key = change->first == agent::SourceChange::Rehashed ? "host.source_rehashed" : "host.source_deleted";
  return fill_placeholder(tr(key), "{name}", change->second);
}

}  // namespace nilvo::gui
