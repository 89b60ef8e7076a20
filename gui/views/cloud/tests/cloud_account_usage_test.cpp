// The account window's figures come from the cloud tab's last status as its results arrive:
// none before a status, the status's plan, limits, usage and traffic after, the live shared
// links counted once the share list is in, and none again once the server says the account is
// no longer signed in.
#include "gui/views/cloud/cloud_account_usage.hpp"
#include "gui/views/cloud/tests/fake_cloud_tasks.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui::views {
namespace {

using namespace std::chrono_literals;

TEST(CloudAccountUsage, FollowsTheTabsStatusAndShareList) {
  auto tasks = std::make_shared<testing::FakeCloudTasks>();
  auto tab = new_cloud_tab("/downloads", tasks);
  const std::string signal = "ws://127.0.0.1:9/ws";
  const runtime::SteadyTime now = runtime::SteadyTime{} + 1000s;
  EXPECT_FALSE(cloud_account_usage(*tab));

  cloud::CloudStatus status;
  status.plan = "premium";
  status.limits = {419430400, 10737418240ULL, 0};
  status.usage = {12345678, 3};
  status.traffic = {"2026-12", 700, 9000};
  tab->result_tx->post(StatusLoaded{status});
  drain_cloud_results(*tab, now, signal);
  auto usage = cloud_account_usage(*tab);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->plan, "premium");
  EXPECT_EQ(usage->storage_limit, 419430400u);
  EXPECT_EQ(usage->ingress_limit, 10737418240ULL);
  EXPECT_EQ(usage->egress_limit, 0u);
  EXPECT_EQ(usage->storage_used, 12345678u);
  EXPECT_EQ(usage->month, "2026-12");
  EXPECT_EQ(usage->ingress, 700u);
  EXPECT_EQ(usage->egress, 9000u);
  EXPECT_EQ(usage->shared_links, 0u);

  // The first status asks for the share list; revoked links are not counted.
  ASSERT_FALSE(tasks->share_lists.empty());
  std::vector<cloud::ShareInfo> shares(3);
  shares[1].revoked = true;
  tab->result_tx->post(SharesLoaded{tasks->share_lists.back(), shares});
  drain_cloud_results(*tab, now, signal);
  usage = cloud_account_usage(*tab);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->shared_links, 2u);

  // The server no longer knows the account: no figures until a status comes again.
  tab->result_tx->post(StatusLoaded{std::unexpected(cloud::CloudError::not_signed_in("sign in"))});
  drain_cloud_results(*tab, now, signal);
  EXPECT_FALSE(cloud_account_usage(*tab));
}

}  // namespace
}  // namespace nilvo::gui::views
