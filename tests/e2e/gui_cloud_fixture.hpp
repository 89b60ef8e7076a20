#pragma once
// The desktop cloud tab's window tests: Xvfb, `nilvod --embed-signal` with sign-in (the
// signed-in set-up of tests/e2e), the program with alice's profile and a scripted file dialog
// (NILVO_PICKER_CMD prints what the test put in its list), and the steps that drive the window
// through the per-frame trace and xdotool.
#include "gui/main/tests/window_fixture.hpp"
#include "tests/e2e/signed_in_window.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::testing::GuiRun;
using gui::testing::has_prefix_item;
using gui::testing::item_of;
using nlohmann::json;

// The "•••" button on the row whose name label (or folder button) is `label`.
inline const json* row_menu_of(const json& frame, const std::string& label) {
  const json* name = item_of(frame, "label", label);
  if (name == nullptr) name = item_of(frame, "button", label);
  if (name == nullptr) return nullptr;
  const double y = ((*name)["rect"][1].get<double>() + (*name)["rect"][3].get<double>()) / 2;
  for (const auto& item : frame["items"]) {
    if (item["kind"] == "button" && item["text"] == "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" &&
        item["rect"][1].get<double>() <= y && y <= item["rect"][3].get<double>())
      return &item;
  }
  return nullptr;
}

// The texts of the last frame (for a failure's message).
inline std::string last_texts(GuiRun& run) { return gui::testing::frame_texts(run); }

inline const std::string kFileRow = "\xE2\x96\xA1 ";    // "□ " before a file's name
inline const std::string kFolderRow = "\xE2\x96\xA4 ";  // "▤ " on a folder's button

class GuiCloud : public SignedInWindowHub {
 protected:
  void TearDown() override {
    if (run_) (void)run_->terminate();
    run_.reset();
    SignedInHub::TearDown();
  }

  Run cloud(std::vector<std::string> args) {
    args.insert(args.begin(), {"cloud", "--signal", hub_url_});
    return nilvo("alice", std::move(args));
  }

  // The hub, alice signed in on the command line, her profile's switches for a quiet window.
  void start_signed_in(const std::string& pg_url) {
    start_hub(pg_url);
    ASSERT_TRUE(hub_);
    login("alice");
    for (auto [key, value] : {std::pair{"security_profile", "standard"}, std::pair{"show_start_page", "false"},
                             std::pair{"tag_enabled", "false"}}) {
      auto set = nilvo("alice", {"config", "set", key, value});
      ASSERT_EQ(set.status, 0) << set.err;
    }
  }

  // What the next file dialogs answer, one path a line.
  void pick(const std::vector<fs::path>& paths) {
    std::string lines;
    for (const auto& p : paths) lines += p.string() + "\n";
    write_file(dir_ / "picks.txt", lines);
  }

