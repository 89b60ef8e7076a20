// The self-update in a real window: a loopback HTTPS site with its own CA (openssl s_server
// serving a folder) publishes a manifest and an installer script; Check now, Download update
// and Install and restart run the script, which writes a marker, and the program exits 0 with
// its settings saved. A published digest that does not match is refused with its own text and
// nothing is left under the final name.
#include "gui/main/tests/update_ui.hpp"
#include "gui/main/tests/window_fixture.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/netns.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>


namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// sha256sum's digest of `bytes` (written to a scratch file beside `dir`).
std::string sha_hex(const fs::path& dir, std::string_view bytes) {
  const fs::path file = dir / "digest.in";
  std::ofstream(file, std::ios::binary) << bytes;
  auto out = testkit::run_command({"sha256sum", file.string()});
  return out && out->status == 0 ? out->out.substr(0, 64) : std::string("(sha256sum failed)");
}

class UpdateWindow : public XvfbTest {
 protected:
  testkit::ScratchDir home_{"nilvo-gui-update"};

  // The site: a CA, a certificate for 127.0.0.1 signed by it, and s_server -WWW over `root`.
  std::unique_ptr<testkit::Child> start_site(const fs::path& root, int port) {
    const fs::path d = home_.path() / "pki";
    EXPECT_TRUE(make_site_certificate(d, "IP:127.0.0.1"));
    const std::string cmd = "cd '" + root.string() + "' && exec openssl s_server -quiet -accept 127.0.0.1:" +
                            std::to_string(port) + " -cert '" + (d / "site.pem").string() + "' -key '" +
                            (d / "site.key").string() + "' -WWW";
    auto child = testkit::spawn_child({"sh", "-c", cmd}, {});
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : nullptr;
  }

  // Publishes release 0.28.0 with `script` as its Linux installer and `digest` as its SHA-256.
  void publish(const fs::path& root, int port, const std::string& script, const std::string& digest) {
    fs::create_directories(root / "api");
    fs::create_directories(root / "dl");
    std::ofstream(root / "dl" / "nilvo.run") << script;
    const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
    std::ofstream(root / "api" / "latest") << R"({"version":"0.28.0","notes_url":")" << base
                                           << R"(notes","assets":[{"platform":"linux-amd64","kind":"installer","file":"nilvo-0.28.0-linux.run","url":")"
                                           << base << R"(dl/nilvo.run","sha256":")" << digest << R"("}]})";
  }
};

TEST_F(UpdateWindow, CheckDownloadVerifyAndInstall) {
  const int port = free_loopback_port();
  const fs::path root = home_.path() / "site";
  const fs::path marker = home_.path() / "installed";
  const std::string script = "#!/bin/sh\necho installed > '" + marker.string() + "'\n";
  publish(root, port, script, sha_hex(home_.path(), script));
  auto site = start_site(root, port);
  ASSERT_TRUE(site);

  fs::create_directories(home_.path() / "update-config");
  std::ofstream(home_.path() / "update-config" / "gui_settings.json")
      << R"({"security_profile": "standard", "show_start_page": false})";
  GuiRun run(display(), home_.path(), {}, "update",
             {{"NILVO_UPDATE_SITE", "https://127.0.0.1:" + std::to_string(port) + "/"},
              {"NILVO_UPDATE_CA_FILE", (home_.path() / "pki" / "ca.pem").string()}});
  const auto ids = nilvo_windows(display(), 20s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  UpdateUi ui{run, display(), ids[0]};
  ASSERT_TRUE(ui.open_update_section()) << run.child().err();
  ASSERT_TRUE(ui.click("button", "Check now"));
  ASSERT_TRUE(ui.item("label", "Nilvo 0.28.0 is available.")) << run.child().err();
  EXPECT_TRUE(ui.item("label", "nilvo-0.28.0-linux.run"));
  (void)run.screenshot("update-available");
  ASSERT_TRUE(ui.click("button", "Download update"));
  ASSERT_TRUE(ui.item("label", "Nilvo 0.28.0 is ready to install.")) << run.child().err();
  const fs::path staged = home_.path() / ".cache/nilvo/updates/0.28.0/nilvo-0.28.0-setup.run";
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_EQ(fs::status(staged.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  (void)run.screenshot("update-ready");
  ASSERT_TRUE(ui.click("button", "Install and restart"));
  auto status = run.child().wait(30s);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0) << run.child().err();
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(marker); }, 10s));
  EXPECT_TRUE(fs::exists(run.config_root() / "gui_settings.json"));
}

