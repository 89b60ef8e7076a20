// The desktop account in a real window under Xvfb against `nilvod --embed-signal` requiring
// sign-in (session history, tag service and hosted storage in a PostgreSQL temp cluster) and
// the OpenID fixture, whose scripted browser (NILVO_BROWSER_CMD) signs in on the page the window
// opens: the sign-in shows the user in the header and the panel, the hub accepts the window's
// session, the profile is sealed with the key the service offers, the account window shows the
// cloud's storage and traffic, two-factor set-up gives its three notices, and the sign-out clears
// the header. A sealed profile whose key service is gone gives the locked notice once and is
// started over from the panel.
#include "core/sealed.hpp"
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/signed_in_window.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::testing::GuiRun;
using gui::testing::frame_texts;
using gui::testing::has_prefix_item;
using gui::testing::item_of;
using nlohmann::json;

// Where the header went from the account back to "Not signed in": the frames before it.
std::string sign_out_seen(GuiRun& run) {
  const auto frames = run.frames();
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (has_prefix_item(frames[i - 1], "account-header", "alice") && has_prefix_item(frames[i], "account-header", "Not signed in")) {
      std::string out = "signed out at frame " + std::to_string(i) + "; before it:\n";
      for (std::size_t j = i >= 3 ? i - 3 : 0; j < i; ++j) {
        out += "-- frame " + std::to_string(j) + "\n";
        for (const auto& item : frames[j]["items"]) out += item["kind"].get<std::string>() + ": " + item["text"].get<std::string>() + "\n";
      }
      return out;
    }
  }
  return "no sign-out seen";
}
// The seal marker of the profile below `root` (the first ".sealed" found), if any.
std::optional<fs::path> seal_marker_below(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == ".sealed") return it->path();
  }
  return std::nullopt;
}

const std::string kAlice = "alice <alice@example.test>";
const std::string kTwoFactor = "Two-factor authentication\xE2\x80\xA6";

class GuiAccount : public SignedInWindowHub {
 protected:
  // The window's settings, signed out and for a fresh account profile alike (machine
  // defaults): this hub, a chosen security level, no start page and no tag claim.
  // With `machine_hub` false the machine defaults name no hub: a fresh account profile has this
  // one only from the signed-out profile's settings.
  void window_settings(const std::string& name, bool machine_hub = true) {
    const json s = {{"signal", hub_url_}, {"security_profile", "standard"}, {"show_start_page", false},
                    {"tag_enabled", false}};
    json machine = s;
    if (!machine_hub) machine.erase("signal");
    write_file(dir_ / "machine" / "defaults.json", machine.dump());
    write_file(dir_ / "gui-home" / (name + "-config") / "gui_settings.json", s.dump());
  }

  // The window as `who` (its own configuration root below gui-home, or `who`'s profile of the
  // command line when `shared_profile`), the scripted browser signing in as `who`.
  std::unique_ptr<GuiRun> window(const std::string& name, const std::string& who, bool shared_profile,
                                 std::vector<std::string> args = {}, testkit::EnvList more = {}) {
    const std::string tool = NILVO_OIDC_TOOL_DIR;
    testkit::EnvList extra{{"NILVO_OIDC_ISSUER", issuer_},
                           {"NILVO_BROWSER_CMD", tool + "/open-url.sh"},
                           {"OIDC_BROWSER_LOG", (dir_ / "browser.log").string()},
                           {"OIDC_USER", who},
                           {"OIDC_PASSWORD", who + "-pw"},
                           {"NILVO_MACHINE_DEFAULTS_DIR", (dir_ / "machine").string()},
                           {"NILVO_CLOUD_URL", storage_url_},
                           {"NILVO_TAG_URL", tag_url_}};
    if (shared_profile) {
      extra.emplace_back("NILVO_CONFIG_ROOT", (dir_ / who / "config").string());
      extra.emplace_back("NILVO_KEYCHAIN_DIR", (dir_ / who / "keys").string());
    }
    for (auto& kv : more) extra.push_back(std::move(kv));
    auto run = std::make_unique<GuiRun>(xvfb_->display(), dir_ / "gui-home", std::move(args), name, std::move(extra));
    const auto ids = gui::testing::nilvo_windows(xvfb_->display(), 30s);
    window_ = ids.empty() ? std::string() : ids.back();
    return run;
  }

