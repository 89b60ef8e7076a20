#pragma once
// The window-and-hub set-up of the tags, contacts and chat tests: alice in nilvo_gui under
// Xvfb, bob on `nilvo tag`, both signed in on `nilvod --embed-signal` (SignedInHub), and the
// helpers that drive the window at the rectangles of its frame trace.
#include "gui/main/tests/window_fixture.hpp"
#include "tests/e2e/signed_in_hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::e2e {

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
      auto out = gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_,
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

  // alice_t and bob_t claimed and trusted contacts of each other (through `nilvo tag`), alice's
  // settings for this hub; her receive folder only when `received` is not empty.
  void pair_alice_and_bob(const std::filesystem::path& received) {
    ASSERT_EQ(nilvo("bob", tag({"claim", "bob_t"})).status, 0);
    ASSERT_EQ(nilvo("alice", tag({"claim", "alice_t"})).status, 0);
    auto asked = nilvo("bob", tag({"contacts", "add", "alice_t"}));
    ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
    auto taken = nilvo("alice", tag({"contacts", "accept", "bob_t"}));
    ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
    std::vector<std::pair<std::string, std::string>> settings{
        {"security_profile", "standard"}, {"show_start_page", "false"}, {"tag_enabled", "true"}, {"signal", hub_url_}};
    if (!received.empty()) {
      std::filesystem::create_directories(received);
      settings.emplace_back("out_dir", received.string());
    }
    for (const auto& [key, value] : settings) {
      auto set = nilvo("alice", {"config", "set", key, value});
      ASSERT_EQ(set.status, 0) << key << ": " << set.err;
    }
  }

  // alice's window on her profile, `picker` standing in for the file dialog; `extra` adds
  // settings. Sets window_.
  std::unique_ptr<GuiRun> open_alice(const std::filesystem::path& picker, testkit::EnvList extra = {}) {
    const std::filesystem::path home = dir_ / "alice";
    testkit::EnvList env{{"NILVO_CONFIG_ROOT", (home / "config").string()},
                         {"NILVO_KEYCHAIN_DIR", (home / "keys").string()},
                         {"NILVO_OIDC_ISSUER", issuer_},
                         {"NILVO_PICKER_CMD", picker.string()},
                         {"NILVO_TAG_URL", tag_url_}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto run = std::make_unique<GuiRun>(xvfb_->display(), dir_ / "gui-home", std::vector<std::string>{}, "gui", env);
    if (!run->started()) return nullptr;
    const auto ids = gui::testing::nilvo_windows(xvfb_->display(), 30s);
    if (ids.empty()) return nullptr;
    window_ = ids[0];
    // Keys go to a window that has drawn (focusing one not yet shown fails).
    if (!run->wait_frame([](const json&) { return true; }, 90s)) return nullptr;
    std::this_thread::sleep_for(1s);
    return run;
  }

  // A stand-in for the file dialog at `path`: each call is logged (its words, a line) to
  // `path`.log; a files dialog answers `files`, a folder dialog answers the `n`th line of
  // `folders` for the `n`th folder dialog (an empty line: cancelled).
  static void write_picker(const std::filesystem::path& path, const std::string& files,
                           const std::vector<std::string>& folders = {}) {
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + path.string() + ".log'\n";
    script += "if [ \"$1\" = folders ]; then\n  n=$(grep -c '^folders' '" + path.string() + ".log')\n";
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (!folders[i].empty()) script += "  [ \"$n\" = " + std::to_string(i + 1) + " ] && echo '" + folders[i] + "'\n";
    }
    script += "  exit 0\nfi\necho '" + files + "'\n";
    write_file(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Confirms the security code when the window asks for it within `within`.
  void confirm_code_if_asked(GuiRun& run, std::chrono::milliseconds within) {
    if (!run.wait_frame(has("dialog", "Verify the security code"), within)) return;
    ASSERT_TRUE(click_until(run, "button", "Codes match \xE2\x80\x94 continue",
                            [](const json& f) { return !has("dialog", "Verify the security code")(f); }))
        << last_texts(run);
  }

  // `nilvo tag send @to <paths>` as `who`, left running (it waits for the answer, then hosts).
  std::unique_ptr<testkit::Child> send_by_tag(const std::string& who, const std::string& to,
                                              const std::vector<std::string>& paths) {
    std::vector<std::string> args = tag({"send", to});
    args.insert(args.end(), paths.begin(), paths.end());
    args.insert(args.begin(), NILVO_BIN);
    auto child = testkit::spawn_child(args, env(who));
    return child ? std::move(*child) : nullptr;
  }

  // The id of `who`'s first outgoing offer still waiting (`nilvo --json tag offers`), or empty.
  std::string waiting_outgoing_offer(const std::string& who) {
    for (const auto& line : split_lines(nilvo(who, tag({"offers"}, true)).out)) {
      const auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("dir", "") == "out" &&
          (j.value("state", "") == "created" || j.value("state", "") == "delivered")) return j.value("id", "");
    }
    return {};
  }
  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }

  std::unique_ptr<gui::testing::Xvfb> xvfb_;
  std::string window_;
};

}  // namespace nilvo::e2e
