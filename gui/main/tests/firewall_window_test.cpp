// The firewall exception in the real window, against a real nftables ruleset whose input policy
// is drop, in the window's own network namespace (root only; skipped otherwise): the card names
// the firewall in general words and offers the exception; a peer's direct QUIC connection to the
// window (`nilvo send --lan` from the other namespace, dialing the window's LAN socket) fails
// before "Add exception", gets through after it, and fails again after "Remove exception".
#include "gui/main/tests/transfer_fixture.hpp"

namespace nilvo::gui::testing {
namespace {

const std::string kPrompt = "\xE2\x9A\xA0 The firewall blocks incoming connections \xE2\x80\x94 allow nilvo to receive them?";

class GuiFirewall : public GuiTransferLan {
 protected:
  // The window's machine: its own connections and their replies, loopback, nothing else.
  void drop_what_was_not_asked_for() {
    auto made = lan_->topo.exec(lan_->a, {"nft", "add table inet filter; "
                                                 "add chain inet filter input { type filter hook input priority 0; policy drop; }; "
                                                 "add rule inet filter input iif lo accept; "
                                                 "add rule inet filter input ct state established,related accept"});
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  std::string ruleset() {
    auto listed = testkit::run_command({"nft", "list", "ruleset"});  // the test's thread is in the window's namespace
    return listed ? listed->out : std::string();
  }

  // The first frame after `from` (a frame number) that `pred` takes.
  static std::optional<nlohmann::json> after(GuiRun& run, std::size_t from,
                                             const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::seconds within) {
    return run.wait_frame([&](const nlohmann::json& f) { return f["frame"].get<std::size_t>() > from && pred(f); },
                          within);
  }
  // The window's last frame draws the button `text`.
  static bool now_shows(GuiRun& run, const std::string& text) {
    const auto frames = run.frames();
    return !frames.empty() && item_of(frames.back(), "button", text) != nullptr;
  }
  static std::size_t latest(GuiRun& run) {
    const auto frames = run.frames();
    return frames.empty() ? 0 : frames.back()["frame"].get<std::size_t>();
  }

  // One LAN transfer attempt: `nilvo send --lan` of `file` in the other namespace, the window's
  // Receive on the same code. True when the file arrived; the sender's words and the window's
  // sockets in `said`.
  bool lan_attempt(GuiRun& run, const std::string& window, const fs::path& file, const std::string& data,
                   std::string& said) {
    const fs::path got = home_.path() / "gui-out" / file.filename();
    fs::remove(got);
    EXPECT_TRUE(click_when_drawn(run, window, "button", "Receive"));
    const std::size_t started = latest(run);
    auto* send = cli_across("cli", {"--json", "send", file.string(), "--lan", "--code", kCode, "--wait", "25"});
    if (send == nullptr) return false;
    bool arrived = false;
    if (after(run, started, [](const nlohmann::json& f) { return has_dialog(f, "Verify the security code"); }, 45s)) {
      EXPECT_TRUE(accept_sas(run, window).has_value()) << run.child().err() << send->err();
      EXPECT_TRUE(click_when_drawn(run, window, "button", "Download all"));
      arrived = testkit::eventually([&] { return fs::exists(got) && slurp(got) == data; }, 90s);
    }
    auto sockets = testkit::run_command({"ss", "-uanp"});
    (void)send->wait(120s);
    said = send->err() + "\n" + (sockets ? sockets->out : std::string());
    // The window's session ends before the next attempt (the window draws nothing while nothing
    // changes: its last frame is what it shows).
    if (now_shows(run, "Disconnect")) {
      EXPECT_TRUE(click_when_drawn(run, window, "button", "Disconnect"));
      EXPECT_TRUE(testkit::eventually([&] { return now_shows(run, "Stop transfer"); }, 20s));
      EXPECT_TRUE(click_when_drawn(run, window, "button", "Stop transfer"));
    }
    EXPECT_TRUE(testkit::eventually([&] { return now_shows(run, "Receive"); }, 60s))
        << "the window is ready for the next receive";
    return arrived;
  }

  static constexpr const char* kCode = "GUIFIREWALLABCDEFGHJKLMNPQRSTU";
};

TEST_F(GuiFirewall, TheExceptionLetsTheLanPeerInAndItsRemovalShutsItOut) {
  drop_what_was_not_asked_for();
  const fs::path file = home_.path() / "through.bin";
  const std::string data = random_bytes(2u << 20, 47);
  std::ofstream(file, std::ios::binary) << data;
  gui_settings("paranoid", 0);
  std::string window;
  auto run = open_window({std::string("nilvo://receive/") + kCode}, window);
  ASSERT_TRUE(run);
  ASSERT_TRUE(click_when_drawn(*run, window, "link", "LAN"));
  auto card = run->wait_frame([](const nlohmann::json& f) {
    return fitted(f) && item_of(f, "label", kPrompt) != nullptr && item_of(f, "button", "Add exception") != nullptr;
  });
  ASSERT_TRUE(card.has_value()) << "the card offers the exception\n" << run->child().err();
  ASSERT_TRUE(run->screenshot("firewall_card").has_value());

  std::string said;
  EXPECT_FALSE(lan_attempt(*run, window, file, data, said)) << "the firewall drops the peer's connection";
  EXPECT_NE(said.find("(direct QUIC)"), std::string::npos) << "the peer dialed the window directly:\n" << said;

  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Add exception"));
  ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return item_of(f, "label", "Firewall exception added.") != nullptr; }, 60s))
      << run->child().err();
  ASSERT_TRUE(run->screenshot("firewall_card_added").has_value());
  const std::string with = ruleset();
  EXPECT_NE(with.find("th dport 48997 accept comment \"nilvo "), std::string::npos) << with;
  EXPECT_NE(with.find("udp dport 48999 accept comment \"nilvo "), std::string::npos) << with;
  EXPECT_TRUE(lan_attempt(*run, window, file, data, said)) << "the exception lets the peer in:\n" << said << run->child().err();