  // Waits until a frame satisfies `pred`; the tag claim, which asks once the signed-in profile
  // has loaded, is answered "Later" on the way.
  bool wait_for(GuiRun& run, const std::function<bool(const json&)>& pred, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      const auto frames = run.frames();
      if (!frames.empty()) {
        if (pred(frames.back())) return true;
        if (const json* later = item_of(frames.back(), "button", "Later")) {
          (void)gui::testing::click_item(xvfb_->display(), window_, *later);
        }
      }
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }
  // Waits until the last frame has an item of `kind` starting with `prefix`.
  bool wait_prefix(GuiRun& run, const std::string& kind, const std::string& prefix, std::chrono::seconds within = 90s) {
    return wait_for(run, [&](const json& f) { return has_prefix_item(f, kind, prefix); }, within);
  }
  // Clicks the item where the newest frame drew it (a window that just opened may still move).
  bool click(GuiRun& run, const std::string& kind, const std::string& text, std::chrono::seconds within = 30s) {
    if (!wait_for(run, has(kind, text), within)) return false;
    std::this_thread::sleep_for(300ms);
    const auto frames = run.frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (const json* item = item_of(*it, kind, text)) return gui::testing::click_item(xvfb_->display(), window_, *item);
    }
    return false;
  }
  // Keeps the account pop-up open (clicking the header showing `header` whenever the last frame
  // lacks it) until a frame with it satisfies `pred`.
  bool panel_shows(GuiRun& run, const std::string& header, const std::function<bool(const json&)>& pred,
                   std::chrono::seconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      const auto frames = run.frames();
      if (!frames.empty()) {
        const json& last = frames.back();
        if (item_of(last, "window", "account-popup") && pred(last)) return true;
        if (const json* later = item_of(last, "button", "Later")) {
          (void)gui::testing::click_item(xvfb_->display(), window_, *later);
        } else if (!item_of(last, "window", "account-popup")) {
          if (const json* h = item_of(last, "account-header", header)) (void)gui::testing::click_item(xvfb_->display(), window_, *h);
        }
      }
      std::this_thread::sleep_for(700ms);
    }
    return false;
  }
  bool open_panel(GuiRun& run, const std::string& header) {
    return panel_shows(run, header, [](const json&) { return true; });
  }
  void action_status(const std::string& value) {
    auto out = testkit::run_command({"curl", "-sf", "-X", "POST", issuer_ + "/test/action-status?value=" + value});
    ASSERT_TRUE(out && out->status == 0) << (out ? out->err : out.error());
  }
  // Two-factor set-up from the open panel, one click: the notice it ends with. The pop-up is not
  // closed by the test; should a slow frame have taken it away (a click that met the layout of a
  // frame before), it is opened again and, if the notice is not there, the button clicked again.
  void two_factor(GuiRun& run, const std::string& status, const std::string& notice) {
    action_status(status);
    const auto with_notice = [&](const json& f) {
      return item_of(f, "window", "account-popup") != nullptr && item_of(f, "label", notice) != nullptr;
    };
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
      if (attempt > 0 && panel_shows(run, kAlice, has("label", notice), 5s)) {
        shown = true;
        break;
      }
      ASSERT_TRUE(panel_shows(run, kAlice, has("button", kTwoFactor))) << frame_texts(run);
      ASSERT_TRUE(click(run, "button", kTwoFactor)) << frame_texts(run);
      shown = wait_for(run, with_notice, 40s);
    }
    EXPECT_TRUE(shown) << status << "\n" << frame_texts(run) << read_file(dir_ / "browser.log") << run.child().err();
  }
};

