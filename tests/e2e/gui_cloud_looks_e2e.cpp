// The cloud tab in each look a user can give it (English and Ukrainian, the dark and the light
// theme) at the window's own size and at the smallest one, 800 x 600, against the signed-in hub:
// the file view with its settings card and a notice, the My shares view, the speed-test window
// with its result, the download question, the error banner and the dialog of a link made with a
// password. Each is kept as a screenshot (gui/artefacts/gui_cloud_look_*), and the texts of each
// look are checked as drawn.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_cloud_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::e2e {
namespace {

// A file name longer than the files table's and the shares table's name columns.
const std::string kLongName = "quarterly-report-of-the-northern-region-with-every-appendix-and-annex-2026.txt";

struct Look {
  const char* name;
  const char* language;
  const char* theme;
  const char* files;        // cloud.files
  const char* shared;       // cloud.shared_links_count with two links
  const char* speedtest;    // cloud.speedtest
  const char* download;     // s3.download
  const char* conflict;     // cloud.download_conflict_title
  const char* cancel;       // common.cancel
  const char* new_folder;   // s3.new_folder as drawn
  const char* dismiss;      // s3.dismiss
  const char* retry;        // common.retry
  const char* no_cloud;     // cloud.no_cloud_title
  const char* share;        // cloud.share as drawn
  const char* share_title;  // cloud.share_title of report.pdf
  const char* create;       // cloud.share_create
  const char* created;      // cloud.share_created_password
  const char* close;        // common.close
};

const Look kLooks[] = {
    {"en-dark", "en", "dark", "Files", "Shared links (2)", "\xE2\x9A\xA1 Speedtest", "\xE2\xAC\x87 Download",
     "An item already exists", "Cancel", "\xE2\x96\xA4 New folder", "Dismiss", "Retry",
     "This hub has no cloud storage", "\xE2\x88\x9E Share", "Share \xE2\x80\x9Creport.pdf\xE2\x80\x9D", "Create link",
     "Link created \xE2\x80\x94 anyone with it and its password can download:", "Close"},
    {"en-light", "en", "light", "Files", "Shared links (2)", "\xE2\x9A\xA1 Speedtest", "\xE2\xAC\x87 Download",
     "An item already exists", "Cancel", "\xE2\x96\xA4 New folder", "Dismiss", "Retry",
     "This hub has no cloud storage", "\xE2\x88\x9E Share", "Share \xE2\x80\x9Creport.pdf\xE2\x80\x9D", "Create link",
     "Link created \xE2\x80\x94 anyone with it and its password can download:", "Close"},
    {"uk-dark", "uk", "dark", "Файли", "Спільні посилання (2)", "\xE2\x9A\xA1 Тест швидкості", "\xE2\xAC\x87 Завантажити",
     "Такий елемент уже існує", "Скасувати", "\xE2\x96\xA4 Нова папка", "Закрити", "Повторити",
     "Цей хаб не має хмарного сховища", "\xE2\x88\x9E Поділитися", "Поділитися «report.pdf»", "Створити посилання",
     "Посилання створено \xE2\x80\x94 завантажити може будь-хто, у кого воно є і хто знає його пароль:", "Закрити"},
    {"uk-light", "uk", "light", "Файли", "Спільні посилання (2)", "\xE2\x9A\xA1 Тест швидкості",
     "\xE2\xAC\x87 Завантажити", "Такий елемент уже існує", "Скасувати", "\xE2\x96\xA4 Нова папка", "Закрити",
     "Повторити", "Цей хаб не має хмарного сховища", "\xE2\x88\x9E Поділитися", "Поділитися «report.pdf»",
     "Створити посилання",
     "Посилання створено \xE2\x80\x94 завантажити може будь-хто, у кого воно є і хто знає його пароль:", "Закрити"},
};

class GuiCloudLooks : public GuiCloud {
 protected:
  void resize(int w, int h) {
    (void)gui::testing::on_display(xvfb_->display(),
                                   {"xdotool", "windowsize", "--sync", window_, std::to_string(w), std::to_string(h)});
    ASSERT_TRUE(wait_until([&] {
      const auto frames = run_->frames();
      return !frames.empty() && frames.back()["window"][0] == w && frames.back()["window"][1] == h;
    }, 20s));
    settle();
  }
  // The controls of the newest frame that reach past the window's right edge.
  std::string beyond(int width) {
    std::string out;
    const auto frames = run_->frames();
    for (const auto& item : frames.back()["items"]) {
      const std::string kind = item["kind"];
      if (kind != "button" && kind != "combo" && kind != "switch" && kind != "field") continue;
      if (item["rect"][2].get<double>() > width + 0.5) out += kind + " \"" + item["text"].get<std::string>() + "\" ";
    }
    return out;
  }
  // At 800 x 600, the label beginning with `prefix` (a long name) ends in "…" and stops before
  // the next item of its row.
  bool cut_before_next_column(const std::string& prefix) {
    resize(800, 600);
    const json f = run_->frames().back();
    bool cut = false;
    for (const auto& item : f["items"]) {
      const std::string text = item["text"].get<std::string>();
      if (item["kind"] != "label" || !text.starts_with(prefix)) continue;
      if (!text.ends_with("\xE2\x80\xA6")) break;
      cut = true;
      const double y = (item["rect"][1].get<double>() + item["rect"][3].get<double>()) / 2;
      for (const auto& other : f["items"]) {
        const auto& r = other["rect"];
        if (&other == &item || r[1].get<double>() > y || r[3].get<double>() < y) continue;
        if (r[0].get<double>() >= item["rect"][0].get<double>() + 1 && r[0].get<double>() < item["rect"][2].get<double>())
          cut = false;  // the next column starts under the name
      }
      break;
    }
    resize(1280, 940);
    return cut;
  }
  // Alice's window in `look`'s language and theme.
  void open_in_look(const Look& look) {
    for (auto [key, value] : {std::pair{"language", look.language}, std::pair{"theme", look.theme}}) {
      ASSERT_EQ(nilvo("alice", {"config", "set", key, value}).status, 0);
    }
    ASSERT_NO_FATAL_FAILURE(open_window());
  }
  // The screenshot of what is shown, at the window's size and at 800 x 600 (every control still
  // inside the window).
  void shots(const Look& look, const std::string& what) {
    settle();
    (void)run_->screenshot("gui_cloud_look_" + what + "_" + look.name + "_1280");
    ASSERT_NO_FATAL_FAILURE(resize(800, 600));
    EXPECT_EQ(beyond(800), "") << what;
    (void)run_->screenshot("gui_cloud_look_" + what + "_" + look.name + "_800");
    ASSERT_NO_FATAL_FAILURE(resize(1280, 940));
  }
};

TEST_F(GuiCloudLooks, EachLanguageAndThemeAtBothSizes) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  write_file(dir_ / "in" / "report.pdf", random_bytes(300 * 1024, 71));
  write_file(dir_ / "in" / "notes.txt", "notes\n");
  ASSERT_EQ(cloud({"up", (dir_ / "in" / "report.pdf").string()}).status, 0);
  ASSERT_EQ(cloud({"mkdir", "docs"}).status, 0);
  ASSERT_EQ(cloud({"up", (dir_ / "in" / "notes.txt").string(), "/docs/"}).status, 0);
  ASSERT_EQ(cloud({"share", "report.pdf", "--password", "pw", "--expires-hours", "48"}).status, 0);
  // A name longer than its column, shared with anyone who has the link.
  write_file(dir_ / "long" / kLongName, "long\n");
  ASSERT_EQ(cloud({"up", (dir_ / "long" / kLongName).string()}).status, 0);
  ASSERT_EQ(cloud({"share", kLongName}).status, 0);
  write_file(downloads() / "report.pdf", "mine");

  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    ASSERT_NO_FATAL_FAILURE(open_in_look(look));
    GuiRun& run = *run_;
    ASSERT_TRUE(run.wait_frame(has("button", kFolderRow + "docs"), 30s)) << last_texts(run);
    ASSERT_TRUE(run.wait_frame(has("label", kFileRow + "report.pdf"), 30s)) << last_texts(run);
    ASSERT_NO_FATAL_FAILURE(shots(look, "files"));
    EXPECT_TRUE(cut_before_next_column(kFileRow + kLongName.substr(0, 6))) << last_texts(run);

