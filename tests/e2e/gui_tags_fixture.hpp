#pragma once
// The window tests of tags, contacts and chat share this: a signed-in hub (`nilvod
// --embed-signal`, PostgreSQL, the OpenID fixture) and Xvfb, `nilvo tag` as the other side, and
// the window driven at the rectangles of its frame trace (clicks, keys, waits for a frame).
#include "gui/main/tests/window_fixture.hpp"
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/signed_in_hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace nilvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::testing::GuiRun;
using gui::testing::item_of;
using nlohmann::json;

inline auto has(std::string kind, std::string text) {
  return [kind, text](const json& f) { return item_of(f, kind, text) != nullptr; };
}

// The texts of the last frame (for a failure's message).
inline std::string last_texts(GuiRun& run) {
  const auto frames = run.frames();
  if (frames.empty()) return "(no frame)";
  std::string out = "page " + frames.back().value("page", std::string()) + "\n";
  for (const auto& item : frames.back()["items"]) out += item["kind"].get<std::string>() + ": " + item["text"].get<std::string>() + "\n";
  return out;
}

// xdotool's key names for plain text (letters, digits, "_" and spaces).
inline std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  for (const char c : text) {
    if (c == '_') {
      keys.emplace_back("underscore");
    } else if (c == ' ') {
      keys.emplace_back("space");
    } else {
      keys.emplace_back(1, c);
    }
  }
  return keys;
}

class GuiTags : public SignedInHub {
 protected:
  void SetUp() override {
    SignedInHub::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto x = gui::testing::Xvfb::start();
    if (!x) NILVO_SKIP_UNLESS_CI() << x.error();
    xvfb_ = std::move(*x);
  }

  std::vector<std::string> tag(std::vector<std::string> rest, bool json = false) const {
    rest.insert(rest.begin(), {"--yes", "tag", "--signal", hub_url_});
    if (json) rest.insert(rest.begin(), "--json");
    return rest;
  }

  // Clicks (button 1, or 3 for the secondary click) where the newest frame drew the item.
  bool click(GuiRun& run, const std::string& kind, const std::string& text, int button = 1) {
    if (!run.wait_frame(has(kind, text), 30s)) return false;
    std::this_thread::sleep_for(400ms);
    const auto frames = run.frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      const json* item = item_of(*it, kind, text);
      if (item == nullptr) continue;
      if (button == 1) return gui::testing::click_item(xvfb_->display(), window_, *item);
      const auto& r = (*item)["rect"];
      const int x = static_cast<int>((r[0].get<double>() + r[2].get<double>()) / 2);
      const int y = static_cast<int>((r[1].get<double>() + r[3].get<double>()) / 2);
      auto out = gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_, "--sync",
                                                             std::to_string(x), std::to_string(y), "click",
                                                             std::to_string(button)});
      return out && out->status == 0;
    }
    return false;
  }
  bool type(const std::string& text) { return gui::testing::press_keys(xvfb_->display(), window_, keys_of(text)); }
  bool keys(const std::vector<std::string>& k) { return gui::testing::press_keys(xvfb_->display(), window_, k); }
  // Whether a frame drawn after the first `from` satisfies `pred` within `within`.
  static bool frame_after(GuiRun& run, std::size_t from, const std::function<bool(const json&)>& pred,
                          std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    do {
      const auto frames = run.frames();
      for (std::size_t i = from; i < frames.size(); ++i) {
        if (pred(frames[i])) return true;
      }
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // Clicks until a frame drawn after the click shows `then` (a click that lands while the
  // window is still settling is not taken).
  bool click_until(GuiRun& run, const std::string& kind, const std::string& text,
                   const std::function<bool(const json&)>& then, int button = 1) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!run.wait_frame(has(kind, text), 30s)) return false;
      const std::size_t before = run.frames().size();
      if (!click(run, kind, text, button)) return false;
      if (frame_after(run, before, then, 4s)) return true;
    }
    return false;
  }

  std::unique_ptr<gui::testing::Xvfb> xvfb_;
  std::string window_;
};

}  // namespace nilvo::e2e