TEST_F(GuiAccount, SignInSealPlanUsageTwoFactorAndSignOut) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub(cluster.url());
  ASSERT_TRUE(hub_);
  window_settings("alice", /*machine_hub=*/false);
  write_file(dir_ / "in" / "hello.txt", "hello from the window\n");
  auto run = window("alice", "alice", false, {(dir_ / "in" / "hello.txt").string()});
  ASSERT_TRUE(run->started());
  ASSERT_FALSE(window_.empty()) << run->child().err();
  const fs::path config = run->config_root();

  // Sign in through the browser: header and panel show the account.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    ASSERT_TRUE(panel_shows(*run, "Not signed in", has("button", "Sign in"))) << frame_texts(*run);
    ASSERT_TRUE(click(*run, "button", "Sign in"));
    started = run->wait_frame([](const json& f) {
      return has_prefix_item(f, "label", "Signing in") || has_prefix_item(f, "account-header", "alice");
    }, 5s).has_value();
  }
  ASSERT_TRUE(started) << frame_texts(*run);
  ASSERT_TRUE(wait_prefix(*run, "account-header", "alice", 120s))
      << frame_texts(*run) << read_file(dir_ / "browser.log") << run->child().err();
  EXPECT_TRUE(panel_shows(*run, kAlice, [](const json& f) {
    return item_of(f, "label", "alice@example.test") != nullptr && has_prefix_item(f, "label", "Plan: premium");
  })) << frame_texts(*run);
  (void)run->screenshot("account-signed-in");

  // The service of the hub signed in with offers the profile key: the profile is sealed under it
  // within seconds of the sign-in, not at some later settings save.
  EXPECT_TRUE(wait_until([&] { return seal_marker_below(config).has_value(); }, 15s))
      << "no seal marker below " << config << "\n" << run->child().err();

  // The hub, which requires sign-in, takes the window's session.
  ASSERT_TRUE(gui::testing::press_keys(xvfb_->display(), window_, {"Escape"}));
  bool hosting = false;
  for (int i = 0; i < 20 && !hosting; ++i) {
    if (!click(*run, "button", "Send", 10s)) break;
    hosting = run->wait_frame([](const json& f) { return item_of(f, "button", "Stop hosting") != nullptr; }, 3s)
                  .has_value();
  }
  ASSERT_TRUE(hosting) << frame_texts(*run) << run->child().err();
  {
    // bob, signed in on the command line, takes the file through the same hub.
    login("bob");
    const std::string code = run->frames().back()["code"];
    std::vector<std::string> argv{"sh", "-c", "yes | exec \"$0\" \"$@\"", NILVO_BIN, "recv", "--out",
                                  (dir_ / "bob-out").string(), "--code", code, "--signal", hub_url_, "--wait", "90"};
    auto recv = testkit::spawn_child(argv, env("bob"));
    ASSERT_TRUE(recv) << recv.error();
    const bool received = wait_for(*run, [&](const json& f) {
      if (const json* accept = item_of(f, "button", "Codes match \xE2\x80\x94 continue")) {
        (void)gui::testing::click_item(xvfb_->display(), window_, *accept);
      }
      return read_file(dir_ / "bob-out" / "hello.txt") == "hello from the window\n";
    }, 120s);
    EXPECT_TRUE(received) << (*recv)->err() << frame_texts(*run);
    (void)(*recv)->wait(30s);
  }

  // The cloud tab's status fills the account window (opened from the status bar): the status
  // bar's summary of the plan and usage, once the tab has its status, opens it.
  ASSERT_TRUE(click(*run, "nav", "nCloud"));
  const std::string summary = "Plan: premium \u00b7 Storage: 0 B / 419.4 MB \u00b7 \u2b06 ";
  ASSERT_TRUE(wait_prefix(*run, "account", summary, 60s)) << frame_texts(*run);
  bool opened = false;
  for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
    const json* item = nullptr;
    const auto frames = run->frames();
    for (const auto& i : frames.back()["items"]) {
      if (i["kind"] == "account" && i["text"].get<std::string>().starts_with(summary)) item = &i;
    }
    ASSERT_NE(item, nullptr) << frame_texts(*run);
    ASSERT_TRUE(gui::testing::click_item(xvfb_->display(), window_, *item));
    opened = run->wait_frame(has("dialog", "Account & usage"), 3s).has_value();
  }
  ASSERT_TRUE(opened) << frame_texts(*run);
  ASSERT_TRUE(wait_prefix(*run, "label", "Storage: 0 B / 419.4 MB")) << frame_texts(*run);
  EXPECT_TRUE(wait_prefix(*run, "label", "Traffic (", 5s)) << frame_texts(*run);
  EXPECT_TRUE(wait_prefix(*run, "label", "Plan: premium", 5s)) << frame_texts(*run);
  EXPECT_TRUE(wait_prefix(*run, "label", "Shared links (0)", 5s)) << frame_texts(*run);
  (void)run->screenshot("account-usage");
  for (int attempt = 0; attempt < 5 && has("dialog", "Account & usage")(run->frames().back()); ++attempt) {
    (void)click(*run, "button", "Close", 5s);
    std::this_thread::sleep_for(1s);
  }
  EXPECT_FALSE(has("dialog", "Account & usage")(run->frames().back()));

  // Two-factor set-up: one notice for each answer of the identity provider, while the panel's
  // buttons stay where they were before the first notice came (none moves under the pointer).
  ASSERT_TRUE(panel_shows(*run, kAlice, has("button", kTwoFactor))) << sign_out_seen(*run) << run->child().err();
  std::this_thread::sleep_for(1s);
  const auto before = run->frames();
  ASSERT_TRUE(item_of(before.back(), "button", kTwoFactor) && item_of(before.back(), "button", "Sign out"))
      << frame_texts(*run);
  const json twofa_at = *item_of(before.back(), "button", kTwoFactor);
  const json sign_out_at = *item_of(before.back(), "button", "Sign out");
  two_factor(*run, "success", "Two-factor authentication is set up.");
  (void)run->screenshot("account-twofa-done");
  two_factor(*run, "cancelled", "Two-factor setup was cancelled \xE2\x80\x94 nothing changed.");
  (void)run->screenshot("account-twofa-cancelled");
  two_factor(*run, "none", "Two-factor setup finished \xE2\x80\x94 check your account.");
  const auto during = run->frames();
  EXPECT_EQ(gui::testing::item_moves(during, before.size() - 1, "button", kTwoFactor, twofa_at),
            std::vector<std::string>{}) << twofa_at.dump();
  EXPECT_EQ(gui::testing::item_moves(during, before.size() - 1, "button", "Sign out", sign_out_at),
            std::vector<std::string>{}) << sign_out_at.dump();

  // Sign out: header and panel signed out again.
  ASSERT_TRUE(open_panel(*run, kAlice));
  ASSERT_TRUE(click(*run, "button", "Sign out"));
  ASSERT_TRUE(run->wait_frame(has("account-header", "Not signed in"), 20s)) << frame_texts(*run);
  ASSERT_TRUE(open_panel(*run, "Not signed in"));
  EXPECT_TRUE(run->wait_frame(has("button", "Sign in"), 10s));
  (void)run->screenshot("account-signed-out-again");
  // The machine's own settings stay across the sign-in and the sign-out: the hub and the
  // security level (no first-run question comes back).
  const json kept = json::parse(read_file(config / "gui_settings.json"), nullptr, false);
  EXPECT_EQ(kept.value("signal", ""), hub_url_) << kept.dump();
  EXPECT_EQ(kept.value("security_profile", ""), "standard") << kept.dump();
  auto ended = run->terminate();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);
}

