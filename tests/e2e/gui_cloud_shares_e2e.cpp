// Share links made, edited and revoked in the cloud tab's window, fetched with curl as a
// stranger would (the password is enforced, a Range request gets the whole file, the download
// limit counts, the expiry is the one chosen), and the cloud speed test run from the window: its
// result stored in the profile's cloud_uploads.json (as `nilvo cloud status` of the profile
// reads it) and forgotten again.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_cloud_fixture.hpp"
#include "tests/e2e/holding_proxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace nilvo::e2e {
namespace {

// The mail link's encoding of a text: every byte but A-Z a-z 0-9 - . _ ~ as "%XX".
std::string mail_encoded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      out += hex;
    }
  }
  return out;
}

class GuiCloudShares : public GuiCloud {
 protected:
  // A point inside the fields of a dialog's grid: right of its widest label ("Download limit"),
  // past the grid's gap of 16 points.
  int grid_field_x() {
    auto limit = rect_of("label", "Download limit");
    return limit ? (*limit)[2] + 16 + 30 : 0;
  }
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
  ASSERT_NO_FATAL_FAILURE(open_window({}, {{"NILVO_BROWSER_CMD", browser_script().string()}}));
  GuiRun& run = *run_;

  // The share dialog: the password field has the focus; the limit field is under its label.
  const std::string title = "Share \xE2\x80\x9Cshared.bin\xE2\x80\x9D";
  ASSERT_TRUE(row_menu(kFileRow + "shared.bin", "\xE2\x88\x9E Share", has("dialog", title))) << last_texts(run);
  // Typed without a click: the password field holds the keyboard once the dialog is open.
  ASSERT_TRUE(type("pw-61"));
  auto limit = rect_of("label", "Download limit");
  ASSERT_TRUE(limit);
  ASSERT_TRUE(click_at(grid_field_x(), ((*limit)[1] + (*limit)[3]) / 2));
  ASSERT_TRUE(type("2"));
  (void)run.screenshot("gui_cloud_share_dialog");
  const std::size_t before = frame_count();
  ASSERT_TRUE(click("button", "Create link"));
  ASSERT_TRUE(wait_label("Link created", 60s, before)) << last_texts(run);
  // Made with a password: the dialog says the link needs it, not that anyone with it can download.
  EXPECT_TRUE(run.wait_frame(has("label", "Link created \xE2\x80\x94 anyone with it and its password can download:"), 5s))
      << last_texts(run);
  (void)run.screenshot("gui_cloud_share_created");
  const std::time_t made = std::time(nullptr);
  auto [line, link] = share_line();
  // The created link with its mail link: the subject names the item, the body holds the link.
  ASSERT_TRUE(run.wait_frame(has("label", link), 30s)) << link << "\n" << last_texts(run);
  ASSERT_TRUE(click("link", "\xE2\x9C\x89 Email\xE2\x80\xA6"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(opened_file()); }, 20s));
  EXPECT_EQ(read_file(opened_file()), "mailto:?subject=Files%20shared%20with%20you%20via%20nilvo%3A%20shared.bin&body=" +
                                          std::string("Download%20here%3A%20") + mail_encoded(link) + "\n");
  ASSERT_TRUE(click("button", "Close"));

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
  // A Range request is one more download, of the whole file.
  auto part = pass;
  part.insert(part.end(), {"-H", "Range: bytes=100-199"});
  auto ranged = curl(link + "/dl", part);
  EXPECT_TRUE(ranged.headers.starts_with("HTTP/1.1 200")) << ranged.headers;
  EXPECT_TRUE(ranged.body == data);
  auto whole = curl(link + "/dl", pass);
  EXPECT_TRUE(whole.headers.starts_with("HTTP/1.1 200")) << whole.headers;
  EXPECT_TRUE(whole.body == data);
  // Two downloads were the limit.
  EXPECT_FALSE(curl(link + "/dl", pass).headers.starts_with("HTTP/1.1 2"));
  EXPECT_NE(share_line().first.find("2/2 downloads]"), std::string::npos) << share_line().first;

  // The Shared links view: the limit raised to 3 in the edit dialog, one more download.
  ASSERT_TRUE(click_until("label", "Shared links (1)", shown(has("label", "2 / 2 downloads")))) << last_texts(run);
  // Its row: the password, the time left, and Open from the row's menu.
  EXPECT_TRUE(shown(has("label", "expires in 7d"))()) << last_texts(run);  // made for seven days
  EXPECT_TRUE(shown(has("label", "Password"))()) << last_texts(run);
  fs::remove(opened_file());
  ASSERT_TRUE(row_menu(kFileRow + "shared.bin", "Open", [&](const json&) { return fs::exists(opened_file()); }))
      << last_texts(run);
  EXPECT_EQ(read_file(opened_file()), link + "\n");
  ASSERT_TRUE(row_menu(kFileRow + "shared.bin", "Edit link", has("dialog", "Edit link"))) << last_texts(run);
  auto edit_limit = rect_of("label", "Download limit");
  ASSERT_TRUE(edit_limit);
  ASSERT_TRUE(click_at(grid_field_x(), ((*edit_limit)[1] + (*edit_limit)[3]) / 2));
  ASSERT_TRUE(type("3"));
  std::size_t edited = frame_count();
  ASSERT_TRUE(click("button", "Save"));
  ASSERT_TRUE(wait_label("Link updated.", 60s, edited)) << last_texts(run);
  EXPECT_NE(share_line().first.find("2/3 downloads]"), std::string::npos) << share_line().first;
  EXPECT_TRUE(curl(link + "/dl", pass).headers.starts_with("HTTP/1.1 200"));
  // The view shows the count of its last fetch: opened again, it fetches the list anew.
  ASSERT_TRUE(click_until("label", "Files", shown(has("button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"))));
  ASSERT_TRUE(click_until("label", "Shared links (1)", shown(has("label", "3 / 3 downloads")))) << last_texts(run);
  (void)run.screenshot("gui_cloud_shares");

  // Revoked: the link serves nothing any more.
  ASSERT_TRUE(row_menu(kFileRow + "shared.bin", "Revoke", has("dialog", "Revoke shared link?"))) << last_texts(run);
  auto revoked = answer("Revoke shared link?", "Revoke");
  ASSERT_TRUE(revoked) << last_texts(run);
  ASSERT_TRUE(wait_label("Share revoked.", 60s, *revoked)) << last_texts(run);
  EXPECT_NE(share_line().first.find("REVOKED]"), std::string::npos) << share_line().first;
  EXPECT_FALSE(curl(link + "/dl", pass).headers.starts_with("HTTP/1.1 2"));
}

