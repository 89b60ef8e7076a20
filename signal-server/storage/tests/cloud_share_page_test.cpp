// The public share pages in a real headless Chromium (playwright-core under node): the password
// form, the file download, the folder view and a revoked share, with the page's
// Content-Security-Policy in force. The browser side is tests/tools/oidc/share-page.mjs.
#include "signal-server/storage/tests/support/cloud_share_hub.hpp"

#include "core/crypto.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace nilvo::signal_server {
namespace {

using nlohmann::json;
using testing::pattern;

class SharePageBrowser : public testing::CloudShareHub {
 protected:
  void SetUp() override {
    tool_ = s3::testing::source_root() / "tests/tools/oidc";
    if (!std::filesystem::exists(tool_ / "node_modules/playwright-core")) {
      NILVO_SKIP_UNLESS_CI() << "playwright-core is not installed (scripts/install-deps.sh)";
    }
    if (!std::filesystem::exists("/usr/bin/chromium")) NILVO_SKIP_UNLESS_CI() << "no chromium";
    CloudShareHub::SetUp();
  }
  std::string share(const json& req) {
    auto r = call_json("POST", "/storage/share", auth("alice"), req);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("token", "");
  }
  std::filesystem::path tool_;
};

TEST_F(SharePageBrowser, PasswordFormDownloadFolderViewAndRevokedShareUnderThePolicy) {
  start_cloud();
  const auto alice = auth("alice");
  const auto bytes = pattern(70'000);
  ASSERT_EQ(put_file("pics/report.bin", alice, bytes).status, 200);
  ASSERT_EQ(put_file("pics/sub/c.txt", alice, "c").status, 200);
  const auto file = share({{"path", "pics/report.bin"}, {"password", "open sesame"}, {"maxDownloads", 1}});
  const auto folder = share({{"path", "pics"}, {"dir", true}});
  const auto revoked = share({{"path", "pics/sub/c.txt"}});
  ASSERT_EQ(call("DELETE", "/storage/share/" + revoked, alice).status, 200);
  const auto sha = core::hex_encode(core::sha256(bytes));

  auto run = testkit::spawn_child({"node", (tool_ / "share-page.mjs").string(), http_base() + "/storage/s/", file,
                                   "open sesame", sha, folder, revoked});
  ASSERT_TRUE(run) << run.error();
  auto status = (*run)->wait(std::chrono::seconds(90));
  ASSERT_TRUE(status) << status.error() << "\n" << (*run)->err();
  EXPECT_EQ(*status, 0) << (*run)->out() << (*run)->err();
  EXPECT_EQ((*run)->out(), "ok\n");
  // The browser's download used up the one download the share allows; meta requests none.
  auto r = sql("SELECT downloads FROM cloud_shares WHERE token = '" + file + "'");
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(*r.int8(0, 0), 1);
}

}  // namespace
}  // namespace nilvo::signal_server