TEST_F(UpdateWindow, ATamperedInstallerIsRefused) {
  const int port = free_loopback_port();
  const fs::path root = home_.path() / "site";
  const fs::path marker = home_.path() / "installed";
  const std::string script = "#!/bin/sh\necho installed > '" + marker.string() + "'\n";
  const std::string published = sha_hex(home_.path(), "other bytes");
  publish(root, port, script, published);
  auto site = start_site(root, port);
  ASSERT_TRUE(site);
  fs::create_directories(home_.path() / "tamper-config");
  std::ofstream(home_.path() / "tamper-config" / "gui_settings.json")
      << R"({"security_profile": "standard", "show_start_page": false})";
  GuiRun run(display(), home_.path(), {}, "tamper",
             {{"NILVO_UPDATE_SITE", "https://127.0.0.1:" + std::to_string(port) + "/"},
              {"NILVO_UPDATE_CA_FILE", (home_.path() / "pki" / "ca.pem").string()}});
  const auto ids = nilvo_windows(display(), 20s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  UpdateUi ui{run, display(), ids[0]};
  ASSERT_TRUE(ui.open_update_section()) << run.child().err();
  ASSERT_TRUE(ui.click("button", "Check now"));
  ASSERT_TRUE(ui.click("button", "Download update"));
  const std::string refused = "Update failed: checksum mismatch: expected " + published + ", got " + sha_hex(home_.path(), script);
  EXPECT_TRUE(ui.item("label", refused)) << run.child().err();
  (void)run.screenshot("update-refused");
  EXPECT_FALSE(fs::exists(home_.path() / ".cache/nilvo/updates/0.28.0"));
  EXPECT_FALSE(fs::exists(marker));
  auto ended = run.terminate();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);
}

}  // namespace
}  // namespace nilvo::gui::testing

