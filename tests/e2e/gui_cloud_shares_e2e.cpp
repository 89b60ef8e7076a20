// Share links made, edited and revoked in the cloud tab's window, fetched with curl as a
// stranger would (the password is enforced, ranges are served, the download limit counts, the
// expiry is the one chosen), and the cloud speed test run from the window: its result stored in
// the profile's cloud_uploads.json (as `nilvo cloud status` of the profile reads it) and
// forgotten again.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_cloud_fixture.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace nilvo::e2e {
namespace {

class GuiCloudShares : public GuiCloud {
 protected:
  // The first line of `nilvo cloud shares` and the link under it.
  std::pair<std::string, std::string> share_line() {
    const std::string out = cloud({"shares"}).out;
    const auto nl = out.find('\n');
    if (nl == std::string::npos) return {out, {}};
    std::string link = out.substr(nl + 1);
    link = link.substr(link.find_first_not_of(' '));
    link = link.substr(0, link.find('\n'));
    return {out.substr(0, nl), link};
  }
};

TEST_F(GuiCloudShares, ALinkWithPasswordExpiryAndLimitFetchedWithCurlEditedAndRevoked) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  const std::string data = random_bytes(3 * 1024 * 1024 + 17, 611);
  write_file(dir_ / "in" / "shared.bin", data);
  ASSERT_EQ(cloud({"up", (dir_ / "in" / "shared.bin").string()}).status, 0);
  ASSERT_NO_FATAL_FAILURE(open_window());
  GuiRun& run = *run_;

  // The share dialog: the password field has the focus; the limit field is under its label.
  const std::string title = "Share \xE2\x80\x9Cshared.bin\xE2\x80\x9D";
  ASSERT_TRUE(row_menu(kFileRow + "shared.bin", "\xE2\x88\x9E Share", has("dialog", title))) << last_texts(run);
  // Typed without a click: the password field holds the keyboard once the dialog is open.
  ASSERT_TRUE(type("pw-61"));
  auto limit = rect_of("label", "Download limit");
  ASSERT_TRUE(limit);
  ASSERT_TRUE(click_at((*limit)[0] + 30, (*limit)[3] + 14));
  ASSERT_TRUE(type("2"));
  (void)run.screenshot("gui_cloud_share_dialog");
  const std::size_t before = frame_count();
  ASSERT_TRUE(click("button", "Create link"));
  ASSERT_TRUE(wait_label("Link created", 60s, before)) << last_texts(run);
  (void)run.screenshot("gui_cloud_share_created");
  ASSERT_TRUE(click("button", "Close"));

  const std::time_t made = std::time(nullptr);
  auto [line, link] = share_line();
  ASSERT_NE(link.find("/s/"), std::string::npos) << line << "\n" << link;
  EXPECT_NE(line.find("shared.bin  [password, expires @"), std::string::npos) << line;
  EXPECT_NE(line.find("0/2 downloads]"), std::string::npos) << line;
  // Seven days, the dialog's default.
  const auto at = line.find("expires @") + 9;
  const long expires = std::stol(line.substr(at, line.find_first_not_of("0123456789", at) - at));
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(made + 7 * 86400), 300.0) << line;

  // Without the password, or with a wrong one, nothing is served and nothing counted.
  EXPECT_FALSE(curl(link + "/dl").headers.starts_with("HTTP/1.1 2"));
  EXPECT_FALSE(curl(link + "/dl", {"-H", "X-Nilvo-Share-Pass: wrong"}).headers.starts_with("HTTP/1.1 2"));
  const std::vector<std::string> pass{"-H", "X-Nilvo-Share-Pass: pw-61"};
  auto part = pass;
  part.insert(part.end(), {"-H", "Range: bytes=100-199"});
  auto ranged = curl(link + "/dl", part);
  EXPECT_TRUE(ranged.headers.starts_with("HTTP/1.1 206")) << ranged.headers;
  EXPECT_EQ(ranged.body, data.substr(100, 100));
  auto whole = curl(link + "/dl", pass);
  EXPECT_TRUE(whole.headers.starts_with("HTTP/1.1 200")) << whole.headers;
  EXPECT_TRUE(whole.body == data);
  // Two downloads were the limit.
  EXPECT_FALSE(curl(link + "/dl", pass).headers.starts_with("HTTP/1.1 2"));
  EXPECT_NE(share_line().first.find("2/2 downloads]"), std::string::npos) << share_line().first;

  // The Shared links view: the limit raised to 3 in the edit dialog, one more download.
  ASSERT_TRUE(click_until("button", "Shared links (1)", shown(has("label", "2 / 2 downloads")))) << last_texts(run);
  ASSERT_TRUE(click_until("button", "Edit link", shown(has("dialog", "Edit link")))) << last_texts(run);
  auto edit_limit = rect_of("label", "Download limit");
  ASSERT_TRUE(edit_limit);
  ASSERT_TRUE(click_at((*edit_limit)[0] + 30, (*edit_limit)[3] + 14));
  ASSERT_TRUE(type("3"));
  std::size_t edited = frame_count();
  ASSERT_TRUE(click("button", "Save"));
  ASSERT_TRUE(wait_label("Link updated.", 60s, edited)) << last_texts(run);
  EXPECT_NE(share_line().first.find("2/3 downloads]"), std::string::npos) << share_line().first;
  EXPECT_TRUE(curl(link + "/dl", pass).headers.starts_with("HTTP/1.1 200"));
  // The view shows the count of its last fetch: opened again, it fetches the list anew.
  ASSERT_TRUE(click_until("button", "Files", shown(has("button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"))));
  ASSERT_TRUE(click_until("button", "Shared links (1)", shown(has("label", "3 / 3 downloads")))) << last_texts(run);
  (void)run.screenshot("gui_cloud_shares");

  // Revoked: the link serves nothing any more.
  ASSERT_TRUE(click_until("button", "Revoke", shown(has("dialog", "Revoke shared link?")))) << last_texts(run);
  auto revoked = answer("Revoke shared link?", "Revoke");
  ASSERT_TRUE(revoked) << last_texts(run);
  ASSERT_TRUE(wait_label("Share revoked.", 60s, *revoked)) << last_texts(run);
  EXPECT_NE(share_line().first.find("REVOKED]"), std::string::npos) << share_line().first;
  EXPECT_FALSE(curl(link + "/dl", pass).headers.starts_with("HTTP/1.1 2"));
}

TEST_F(GuiCloudShares, TheSpeedTestIsStoredAndForgotten) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(open_window());
  GuiRun& run = *run_;
  ASSERT_TRUE(click("button", "\xE2\x9A\xA1 Speedtest"));
  ASSERT_TRUE(run.wait_frame(has("button", "Forget measurement"), 240s)) << last_texts(run) << run.child().err();
  (void)run.screenshot("gui_cloud_speedtest");
  // The profile's cloud_uploads.json holds it: the command line of the same profile reads it.
  const std::string stored = cloud({"status"}).out;
  EXPECT_NE(stored.find("Speedtest: "), std::string::npos) << stored;
  EXPECT_EQ(stored.find("Speedtest: none stored"), std::string::npos) << stored;
  ASSERT_TRUE(click("button", "Forget measurement"));
  ASSERT_TRUE(wait_label("No measurement stored for this server yet", 60s)) << last_texts(run);
  EXPECT_NE(cloud({"status"}).out.find("Speedtest: none stored"), std::string::npos) << cloud({"status"}).out;
}

}  // namespace
}  // namespace nilvo::e2e