  // The status bar's shield opens the firewall window; its Remove takes the exception away.
  ASSERT_TRUE(click_when_drawn(*run, window, "firewall", "Firewall exception added."));
  auto shown = run->wait_frame([](const nlohmann::json& f) {
    return has_dialog(f, "Firewall") && item_of(f, "button", "Remove exception") != nullptr;
  });
  ASSERT_TRUE(shown.has_value()) << run->child().err();
  EXPECT_NE(item_of(*shown, "label", "The firewall is ON"), nullptr);
  EXPECT_NE(item_of(*shown, "label", "Managed by nftables \xC2\xB7 peer port 48997 (UDP and TCP) \xC2\xB7 LAN discovery 48999 (UDP)"),
            nullptr);
  ASSERT_TRUE(run->screenshot("firewall_window").has_value());
  const auto removed = [](const nlohmann::json& f) {
    return item_of(f, "label", "Firewall exception removed.") != nullptr && item_of(f, "button", "Add exception") != nullptr;
  };
  // Clicked again while the button still stands idle (a click that lands while the dialog is
  // still being placed is lost; once taken, the button gives way to the spinner).
  for (int attempt = 0; attempt < 10; ++attempt) {
    const nlohmann::json latest = run->frames().back();
    if (removed(latest)) break;
    if (const auto* button = item_of(latest, "button", "Remove exception")) (void)click_item(display(), window, *button);
    if (run->wait_frame(removed, 5s)) break;
  }
  ASSERT_TRUE(run->wait_frame(removed, 60s)) << frame_texts(*run) << run->child().err();
  EXPECT_EQ(ruleset().find("nilvo"), std::string::npos) << ruleset();
  ASSERT_TRUE(click_when_drawn(*run, window, "button", "Close"));

  EXPECT_FALSE(lan_attempt(*run, window, file, data, said)) << "without the exception the firewall drops it again";
  EXPECT_EQ(run->terminate(), 0) << run->child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing

namespace nilvo::gui::testing {
namespace {

// The start page's line and the card against the same ruleset: the line says the exception is
// needed and opens the firewall window, named in general words; Dismiss hides the card for this
// run only (the next start shows it again); a machine whose firewall drops nothing shows neither.
TEST_F(GuiFirewall, TheStartPageLineTheCardAndItsDismissal) {
  drop_what_was_not_asked_for();
  gui_settings("standard", 0, {{"show_start_page", true}});
  auto offered = [](const nlohmann::json& f) {
    return fitted(f) && item_of(f, "label", kPrompt) != nullptr && item_of(f, "button", "Dismiss") != nullptr;
  };
  {
    std::string window;
    auto run = open_window({}, window);
    ASSERT_TRUE(run);
    auto start = run->wait_frame([&](const nlohmann::json& f) {
      return offered(f) && item_of(f, "firewall_line", "Firewall: exception needed") != nullptr;
    });
    ASSERT_TRUE(start.has_value()) << run->child().err();
    ASSERT_TRUE(run->screenshot("firewall_start_page").has_value());
    ASSERT_TRUE(click_when_drawn(*run, window, "button", "Dismiss"));
    ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) {
      return !offered(f) && item_of(f, "firewall_line", "Firewall: exception needed") != nullptr;
    }));
    ASSERT_TRUE(click_when_drawn(*run, window, "firewall_line", "Firewall: exception needed"));
    auto shown = run->wait_frame([](const nlohmann::json& f) {
      return has_dialog(f, "Firewall") && item_of(f, "label", "nilvo exception: not added") != nullptr &&
             item_of(f, "button", "Add exception") != nullptr;
    });
    ASSERT_TRUE(shown.has_value());
    EXPECT_NE(item_of(*shown, "label", "The firewall is ON"), nullptr);
    ASSERT_TRUE(click_when_drawn(*run, window, "button", "Close"));
    EXPECT_EQ(run->terminate(), 0) << run->child().err();
  }
  // Each run's frames only (the runs share the trace file's name).
  auto fresh_trace = [&] { fs::remove(home_.path() / "gui-trace.jsonl"); };
  {
    fresh_trace();
    std::string window;
    auto again = open_window({}, window);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->wait_frame(offered).has_value()) << "a new run shows the card again";
    EXPECT_EQ(again->terminate(), 0);
  }
  ASSERT_TRUE(lan_->topo.exec(lan_->a, {"nft", "flush ruleset"}));
  fresh_trace();
  std::string window;
  auto open = open_window({}, window);
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->wait_frame([](const nlohmann::json& f) { return fitted(f) && !f["items"].empty(); }).has_value());
  std::this_thread::sleep_for(3s);  // the start-up check has long answered
  for (const auto& f : open->frames()) {
    EXPECT_EQ(item_of(f, "label", kPrompt), nullptr) << "nothing to offer without a dropping firewall";
    EXPECT_EQ(item_of(f, "firewall_line", "Firewall: exception needed"), nullptr);
  }
  EXPECT_EQ(open->terminate(), 0);
}

}  // namespace
}  // namespace nilvo::gui::testing