namespace nilvo::gui::testing {
namespace {

class AccountWindow : public XvfbTest {
 protected:
  testkit::ScratchDir home_{"nilvo-gui-account"};
};

// The account header opens its pop-up; signed out it offers Sign in, and a sign-in whose
// provider cannot be reached ends with the error in red under the panel, the account signed out.
TEST_F(AccountWindow, SignedOutPanelAndAFailedSignIn) {
  fs::create_directories(home_.path() / "account-config");
  std::ofstream(home_.path() / "account-config" / "gui_settings.json")
      << R"({"security_profile": "standard", "show_start_page": false})";
  const int dead = free_loopback_port();
  GuiRun run(display(), home_.path(), {}, "account",
             {{"NILVO_OIDC_ISSUER", "https://127.0.0.1:" + std::to_string(dead)}, {"NILVO_BROWSER_CMD", "none"}});
  const auto ids = nilvo_windows(display(), 20s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  UpdateUi ui{run, display(), ids[0]};
  ASSERT_TRUE(ui.click("account-header", "Not signed in")) << run.child().err();
  ASSERT_TRUE(ui.item("window", "account-popup"));
  std::this_thread::sleep_for(1s);  // the pop-up at its size
  const auto sign_in = ui.item("button", "Sign in");
  ASSERT_TRUE(sign_in) << ui.last_texts();
  (void)run.screenshot("account-signed-out");
  ASSERT_TRUE(click_item(display(), ids[0], *sign_in));
  auto failed = run.wait_frame([](const nlohmann::json& f) {
    for (const auto& i : f["items"])
      if (i["kind"] == "error") return true;
    return false;
  }, 30s);
  ASSERT_TRUE(failed.has_value()) << run.child().err();
  (void)run.screenshot("account-sign-in-failed");
  EXPECT_TRUE(has_item(*failed, "account-header", "Not signed in"));
  // The error hangs below the Sign in button, which is where the pointer left it.
  std::this_thread::sleep_for(1s);
  const auto last = run.frames().back();
  ASSERT_TRUE(has_item(last, "window", "account-popup")) << ui.last_texts();
  EXPECT_EQ(item_moves({last}, 0, "button", "Sign in", *sign_in), std::vector<std::string>{}) << sign_in->dump();
  // The Profile section of the settings page says the same in red under its Sign in.
  std::string error;
  for (const auto& i : (*failed)["items"])
    if (i["kind"] == "error") error = i["text"];
  ASSERT_TRUE(press_keys(display(), ids[0], {"Escape"}));
  ASSERT_TRUE(ui.open_update_section());
  ASSERT_TRUE(ui.click("choice", "Profile"));
  auto profile = run.wait_frame([&](const nlohmann::json& f) {
    return f["page"] == "settings" && has_item(f, "error", error) && has_item(f, "button", "Sign in");
  });
  ASSERT_TRUE(profile.has_value()) << ui.last_texts();
  (void)run.screenshot("profile-sign-in-failed");
  auto ended = run.terminate();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);
}

// The views this work changed, as a new user sees them, in English and Ukrainian, dark and light,
// at 1280 x 940 and at the smallest size the window takes (900 x 600): the security-level
// dialog of a fresh profile, the Profile section after a failed sign-in, the clear-diagnostics
// and the profile-reset confirmations. Each text is in the window's language and within it.
TEST_F(AccountWindow, TheChangedViewsInBothLanguagesAndThemes) {
  const int dead = free_loopback_port();
  for_each_look(NILVO_LOCALES_DIR, [&](const LanguageLook& look) {
    const std::string& language = look.language;
    const std::string& theme = look.theme;
    const std::string& tag = look.tag;
    const auto& tr = look.tr;
    auto shots = [&](GuiRun& run, const std::string& id, const std::string& what) {
      // The window fitted to its first size first (else the fit undoes the resize below).
      ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["window"][0] == 1280 && f["window"][1] == 940; }));
      std::this_thread::sleep_for(500ms);
      (void)run.screenshot(what + "-" + tag + "-1280");
      ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", id, "900", "600"}).has_value());
      ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["window"][0] == 900 && f["window"][1] == 600; })
                      .has_value());
      std::this_thread::sleep_for(300ms);
      const auto frames = run.frames();
      for (const auto& item : frames.back()["items"]) {
        EXPECT_LE(item["rect"][2].get<double>(), 900.5) << what << ": " << item["text"];
      }
      (void)run.screenshot(what + "-" + tag + "-900");
      ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", id, "1280", "940"}).has_value());
      ASSERT_TRUE(run.wait_frame([](const nlohmann::json& f) { return f["window"][0] == 1280; }).has_value());
    };
    {
      const std::string name = "views-" + tag;
      fs::create_directories(home_.path() / (name + "-config"));
      std::ofstream(home_.path() / (name + "-config") / "gui_settings.json")
          << R"({"show_start_page": false, "language": ")" << language << R"(", "theme": ")" << theme << R"("})";
      GuiRun run(display(), home_.path(), {}, name,
                 {{"NILVO_OIDC_ISSUER", "https://127.0.0.1:" + std::to_string(dead)}, {"NILVO_BROWSER_CMD", "none"}});
      const auto ids = nilvo_windows(display(), 20s);
      ASSERT_EQ(ids.size(), 1u) << run.child().err();
      UpdateUi ui{run, display(), ids[0]};
      ASSERT_TRUE(ui.item("dialog", tr("security.title"))) << ui.last_texts();
      ASSERT_TRUE(ui.item("label", tr("security.paranoid_hint")));
      shots(run, ids[0], "security-dialog");
      // Enter answers Continue (a click right after a resize can miss on a busy machine).
      ASSERT_TRUE(testkit::eventually([&] {
        (void)press_keys(display(), ids[0], {"Return"});
        if (run.wait_frame([](const nlohmann::json& f) { return f["dialogs"].empty(); }, 1s)) return true;
        (void)ui.click("button", tr("security.continue"));
        return run.wait_frame([](const nlohmann::json& f) { return f["dialogs"].empty(); }, 1s).has_value();
      }, 30s)) << ui.last_texts();
      const bool shown = testkit::eventually([&] {
        (void)press_keys(display(), ids[0], {"ctrl+comma"});
        return run.wait_frame([](const nlohmann::json& f) { return f["page"] == "settings"; }, 2s).has_value();
      }, 20s);
      ASSERT_TRUE(shown);
      ASSERT_TRUE(testkit::eventually([&] {
        (void)ui.click("choice", tr("settings.sec_profile"));
        return run.wait_frame([&](const nlohmann::json& f) { return has_item(f, "label", tr("tag.settings_enable")); }, 2s)
            .has_value();
      }, 30s)) << ui.last_texts();
      auto failed_now = [&] {
        return run.wait_frame([](const nlohmann::json& f) {
          for (const auto& i : f["items"])
            if (i["kind"] == "error") return f["page"] == "settings";
          return false;
        }, 3s);
      };
      ASSERT_TRUE(testkit::eventually([&] {
        (void)ui.click("button", tr("settings.sign_in"));
        return failed_now().has_value();
      }, 60s)) << ui.last_texts();
      ASSERT_TRUE(ui.item("label", tr("tag.settings_enable")));
      shots(run, ids[0], "profile-section");
      (void)run.terminate();
    }
    for (const std::string modal : {"diagnostics", "reset"}) {
      const std::string name = modal + "-" + tag;
      fs::create_directories(home_.path() / (name + "-config"));
      std::ofstream(home_.path() / (name + "-config") / "gui_settings.json")
          << R"({"show_start_page": false, "security_profile": "standard", "language": ")" << language
          << R"(", "theme": ")" << theme << R"("})";
      GuiRun run(display(), home_.path(), {}, name, {{"NILVO_GUI_TEST_MODALS", modal}});
      const auto ids = nilvo_windows(display(), 20s);
      ASSERT_EQ(ids.size(), 1u) << run.child().err();
      UpdateUi ui{run, display(), ids[0]};
      const char* title = modal == "reset" ? "account.reset_profile_title" : "settings.diagnostics_clear_title";
      const char* button = modal == "reset" ? "account.reset_profile_confirm" : "settings.diagnostics_clear";
      ASSERT_TRUE(ui.item("dialog", tr(title))) << ui.last_texts();
      ASSERT_TRUE(ui.item("button", tr(button)));
      shots(run, ids[0], modal + "-dialog");
      (void)run.terminate();
    }
  });
}

}  // namespace
}  // namespace nilvo::gui::testing
