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
  u.shared_links = static_cast<std::uint64_t>(
      std::count_if(tab.shares.begin(), tab.shares.end(), [](const cloud::ShareInfo& share) { return !share.revoked; }));
  return u;
}

void register_cloud_account_usage(GuiApp& app) {
  app.account_usage = [](GuiApp& a) -> std::optional<GuiApp::AccountUsage> {
    if (!a.cloud_tab.page) return std::nullopt;
    return cloud_account_usage(*a.cloud_tab.page);
  };
  app.cloud_transport_line = [](GuiApp& a) -> std::optional<std::string> {
    if (!a.cloud_tab.page) return std::nullopt;
    return cloud_protocol_line(*a.cloud_tab.page);
  };
}

}  // namespace nilvo::gui::views