// The file view's settings card holds the HTTPS lane and the stored measurement from the start;
// the speed test runs in its own window (the toolbar, the lane and Forget greyed meanwhile), and
// its result is stored in the profile's cloud_uploads.json (as `nilvo cloud status` of the
// profile reads it), shown in the card and forgotten again. Escape stops a running test.
TEST_F(GuiCloudShares, TheSpeedTestIsStoredAndForgotten) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  // Through a relay that can hold the test's first upload, so that a test is sure to be running
  // when Escape comes.
  HoldingProxy proxy(std::stoi(http_base_.substr(http_base_.rfind(':') + 1)));
  const std::string relayed = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/storage";
  ASSERT_NO_FATAL_FAILURE(open_window(relayed));
  GuiRun& run = *run_;
  // The command line of the same profile, on the same storage address (the record's key).
  const auto status = [&] {
    return nilvo("alice", {"cloud", "--signal", hub_url_, "status"}, 120s, {{"NILVO_CLOUD_URL", relayed}}).out;
  };
  const std::string none = "No measurement stored for this server yet";
  ASSERT_TRUE(run.wait_frame([&](const json& f) { return has_prefix_item(f, "label", none) && has("combo", "HTTP/1.1")(f); },
                             30s))
      << last_texts(run);
  ASSERT_TRUE(run.wait_frame(has("status", "Transport: HTTP \xC2\xB7 HTTP/1.1 [http1]"), 30s)) << last_texts(run);

  // The lane: HTTP/2 with the adaptive window, taken by the next request.
  ASSERT_TRUE(click("combo", "HTTP/1.1"));
  ASSERT_TRUE(click_until("choice", "HTTP/2 adaptive window", shown(has("combo", "HTTP/2 adaptive window"))))
      << last_texts(run);
  ASSERT_TRUE(click("button", "\xE2\x9F\xB3"));
  ASSERT_TRUE(run.wait_frame([](const json& f) {
    return has_prefix_item(f, "status", "Transport: HTTP \xC2\xB7 ") &&
           std::any_of(f["items"].begin(), f["items"].end(), [](const json& i) {
             return i["kind"] == "status" && i["text"].get<std::string>().ends_with("[h2-adaptive]");
           });
  }, 30s)) << last_texts(run);

  // While the test runs its window shows the phase, and the toolbar, the lane are greyed.
  std::size_t before = frame_count();
  ASSERT_TRUE(click("button", "\xE2\x9A\xA1 Speedtest"));
  const auto running = wait_after(before, [](const json& f) { return has("dialog", "Speed test")(f) && has("button", "Cancel")(f); }, 30s);
  ASSERT_TRUE(running) << last_texts(run);
  const json shown_running = run.frames()[*running];
  for (const auto& [kind, text] : {std::pair{"button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"}, std::pair{"combo", "HTTP/2 adaptive window"},
                                   std::pair{"button", "\xE2\x9A\xA1 Speedtest"}}) {
    const json* item = item_of(shown_running, kind, text);
    ASSERT_NE(item, nullptr) << text;
    EXPECT_TRUE(item->value("disabled", false)) << text << " is not greyed while the test runs";
  }
  (void)run.screenshot("gui_cloud_speedtest_running");
  ASSERT_TRUE(run.wait_frame(has("button", "OK"), 240s)) << last_texts(run) << run.child().err();
  const auto done = run.frames().back();
  EXPECT_TRUE(has_prefix_item(done, "label", "Speedtest \xC2\xB7 ")) << last_texts(run);
  std::size_t gauges = 0;
  for (const auto& item : done["items"]) gauges += item["kind"] == "gauge" ? 1 : 0;
  EXPECT_EQ(gauges, 3u) << last_texts(run);
  (void)run.screenshot("gui_cloud_speedtest");
  ASSERT_TRUE(click("button", "OK"));
  ASSERT_TRUE(run.wait_frame([](const json& f) { return !has("dialog", "Speed test")(f) && has_prefix_item(f, "label", "Measured just now over "); },
                             30s))
      << last_texts(run);
  // The profile's cloud_uploads.json holds it: the command line of the same profile reads it.
  const std::string stored = status();
  EXPECT_NE(stored.find("Speedtest: "), std::string::npos) << stored;
  EXPECT_EQ(stored.find("Speedtest: none stored"), std::string::npos) << stored;
  (void)run.screenshot("gui_cloud_measured");
  ASSERT_TRUE(click("button", "Forget measurement"));
  ASSERT_TRUE(wait_label(none, 60s)) << last_texts(run);
  EXPECT_NE(status().find("Speedtest: none stored"), std::string::npos) << status();

  // Escape stops a running test: the window goes, the toolbar is usable again, nothing stored.
  const std::string upload = "nilvo-speedtest/single";
  proxy.hold(upload);
  before = frame_count();
  ASSERT_TRUE(click("button", "\xE2\x9A\xA1 Speedtest"));
  ASSERT_TRUE(wait_after(before, has("dialog", "Speed test"), 30s)) << last_texts(run);
  ASSERT_TRUE(wait_until([&] { return proxy.waiting(upload) == 1; }, 30s));
  settle();
  ASSERT_TRUE(gui::testing::press_keys(xvfb_->display(), window_, {"Escape"}));
  ASSERT_TRUE(run.wait_frame([](const json& f) {
    const json* upload = item_of(f, "button", "\xE2\xAC\x86 Upload file\xE2\x80\xA6");
    return !has("dialog", "Speed test")(f) && upload != nullptr && !upload->value("disabled", false);
  }, 30s)) << last_texts(run);
  proxy.release(upload);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(has_prefix_item(run.frames().back(), "label", none)) << last_texts(run);
  EXPECT_NE(status().find("Speedtest: none stored"), std::string::npos) << status();
}

}  // namespace
}  // namespace nilvo::e2e
