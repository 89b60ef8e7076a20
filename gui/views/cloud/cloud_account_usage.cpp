/*
 * Turns the cloud tab's last known state into small records for other parts of the window. The
 * registered functions look up the page at each call and return nothing until it exists; the
 * figures are then computed from the tab as it stands, with no request sent.
 */
#include "gui/views/cloud/cloud_account_usage.hpp"

#include <algorithm>

namespace nilvo::gui::views {

std::optional<GuiApp::AccountUsage> cloud_account_usage(const CloudTab& tab) {
  if (!tab.status || tab.signed_out) return std::nullopt;
  const cloud::CloudStatus& s = *tab.status;
  GuiApp::AccountUsage u;
  u.plan = s.plan;
  u.storage_limit = s.limits.storage_bytes;
  u.ingress_limit = s.limits.ingress_bytes;
  u.egress_limit = s.limits.egress_bytes;
  u.storage_used = s.usage.bytes;
  u.month = s.traffic.month;
  u.ingress = s.traffic.ingress;
  u.egress = s.traffic.egress;
  // Only the revoked mark is looked at: three shares with one revoked count as 2.
  u.shared_links = static_cast<std::uint64_t>(
      std::count_if(tab.shares.begin(), tab.shares.end(), [](const cloud::ShareInfo& share) { return !share.revoked; }));
  return u;
}

std::optional<GuiApp::CloudActivity> cloud_activity(const CloudTab& tab, runtime::SteadyTime now) {
  if (tab.jobs.empty()) return std::nullopt;
  GuiApp::CloudActivity a;
  const auto rows = cloud_job_rows(tab, now);
  // Rows and jobs are paired by index, so cloud_job_rows must keep the jobs' order; the double
  // bound covers lists of unequal length. Rates add up per direction: uploads at 100 and 50 give
  // 150.
  for (std::size_t i = 0; i < rows.size() && i < tab.jobs.size(); ++i) {
    if (tab.jobs[i].is_upload) {
      a.uploading = true;
      a.up_rate += rows[i].rate;
    } else {
      a.downloading = true;
      a.down_rate += rows[i].rate;
    }
  }
  return a;
}

void register_cloud_account_usage(GuiApp& app) {
  // Captures nothing and finds the page through its argument, so it can be registered before the
  // page exists.
  app.account_usage = [](GuiApp& a) -> std::optional<GuiApp::AccountUsage> {
    if (!a.cloud_tab.page) return std::nullopt;
    return cloud_account_usage(*a.cloud_tab.page);
  };
  app.cloud_transport_line = [](GuiApp& a) -> std::optional<GuiApp::CloudTransportLine> {
    if (!a.cloud_tab.page) return std::nullopt;
    auto line = cloud_protocol_line(*a.cloud_tab.page);
    if (!line) return std::nullopt;
    return GuiApp::CloudTransportLine{std::move(*line), cloud_protocol_tip(*a.cloud_tab.page)};
  };
  app.cloud_activity = [](GuiApp& a) -> std::optional<GuiApp::CloudActivity> {
    if (!a.cloud_tab.page) return std::nullopt;
    return cloud_activity(*a.cloud_tab.page, a.services.clock().now());
  };
}

}  // namespace nilvo::gui::views
