#include "gui/views/storage/storage_activity.hpp"

#include "core/format_bytes.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/transfer/status_lines.hpp"
#include "s3/jobs.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nilvo::gui::views::storage {

namespace {

// The activity page's cards keep this much free on their right (their inner margin).
constexpr float kCardInset = 14;

std::int64_t clamped(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

std::string integration_name(const StorageTab& tab, const std::string& id) {
  for (const auto& p : tab.profiles) {
    if (p.id == id) return p.name;
  }
  return "S3";
}

const StorageTransfer* transfer_of(const StorageTab& tab, std::uint64_t id) {
  for (const auto& x : tab.transfers) {
    if (x.id == id) return &x;
  }
  return nullptr;
}

std::vector<std::string> interface_lines(const StorageTransfer& x) {
  std::vector<std::string> out;
  if (!x.nic_stats) return out;
  for (const auto& nic : s3::nic_progress(*x.nic_stats)) {
    out.push_back("    \xE2\x9B\x93 " + nic.ip + ": " + core::format_byte_rate(nic.bps) + " (" + format_size(clamped(nic.bytes)) +
                  ")");
  }
  return out;
}

}  // namespace

std::vector<StorageActivityRow> storage_activity_rows(const StorageTab& tab, std::chrono::steady_clock::time_point now) {
  std::vector<StorageActivityRow> rows;
  for (const auto& line : s3_transfer_progress(tab, now)) {
    const StorageTransfer* x = transfer_of(tab, line.id);
    StorageActivityRow row;
    row.id = line.id;
    const bool upload = x != nullptr && x->upload;
    row.heading = std::string(upload ? "\xE2\xAC\x86 " : "\xE2\xAC\x87 ") + line.label + " \xC2\xB7 " +
                  integration_name(tab, x != nullptr ? x->integration_id : std::string());
    if (line.total > 0) {
      row.fraction = std::min(1.0f, static_cast<float>(static_cast<double>(line.done) / static_cast<double>(line.total)));
    }
    row.bar = fill_placeholders(tr("s3.progress_frac"),
                                {{"{done}", format_size(clamped(line.done))}, {"{total}", format_size(clamped(line.total))}});
    // No estimate once more arrived than announced, or while the rate is at most a byte a second.
    const double eta = line.total < line.done || line.bps <= 1.0
                           ? std::numeric_limits<double>::quiet_NaN()
                           : static_cast<double>(line.total - line.done) / line.bps;
    row.rate = fill_placeholders(tr("s3.rate_line2"), {{"{speed}", format_rate(line.bps)}, {"{eta}", duration_text(eta)}});
    if (x != nullptr) row.interfaces = interface_lines(*x);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::uint64_t> storage_transfer_rows(const std::vector<StorageActivityRow>& rows) {
  std::optional<std::uint64_t> cancel;
  for (const auto& row : rows) {
    ImGui::PushID(static_cast<int>(row.id));
    ImGui::AlignTextToFramePadding();
    toolkit::label(row.heading, toolkit::kBodySize);
    ImGui::SameLine();
    const std::string button = tr("common.cancel");
    toolkit::align_right(toolkit::text_width(button, true) + kCardInset);
    if (toolkit::button(button)) cancel = row.id;
    ImGui::ProgressBar(row.fraction, ImVec2(std::max(40.0f, ImGui::GetContentRegionAvail().x - kCardInset), 0),
                       row.bar.c_str());
    toolkit::label(row.rate, toolkit::kBodySize, false);
    for (const auto& nic : row.interfaces) toolkit::label(nic, toolkit::kBodySize, false);
    ImGui::PopID();
  }
  return cancel;
}

ActivitySection storage_activity_section(std::shared_ptr<StoragePage> page) {
  ActivitySection section;
  section.title_key = "nav.connections";
  section.active = [page](GuiApp&) {
    if (!page->tab) return false;
    apply_storage_messages(*page->tab, page->env);
    return !page->tab->transfers.empty();
  };
  section.rows = [page](GuiApp&) {
    if (!page->tab) return;
    StorageTab& tab = *page->tab;
    if (auto id = storage_transfer_rows(storage_activity_rows(tab, runtime::now()))) {
      run_storage_action(tab, page->env, StorageAction{ActionKind::CancelTransfer, static_cast<std::size_t>(*id), {}});
    }
    if (tab.status) toolkit::label(*tab.status, toolkit::kBodySize, false);
  };
  return section;
}

void register_storage_activity(GuiApp& app, std::shared_ptr<StoragePage> page) {
  app.transfer_views.activity_sections.push_back(storage_activity_section(std::move(page)));
}

}  // namespace nilvo::gui::views::storage