// A profile sealed in one run is locked in the next when its key service is gone: one locked
// notice, and the panel starts it over (the seal marker goes).
TEST_F(GuiAccount, ASealedProfileWithoutItsKeyIsLockedAndStartedOver) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub(cluster.url());
  ASSERT_TRUE(hub_);
  login("alice");
  window_settings("sealed");
  const fs::path config = dir_ / "alice" / "config";
  {
    auto run = window("sealed", "alice", true);
    ASSERT_FALSE(window_.empty()) << run->child().err();
    ASSERT_TRUE(wait_until([&] { return seal_marker_below(config).has_value(); }, 60s))
        << frame_texts(*run) << run->child().err();
    // The profile's settings are sealed too, so the next run cannot read them and opens on the
    // start page: the page the locked notice must show on. A setting changed in this run is what
    // writes them.
    bool shown = false;
    for (int i = 0; i < 10 && !shown; ++i) {
      (void)gui::testing::press_keys(xvfb_->display(), window_, {"ctrl+comma"});
      shown = click(*run, "choice", "Connection", 3s);
    }
    ASSERT_TRUE(shown) << frame_texts(*run);
    ASSERT_TRUE(click(*run, "checkbox", "Allow 1-to-many (one code)")) << frame_texts(*run);
    const fs::path settings = seal_marker_below(config)->parent_path() / "gui_settings.json";
    ASSERT_TRUE(wait_until([&] { return core::looks_sealed(read_file(settings)); }, 60s))
        << settings << "\n" << frame_texts(*run);
    auto ended = run->terminate();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, 0);
  }
  const fs::path marker = *seal_marker_below(config);
  hub_.reset();  // the key service goes with the hub

  // The locked profile's settings cannot be read, so the window follows the desktop: its colour
  // scheme (dark without a settings portal, light under a desktop that prefers light) and its
  // language. The last run, in English, goes on to start the profile over.
  gui::testing::StandInBus light_desktop;
  const std::string no_bus = light_desktop.start(NILVO_FAKE_SETTINGS_PORTAL, {"2"});
  if (!no_bus.empty()) NILVO_SKIP_UNLESS_CI() << "no private session bus: " << no_bus;
  struct Desktop {
    bool light;
    std::string language, artefact;
    // Notices are listed one a line behind a bullet.
    std::string locked;
  };
  const std::string locked_en = "\u2022 Profile locked: the key service is unreachable";
  const std::vector<Desktop> desktops = {
      {false, "", "account-profile-locked", locked_en},
      {true, "uk", "account-profile-locked-light-uk",
       "\u2022 \u041f\u0440\u043e\u0444\u0456\u043b\u044c \u0437\u0430\u0431\u043b\u043e\u043a\u043e\u0432\u0430\u043d\u043e"},
      {true, "", "account-profile-locked-light", locked_en},
  };
  std::unique_ptr<GuiRun> run;
  for (const auto& desktop : desktops) {
    if (run) {
      auto ended = run->terminate();
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(*ended, 0);
      EXPECT_TRUE(fs::exists(marker)) << "a locked run that was only looked at started the profile over";
    }
    // The key the first run fetched is kept for the session's programs, for the service it came
    // from: a key service this session never asked (a port nobody listens on) finds none.
    testkit::EnvList env{{"NILVO_TAG_URL", "http://127.0.0.1:9/tag"}};
    if (desktop.light) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", light_desktop.address);
    if (!desktop.language.empty()) env.emplace_back("LANGUAGE", desktop.language);
    run = window("sealed", "alice", true, {}, std::move(env));
    ASSERT_FALSE(window_.empty()) << run->child().err();
    ASSERT_TRUE(wait_prefix(*run, "label", desktop.locked, 60s)) << frame_texts(*run) << run->child().err();
    // The portal is read on the blocking pool after the first frames: shots are taken until the
    // background has the colours asked for (a light one under a light desktop, a dark one
    // without), 10 s at most.
    auto brightness = [&]() -> int {
      const auto shot = run->screenshot(desktop.artefact);
      const auto corner = shot ? gui::testing::png_pixel(*shot, 4, 300) : std::nullopt;
      return corner ? (*corner)[0] + (*corner)[1] + (*corner)[2] : -1;
    };
    auto as_asked = [&](int b) { return desktop.light ? b > 3 * 180 : (b >= 0 && b < 3 * 100); };
    int seen = brightness();
    for (int tries = 0; tries < 20 && !as_asked(seen); ++tries) {
      std::this_thread::sleep_for(500ms);
      seen = brightness();
    }
    EXPECT_TRUE(as_asked(seen)) << desktop.artefact << ": the background's brightness is " << seen << " of 765, "
                                << (desktop.light ? "dark under a light desktop" : "light without a desktop asking for it");
    // The notice at the smallest size the window is made for.
    (void)gui::testing::on_display(xvfb_->display(), {"xdotool", "windowsize", "--sync", window_, "800", "600"});
    ASSERT_TRUE(wait_prefix(*run, "label", desktop.locked, 10s)) << frame_texts(*run);
    std::this_thread::sleep_for(500ms);
    (void)run->screenshot(desktop.artefact + "-800");
    std::this_thread::sleep_for(3s);
    std::size_t shown = 0;
    const auto frames = run->frames();
    for (const auto& item : frames.back()["items"]) {
      if (item["kind"] == "label" && item["text"].get<std::string>().find(desktop.locked) != std::string::npos) ++shown;
    }
    EXPECT_EQ(shown, 1u) << frame_texts(*run);
  }

  bool asked = false;
  for (int attempt = 0; attempt < 5 && !asked; ++attempt) {
    ASSERT_TRUE(panel_shows(*run, kAlice, has("button", "Start this profile over\xE2\x80\xA6"))) << frame_texts(*run);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(click(*run, "button", "Start this profile over\xE2\x80\xA6")) << frame_texts(*run);
    asked = wait_for(*run, [](const json& f) { return has_prefix_item(f, "dialog", "Start this profile over"); }, 5s);
  }
  ASSERT_TRUE(asked) << frame_texts(*run);
  (void)run->screenshot("account-reset-confirm");
  ASSERT_TRUE(click(*run, "button", "Start over"));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(marker); }, 30s)) << frame_texts(*run);
  auto ended = run->terminate();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);
}