  // The window with alice's profile, its cloud at `cloud_url` (the hub's own when empty), shown
  // on the cloud tab once its status lines came.
  // `extra`: more of the window's environment.
  void open_window(std::string cloud_url = {}, testkit::EnvList extra = {}) {
    if (cloud_url.empty()) cloud_url = storage_url_;
    const fs::path picker = dir_ / "picker.sh";
    write_file(picker, "#!/bin/sh\ncat '" + (dir_ / "picks.txt").string() + "'\n");
    fs::permissions(picker, fs::perms::owner_all);
    if (!fs::exists(dir_ / "picks.txt")) pick({});
    run_ = std::make_unique<GuiRun>(xvfb_->display(), dir_ / "gui-home", std::vector<std::string>{}, "gui",
                                    alice_env(with(extra, {{"NILVO_CLOUD_URL", cloud_url}, {"NILVO_PICKER_CMD", picker.string()}})));
    ASSERT_NO_FATAL_FAILURE(find_window(*run_));
    ASSERT_TRUE(click("nav", "nCloud"));
    // Connected: the file view's settings card shows once the status came.
    ASSERT_TRUE(wait_label("cloud-save-to", 60s, 0, "field")) << last_texts(*run_) << run_->child().err();
  }
  fs::path downloads() const { return dir_ / "gui-home" / "Downloads"; }
  static testkit::EnvList with(testkit::EnvList extra, testkit::EnvList base) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  }
  // A stand-in for the browser (NILVO_BROWSER_CMD) that writes each address it is given, one a
  // line, to opened_file().
  fs::path browser_script() {
    const fs::path script = dir_ / "browser.sh";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  fs::path opened_file() const { return dir_ / "opened.txt"; }

  // A pointer move to the window's corner, so that the window draws a frame of its settled
  // layout (an idle window's last frame may be the first one of a dialog or menu, drawn before it
  // had its size and place).
  // Lets the window take in what was sent before: the pointer moves (to one of two corners in
  // turn, so that it always moves), and two frames drawn after that move have taken in every
  // earlier click and key (a loaded machine can take longer than a fixed pause to draw them).
  void settle() {
    const std::size_t before = frame_count();
    corner_ = !corner_;
    const std::string at = corner_ ? "3" : "4";
    (void)gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_, "--sync", at, at});
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (frame_count() < before + 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);
  }
  bool corner_ = false;
  // The newest frame's item of `kind` with `text` (with `last`, its last such item), copied.
  std::optional<json> newest_item(const std::string& kind, const std::string& text, bool last = false) {
    const auto frames = run_->frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      std::optional<json> found;
      for (const auto& item : (*it)["items"]) {
        if (item["kind"] != kind || item["text"] != text) continue;
        found = item;
        if (!last) break;
      }
      if (found) return found;
    }
    return std::nullopt;
  }
  // Clicks the item once the window drew it settled: the pointer goes there first (a frame with
  // it hovered), then clicks where the newest frame has it. False when no frame has it.
  // With `last`, the frame's last such item (a dialog's button over a page's one of that text).
  bool click(const std::string& kind, const std::string& text, bool last = false) {
    return click_settled(kind, text, last, false);
  }
  // The same, only while the newest frame, drawn after the pointer moved, still draws the item (a
  // retried menu entry: the menu may have closed meanwhile, its entry taken, and a click where
  // an older frame drew it would land on what opened in its place).
  bool click_shown(const std::string& kind, const std::string& text) { return click_settled(kind, text, false, true); }
  bool click_settled(const std::string& kind, const std::string& text, bool last, bool newest_only) {
    if (!run_->wait_frame(has(kind, text), 30s)) return false;
    settle();
    const auto drawn = [&]() -> std::optional<json> {
      if (!newest_only) return newest_item(kind, text, last);
      const auto frames = run_->frames();
      const json* item = frames.empty() ? nullptr : item_of(frames.back(), kind, text);
      return item ? std::optional<json>(*item) : std::nullopt;
    };
    auto item = drawn();
    if (!item) return false;
    const auto& r = (*item)["rect"];
    const int x = static_cast<int>((r[0].get<double>() + r[2].get<double>()) / 2);
    const int y = static_cast<int>((r[1].get<double>() + r[3].get<double>()) / 2);
    (void)gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_, "--sync",
                                                      std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(300ms);
    item = drawn();
    return item && gui::testing::click_item(xvfb_->display(), window_, *item);
  }
  // Clicks again while `done` stays false (a click that lands while the control is briefly
  // disabled, during a listing, is not taken); for controls a second click leaves as they are.
  bool click_until(const std::string& kind, const std::string& text, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!click(kind, text)) return done();
      if (wait_until(done, 4s)) return true;
    }
    return false;
  }
  // Whether the newest frame satisfies `pred`.
  std::function<bool()> shown(std::function<bool(const json&)> pred) {
    return [this, pred = std::move(pred)] {
      const auto frames = run_->frames();
      return !frames.empty() && pred(frames.back());
    };
  }
  // The rectangle (left, top, right, bottom) of the newest frame's item, once one has it.
  std::optional<std::array<int, 4>> rect_of(const std::string& kind, const std::string& text) {
    if (!run_->wait_frame(has(kind, text), 30s)) return std::nullopt;
    settle();
    const auto item = newest_item(kind, text);
    if (!item) return std::nullopt;
    std::array<int, 4> r{};
    for (std::size_t i = 0; i < 4; ++i) r[i] = static_cast<int>((*item)["rect"][i].get<double>());
    return r;
  }
  // A click at a point of the window (a field beside or under a traced label).
  bool click_at(int x, int y) {
    auto out = gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_,
                                                           std::to_string(x), std::to_string(y), "click", "1"});
    return out && out->status == 0;
  }
  // Types `text` into the focused field, then the keys after it (Return, Tab…).
  bool type(const std::string& text, const std::vector<std::string>& then = {}) {
    settle();  // the frame that gave the field its focus is drawn
    if (!text.empty()) {
      auto out = gui::testing::on_display(xvfb_->display(),
                                          {"xdotool", "windowfocus", "--sync", window_, "type", "--delay", "60", text});
      if (!out || out->status != 0) return false;
    }
    return then.empty() || gui::testing::press_keys(xvfb_->display(), window_, then);
  }

  // The index of the first frame after the first `from` that satisfies `pred`.
  std::optional<std::size_t> wait_after(std::size_t from, const std::function<bool(const json&)>& pred,
                                        std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      const auto frames = run_->frames();
      for (std::size_t i = from; i < frames.size(); ++i) {
        if (pred(frames[i])) return i;
      }
      std::this_thread::sleep_for(300ms);
    }
    return std::nullopt;
  }
  std::size_t frame_count() const { return run_->frames().size(); }
  // Waits for a label (or an item of `kind`) that starts with `prefix` (a notice or an error);
  // only frames after the first `from` count. The tag claim, which asks once the signed-in
  // profile has loaded, is answered "Later" (or "Пізніше") on the way, and a page the profile's
  // load showed is left for the cloud tab.
  bool wait_label(const std::string& prefix, std::chrono::seconds within = 120s, std::size_t from = 0,
                  const std::string& kind = "label") {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      const auto frames = run_->frames();
      if (frames.size() > from) {
        const json& last = frames.back();
        if (has_prefix_item(last, kind, prefix)) return true;
        const json* later = item_of(last, "button", "Later");
        if (later == nullptr) later = item_of(last, "button", "\xD0\x9F\xD1\x96\xD0\xB7\xD0\xBD\xD1\x96\xD1\x88\xD0\xB5");  // "Пізніше"
        if (later != nullptr) {
          (void)gui::testing::click_item(xvfb_->display(), window_, *later);
        } else if (const json* cloud = item_of(last, "nav", "nCloud")) {
          (void)gui::testing::click_item(xvfb_->display(), window_, *cloud);
        }
      }
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }
  // Answers the dialog `title` with `button`, again while the dialog stays (a click that lands
  // while the window is still settling is not taken). The index of the first frame without it.
  std::optional<std::size_t> answer(const std::string& title, const std::string& button) {
    if (!run_->wait_frame(has("dialog", title), 60s)) return std::nullopt;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::size_t before = frame_count();
      if (!click("button", button, true)) return std::nullopt;
      if (auto gone = wait_after(before, [&](const json& f) { return !has("dialog", title)(f); }, 3s)) return gone;
    }
    return std::nullopt;
  }
  // The row `row`'s menu entry `entry`: true once a frame after the first click satisfies
  // `then`. The menu is opened again only once it closed, and its entry clicked again only while
  // the menu stays open (a click on an entry closes the menu), so the entry's action runs once.
  bool row_menu(const std::string& row, const std::string& entry, const std::function<bool(const json&)>& then) {
    const std::size_t start = frame_count();
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (wait_after(start, then, attempt == 0 ? 0s : 2s)) return true;
      if (!shown(has("menu", entry))()) {
        if (!run_->wait_frame([&](const json& f) { return row_menu_of(f, row) != nullptr; }, 30s)) return false;
        settle();
        const auto frames = run_->frames();
        const json* menu = row_menu_of(frames.back(), row);
        if (menu == nullptr || !gui::testing::click_item(xvfb_->display(), window_, *menu)) continue;
        if (!wait_until(shown(has("menu", entry)), 3s)) continue;
      }
      if (attempt > 0) std::fprintf(stderr, "row menu %s / %s: attempt %d\n", row.c_str(), entry.c_str(), attempt + 1);
      const std::size_t clicked = frame_count();
      if (!click_shown("menu", entry)) continue;
      if (wait_after(clicked, then, 8s)) return true;
    }
    return false;
  }
  // Downloads the file row `name` from its menu: true once the conflict question or the job shows.
  bool download(const std::string& name) {
    return row_menu(kFileRow + name, "\xE2\xAC\x87 Download", [](const json& f) {
      return has("dialog", "An item already exists")(f) || has_prefix_item(f, "label", "\xE2\xAC\x87 ");
    });
  }

  std::unique_ptr<GuiRun> run_;
};

}  // namespace nilvo::e2e