    const std::string copy = "\xE2\x9D\x90";  // the copy button's 📋 as drawn
    ASSERT_TRUE(click_until("label", look.shared, shown(has("button", copy)))) << last_texts(run);
    ASSERT_NO_FATAL_FAILURE(shots(look, "shares"));
    EXPECT_TRUE(cut_before_next_column(kFileRow + kLongName.substr(0, 6))) << last_texts(run);
    ASSERT_TRUE(click_until("label", look.files, shown(has("field", "cloud-save-to")))) << last_texts(run);

    ASSERT_TRUE(click("button", look.speedtest));
    ASSERT_TRUE(run.wait_frame(has("button", "OK"), 240s)) << last_texts(run);
    ASSERT_NO_FATAL_FAILURE(shots(look, "speedtest"));
    ASSERT_TRUE(click("button", "OK"));
    ASSERT_TRUE(wait_until(shown([](const json& f) { return !has("button", "OK")(f); }), 20s)) << last_texts(run);

    ASSERT_TRUE(row_menu(kFileRow + "report.pdf", look.download, has("dialog", look.conflict))) << last_texts(run);
    ASSERT_NO_FATAL_FAILURE(shots(look, "conflict"));
    ASSERT_TRUE(answer(look.conflict, look.cancel)) << last_texts(run);