// The window's Security section and `nilvo diagnostics status` on the same profile count one
// store: with the profile's key held, a receive in the window that the user ends with Disconnect
// once its file is saved is written to the profile's ledger files, its connection's record with
// it, so the command line finds on disk the records the window counts.
TEST_F(GuiAccount, TheWindowsDiagnosticsAreTheProfilesLedger) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub(cluster.url());
  ASSERT_TRUE(hub_);
  // The machine's defaults name this hub, for the window and the command line alike (the key
  // service the command line asks is this hub's).
  window_settings("ledger");
  const testkit::EnvList machine{{"NILVO_MACHINE_DEFAULTS_DIR", (dir_ / "machine").string()}};
  for (const std::string who : {"alice", "bob"}) {
    const auto r = nilvo(who, {"login"}, 120s, machine);
    ASSERT_EQ(r.status, 0) << r.err << read_file(dir_ / "browser.log");
  }
  write_file(dir_ / "in" / "kept.bin", random_bytes(1u << 20, 98));
  const fs::path config = dir_ / "alice" / "config";
  const std::string code = "LEDGERWINDOWABCDEFGHJKLMNPQRS2";
  auto run = window("ledger", "alice", true, {"nilvo://receive/" + code});
  ASSERT_FALSE(window_.empty()) << run->child().err();
  ASSERT_TRUE(wait_prefix(*run, "account-header", "alice", 60s)) << frame_texts(*run);
  ASSERT_TRUE(wait_until([&] { return seal_marker_below(config).has_value(); }, 60s))
      << frame_texts(*run) << run->child().err();

  // bob sends on the command line; the window takes the file, then the user disconnects.
  std::vector<std::string> argv{"sh", "-c", "yes | exec \"$0\" \"$@\"", NILVO_BIN, "send", (dir_ / "in" / "kept.bin").string(),
                                "--code", code, "--signal", hub_url_, "--wait", "120"};
  auto bob = env("bob");
  bob.insert(bob.end(), machine.begin(), machine.end());
  auto send = testkit::spawn_child(argv, bob);
  ASSERT_TRUE(send) << send.error();
  ASSERT_TRUE(click(*run, "button", "Receive")) << frame_texts(*run);
  ASSERT_TRUE(click(*run, "button", "Download all", 90s)) << frame_texts(*run) << (*send)->err();
  ASSERT_TRUE(wait_for(*run, [](const json& f) { return has_prefix_item(f, "label", "\u2713 saved"); }, 60s))
      << frame_texts(*run);
  // A receive that holds every offered file ends by itself: only one still running is
  // disconnected (a click after it ended would land on the Receive button that took its place).
  const auto receive_ended = [receive = has("button", "Receive"), running = has("button", "Disconnect")](const json& f) {
    return receive(f) && !running(f);
  };
  if (!wait_for(*run, receive_ended, 10s) && click(*run, "button", "Disconnect", 3s)) {
    if (wait_for(*run, has("button", "Stop transfer"), 5s)) {
      ASSERT_TRUE(click(*run, "button", "Stop transfer"));
    }
    ASSERT_TRUE(wait_for(*run, has("button", "Receive"), 20s)) << frame_texts(*run);
  }

  // The window's count ("N record(s) · SIZE · since DATE") against the command line's ("Stored:
  // N record(s) in F file(s), B bytes"), read again until they agree (the rows are written in the
  // background, and the section reads the folder every 3 s).
  bool shown = false;
  for (int i = 0; i < 10 && !shown; ++i) {
    (void)gui::testing::press_keys(xvfb_->display(), window_, {"ctrl+comma"});
    shown = click(*run, "choice", "Security", 3s);
  }
  ASSERT_TRUE(shown) << frame_texts(*run);
  std::string summary;
  auto window_count = [&]() -> std::optional<std::uint64_t> {
    const auto frames = run->frames();
    if (frames.empty()) return std::nullopt;
    for (const auto& item : frames.back()["items"]) {
      // "N record(s) · SIZE · since DATE" (English), "Записів: N · SIZE · з DATE" (Ukrainian).
      const std::string text = item["text"].get<std::string>();
      const auto at = text.find(" \u00b7 ");
      if (at == std::string::npos || !testkit::regex_found(text, R"(\d{4}-\d{2}-\d{2}$)")) continue;
      const auto first = text.find_first_of("0123456789");
      if (first == std::string::npos || first > at) continue;
      summary = text;
      return std::stoull(text.substr(first));
    }
    return std::nullopt;
  };
  std::string status;
  auto stored_count = [&]() -> std::optional<std::uint64_t> {
    const auto r = nilvo("alice", {"diagnostics", "status"}, 60s, machine);
    status = r.out + r.err;
    const auto at = r.out.find("Stored: ");
    if (r.status != 0 || at == std::string::npos) return std::nullopt;
    return std::stoull(r.out.substr(at + 8));
  };
  std::optional<std::uint64_t> counted, stored;
  const bool agree = wait_until([&] {
    counted = window_count();
    stored = stored_count();
    return counted && stored && *counted >= 2 && *counted == *stored;
  }, 30s);
  EXPECT_TRUE(agree) << "the window says \"" << summary << "\"; the command line says:\n" << status;
  EXPECT_EQ(summary.find("\u00b7 0 B \u00b7"), std::string::npos) << summary;
  (void)run->screenshot("settings-diagnostics-signed-in");
  auto ended = run->terminate();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);

  // The next run on the profile, in Ukrainian, holds nothing in memory: it counts the same
  // records, from the files.
  run = window("ledger", "alice", true, {}, {{"LANGUAGE", "uk"}});
  ASSERT_FALSE(window_.empty()) << run->child().err();
  shown = false;
  for (int i = 0; i < 10 && !shown; ++i) {
    (void)gui::testing::press_keys(xvfb_->display(), window_, {"ctrl+comma"});
    shown = click(*run, "choice", "Безпека", 3s);
  }
  ASSERT_TRUE(shown) << frame_texts(*run);
  const std::uint64_t before = counted.value_or(0);
  EXPECT_TRUE(wait_until([&] { return window_count() == before; }, 30s)) << summary << "\n" << frame_texts(*run);
  (void)run->screenshot("settings-diagnostics-signed-in-uk");
  ended = run->terminate();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);
}

}  // namespace
}  // namespace nilvo::e2e