namespace nilvo::gui::testing {
namespace {

// The firewall's views as a new user sees them, in English and Ukrainian, dark and light, at
// 1280 x 940 and at the window's smallest size (900 x 600): the card above the start page, the
// start page's line and the firewall window, each text in the window's language and within it.
TEST_F(GuiFirewall, TheViewsInBothLanguagesAndThemes) {
  drop_what_was_not_asked_for();
  for (const std::string language : {"en", "uk"}) {
    std::ifstream in(std::string(NILVO_LOCALES_DIR) + "/" + language + ".json");
    const auto t = nlohmann::json::parse(in);
    auto tr = [&](const char* key) { return t.at(key).get<std::string>(); };
    for (const std::string theme : {"dark", "light"}) {
      SCOPED_TRACE(language + " " + theme);
      const std::string tag = language + "-" + theme;
      gui_settings("standard", 0, {{"show_start_page", true}, {"language", language}, {"theme", theme}});
      fs::remove(home_.path() / "gui-trace.jsonl");
      std::string window;
      auto run = open_window({}, window, {{"NILVO_GUI_TEST_MODALS", "firewall"}});
      ASSERT_TRUE(run);
      auto shown = run->wait_frame([&](const nlohmann::json& f) {
        return fitted(f) && has_dialog(f, tr("firewall.modal_title")) && item_of(f, "label", tr("firewall.enabled_line")) &&
               item_of(f, "label", tr("firewall.prompt")) && item_of(f, "firewall_line", tr("start.fw_action"));
      });
      ASSERT_TRUE(shown.has_value()) << run->child().err();
      for (const auto& [w, h] : {std::pair{1280, 940}, std::pair{900, 600}}) {
        if (w != 1280) {
          ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", window, std::to_string(w), std::to_string(h)}));
          ASSERT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return f["window"][0] == w && f["window"][1] == h; }));
          std::this_thread::sleep_for(300ms);
          const auto frames = run->frames();
          for (const auto& item : frames.back()["items"]) {
            if (item["kind"] == "label" || item["kind"] == "button") {
              EXPECT_LE(item["rect"][2].get<double>(), w + 0.5) << item["text"];
            }
          }
        }
        ASSERT_TRUE(run->screenshot("firewall-window-" + tag + "-" + std::to_string(w)).has_value());
      }
      // Closed (at the size the window was fitted to), the card and the start page's line.
      ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", window, "1280", "940"}));
      ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return f["window"][0] == 1280; }));
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(click_when_drawn(*run, window, "button", tr("common.close")));
      ASSERT_TRUE(testkit::eventually([&] {
        const auto frames = run->frames();
        return !frames.empty() && frames.back()["dialogs"].empty();
      }, 20s));
      ASSERT_TRUE(run->screenshot("firewall-card-" + tag + "-1280").has_value());
      ASSERT_TRUE(on_display(display(), {"xdotool", "windowsize", "--sync", window, "900", "600"}));
      ASSERT_TRUE(run->wait_frame([](const nlohmann::json& f) { return f["window"][0] == 900; }));
      std::this_thread::sleep_for(300ms);
      {
        const auto frames = run->frames();
        for (const auto& item : frames.back()["items"]) {
          if (item["kind"] == "label" || item["kind"] == "button" || item["kind"] == "firewall_line") {
            EXPECT_LE(item["rect"][2].get<double>(), 900.5) << item["text"];
          }
        }
      }
      ASSERT_TRUE(run->screenshot("firewall-card-" + tag + "-900").has_value());
      EXPECT_EQ(run->terminate(), 0);
    }
  }
}

}  // namespace
}  // namespace nilvo::gui::testing