    // A folder name the service refuses: the error banner with Retry and dismiss.
    ASSERT_TRUE(click_until("button", look.new_folder, shown(has("field", "cloud-new-folder")))) << last_texts(run);
    ASSERT_TRUE(type("..", {"Return"}));
    ASSERT_TRUE(run.wait_frame(has("button", look.dismiss), 60s)) << last_texts(run);
    // A refusal: fetching again cannot mend it, so the banner offers no Retry.
    EXPECT_FALSE(has("button", look.retry)(run.frames().back())) << last_texts(run);
    // The service's own words, without the HTTP status before them.
    EXPECT_EQ(last_texts(run).find("400: "), std::string::npos) << last_texts(run);
    ASSERT_NO_FATAL_FAILURE(shots(look, "error"));

    EXPECT_TRUE(run.terminate());
    run_.reset();
  }
  EXPECT_EQ(read_file(downloads() / "report.pdf"), "mine");
}

// The share dialog of a link made with a password says the link needs it, in each look and at
// both sizes. Each link is revoked again, so every look starts from the same list.
TEST_F(GuiCloudLooks, TheDialogOfALinkMadeWithAPassword) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_signed_in(cluster.url()));
  write_file(dir_ / "in" / "report.pdf", random_bytes(300 * 1024, 72));
  ASSERT_EQ(cloud({"up", (dir_ / "in" / "report.pdf").string()}).status, 0);
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    ASSERT_NO_FATAL_FAILURE(open_in_look(look));
    GuiRun& run = *run_;
    ASSERT_TRUE(run.wait_frame(has("label", kFileRow + "report.pdf"), 30s)) << last_texts(run);
    ASSERT_TRUE(row_menu(kFileRow + "report.pdf", look.share, has("dialog", look.share_title))) << last_texts(run);
    ASSERT_TRUE(type("pw-look"));
    ASSERT_TRUE(click("button", look.create));
    ASSERT_TRUE(run.wait_frame(has("label", look.created), 60s)) << last_texts(run);
    std::string token;
    const json created = run.frames().back();
    for (const auto& item : created["items"]) {
      const std::string t = item["text"].get<std::string>();
      if (item["kind"] == "label" && t.find("/s/") != std::string::npos) token = t.substr(t.rfind("/s/") + 3);
    }
    ASSERT_NO_FATAL_FAILURE(shots(look, "share_created"));
    ASSERT_TRUE(click("button", look.close));
    ASSERT_FALSE(token.empty()) << last_texts(run);
    EXPECT_EQ(cloud({"unshare", token}).status, 0) << token;
    EXPECT_TRUE(run.terminate());
    run_.reset();
  }
}

// A hub without a database and without storage: the nCloud card says so in the window's
// language, without the hub's raw reply and without a Retry that cannot help, in each look and
// at both sizes.
TEST_F(GuiCloudLooks, AHubWithoutStorageInEachLook) {
  ASSERT_NO_FATAL_FAILURE(start_hub("", HubEnv{{"NILVO_PG", std::nullopt}, {"NILVO_CLOUD_DIR", std::nullopt}}));
  login("alice");
  for (auto [key, value] : {std::pair{"security_profile", "standard"}, std::pair{"show_start_page", "false"},
                            std::pair{"tag_enabled", "false"}}) {
    ASSERT_EQ(nilvo("alice", {"config", "set", key, value}).status, 0);
  }
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    for (auto [key, value] : {std::pair{"language", look.language}, std::pair{"theme", look.theme}}) {
      ASSERT_EQ(nilvo("alice", {"config", "set", key, value}).status, 0);
    }
    run_ = std::make_unique<GuiRun>(xvfb_->display(), dir_ / "gui-home", std::vector<std::string>{}, "gui",
                                    alice_env({{"NILVO_CLOUD_URL", storage_url_}}));
    ASSERT_NO_FATAL_FAILURE(find_window(*run_));
    ASSERT_TRUE(click("nav", "nCloud"));
    ASSERT_TRUE(run_->wait_frame(has("label", look.no_cloud), 60s)) << last_texts(*run_);
    settle();
    const json f = run_->frames().back();
    EXPECT_FALSE(has("button", look.retry)(f)) << last_texts(*run_);
    EXPECT_EQ(last_texts(*run_).find("not configured"), std::string::npos) << last_texts(*run_);
    ASSERT_NO_FATAL_FAILURE(shots(look, "no_storage"));
    EXPECT_TRUE(run_->terminate());
    run_.reset();
  }
}

}  // namespace
}  // namespace nilvo::e2e
