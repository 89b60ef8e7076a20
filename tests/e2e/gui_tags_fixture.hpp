#pragma once
// The window-and-hub set-up of the tags, contacts and chat tests: alice in nilvo_gui under
// Xvfb, bob on `nilvo tag`, both signed in on `nilvod --embed-signal` (SignedInWindowHub), and the
// helpers that drive the window at the rectangles of its frame trace.
#include "gui/main/tests/window_fixture.hpp"
#include "tests/e2e/signed_in_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::e2e {

using namespace std::chrono_literals;
using gui::testing::GuiRun;
using gui::testing::item_of;
using nlohmann::json;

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

class GuiTags : public SignedInWindowHub {
 protected:
  std::vector<std::string> tag(std::vector<std::string> rest, bool json = false) const {
    rest.insert(rest.begin(), {"--yes", "tag", "--signal", hub_url_});
    if (json) rest.insert(rest.begin(), "--json");
    return rest;
  }

  // Clicks (button 1, or 3 for the secondary click) where the newest frame drew the item (the
  // English `english` in the look's language).
  bool click(GuiRun& run, const std::string& kind, const std::string& english, int button = 1) {
    const std::string text = gui::testing::in_look(english);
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

  // Each of `others` and alice claims the tag <who>_t; each of `others` is then a trusted contact
  // of alice's (asked by them, accepted by her, through `nilvo tag`).
  void trusted_contacts_of_alice(const std::vector<std::string>& others) {
    std::vector<std::string> all = others;
    all.emplace_back("alice");
    for (const auto& who : all) {
      const auto claimed = nilvo(who, tag({"claim", who + "_t"}));
      ASSERT_EQ(claimed.status, 0) << who << ": " << claimed.out << claimed.err;
    }
    for (const auto& who : others) {
      const auto asked = nilvo(who, tag({"contacts", "add", "alice_t"}));
      ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
      const auto accepted = nilvo("alice", tag({"contacts", "accept", who + "_t"}));
      ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err;
    }
  }
  // The settings of `who`'s window: this hub, tags on, no start page, the look's language and
  // theme when one is asked; files into `out` unless it is empty (then no receive folder is set).
  void window_settings(const std::string& who, const std::filesystem::path& out) {
    std::vector<std::pair<std::string, std::string>> settings{
        {"security_profile", "standard"}, {"show_start_page", "false"}, {"tag_enabled", "true"}, {"signal", hub_url_}};
    if (const auto look = gui::testing::look_asked()) {
      settings.emplace_back("language", look->language);
      settings.emplace_back("theme", look->theme);
    }
    if (!out.empty()) {
      std::filesystem::create_directories(out);
      settings.emplace_back("out_dir", out.string());
    }
    for (const auto& [key, value] : settings) {
      auto set = nilvo(who, {"config", "set", key, value});
      ASSERT_EQ(set.status, 0) << key << ": " << set.err;
    }
  }
  // alice_t and bob_t claimed and trusted contacts of each other (both signed in before), alice's
  // settings for this hub; her receive folder only when `received` is not empty.
  void pair_alice_and_bob(const std::filesystem::path& received) {
    ASSERT_NO_FATAL_FAILURE(trusted_contacts_of_alice({"bob"}));
    ASSERT_NO_FATAL_FAILURE(window_settings("alice", received));
  }
  // Every `who` of `others` and alice signed in, then as trusted_contacts_of_alice; alice's
  // window settings with the receive folder dir_ / "received".
  void contacts_of_alice(const std::vector<std::string>& others) {
    for (const auto& who : others) ASSERT_NO_FATAL_FAILURE(login(who));
    ASSERT_NO_FATAL_FAILURE(login("alice"));
    ASSERT_NO_FATAL_FAILURE(trusted_contacts_of_alice(others));
    ASSERT_NO_FATAL_FAILURE(window_settings("alice", dir_ / "received"));
  }

  // The windows named "nilvo" now (none is waited for).
  std::vector<std::string> open_windows() const {
    std::vector<std::string> ids;
    const auto out = gui::testing::on_display(xvfb_->display(), {"xdotool", "search", "--name", "^nilvo$"});
    if (!out) return ids;
    std::istringstream lines(out->out);
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) ids.push_back(id);
    }
    return ids;
  }
  // `who`'s window on the command line's profile of `who` (the run's own folders below `name`),
  // `extra` added to its settings; window_ is the new window (empty when none came).
  std::unique_ptr<GuiRun> window_of(const std::string& who, const std::string& name, testkit::EnvList extra = {}) {
    const std::filesystem::path home = dir_ / who;
    extra.insert(extra.begin(), {{"NILVO_CONFIG_ROOT", (home / "config").string()},
                                 {"NILVO_KEYCHAIN_DIR", (home / "keys").string()},
                                 {"NILVO_OIDC_ISSUER", issuer_},
                                 {"NILVO_TAG_URL", tag_url_}});
    const auto before = open_windows();
    auto run = std::make_unique<GuiRun>(xvfb_->display(), dir_ / "gui-home", std::vector<std::string>{}, name, extra);
    for (int i = 0; i < 60 && run->started(); ++i) {
      for (const auto& id : gui::testing::nilvo_windows(xvfb_->display(), std::chrono::seconds(5))) {
        if (std::find(before.begin(), before.end(), id) == before.end()) {
          window_ = id;
          return run;
        }
      }
      std::this_thread::sleep_for(500ms);
    }
    window_.clear();
    return run;
  }
  // alice's window on her profile, `picker` standing in for the file dialog; `extra` adds
  // settings. Sets window_; none once it has drawn its first frame.
  std::unique_ptr<GuiRun> open_alice(const std::filesystem::path& picker, testkit::EnvList extra = {}) {
    extra.insert(extra.begin(), {"NILVO_PICKER_CMD", picker.string()});
    auto run = window_of("alice", "gui", std::move(extra));
    if (!run->started() || window_.empty()) return nullptr;
    // Keys go to a window that has drawn (focusing one not yet shown fails).
    if (!run->wait_frame([](const json&) { return true; }, 90s)) return nullptr;
    std::this_thread::sleep_for(1s);
    // The size a look asks for, once the window has its first one (else its fit undoes it).
    if (const auto look = gui::testing::look_asked(); look && look->width != 0) {
      (void)run->wait_frame([](const json& f) { return f["window"][0] == 1280 && f["window"][1] == 940; }, 20s);
      gui::testing::size_window(xvfb_->display(), window_);
      (void)run->wait_frame([](const json& f) { return gui::testing::fitted(f); }, 20s);
    }
    return run;
  }
  // The contacts page (Ctrl+7, pressed again until it is taken) once it lists `row`.
  bool contacts_page(GuiRun& run, const std::string& row) {
    if (!run.wait_frame([](const json&) { return true; }, 90s)) return false;
    for (int attempt = 0; attempt < 6; ++attempt) {
      std::this_thread::sleep_for(500ms);
      if (!keys({"ctrl+7"})) return false;
      if (run.wait_frame(has("chat_row", row), 20s)) return true;
    }
    return false;
  }
  // Whether the newest frame shows `pred` within `within` (the trace's frames are read anew each
  // time: a long run's file may have been cut meanwhile, so no index into it is kept).
  static bool newest_shows(GuiRun& run, const std::function<bool(const json&)>& pred, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    do {
      const auto frames = run.frames();
      if (!frames.empty() && pred(frames.back())) return true;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // One statement through psql on the hub's database: its output, or a text starting "psql".
  std::string psql(const std::string& url, const std::string& statement) {
    auto child = testkit::spawn_child({"psql", url, "-At", "-v", "ON_ERROR_STOP=1", "-c", statement}, {});
    if (!child) return "psql: " + child.error();
    const int status = (*child)->wait(60s).value_or(-1);
    return status == 0 ? (*child)->out() : "psql failed: " + (*child)->err();
  }
  // The statement storing bob_t's history with alice_t in the hub's tables: `count` messages
  // "history <n>" (ids "hist-<n>", one a second up to now), every third alice's, every seventh
  // long enough to wrap over lines.
  static std::string history_rows(int count) {
    const std::string alice = "(SELECT user_sub FROM tag_users WHERE tag = 'alice_t')";
    const std::string bob = "(SELECT user_sub FROM tag_users WHERE tag = 'bob_t')";
    const std::string now = "(extract(epoch from now())::bigint)";
    return "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) SELECT 'hist-' || g, "
           "CASE WHEN g % 3 = 0 THEN " + alice + " ELSE " + bob + " END, CASE WHEN g % 3 = 0 THEN " + bob + " ELSE " +
           alice + " END, 'history ' || g || CASE WHEN g % 7 = 0 THEN ': ' || repeat('a longer line of text ', 12) "
           "ELSE '' END, " + now + " - " + std::to_string(count) + " + g, " + now + " FROM generate_series(1, " +
           std::to_string(count) + ") g";
  }
  // Stops the hub and starts it again on the same address (its state stays in `pg`).
  void stop_hub() { hub_.reset(); }
  void start_hub_again(const std::string& pg) {
    auto hub_env = signed_in_hub_env(hub_dir_.path, issuer_, pg);
    hub_env["NILVO_CLOUD_DIR"] = objects_dir().string();
    const std::string host_port = hub_url_.substr(5, hub_url_.find('/', 5) - 5);
    for (int attempt = 0; attempt < 10; ++attempt) {
      hub_ = std::make_unique<webd::testing::DaemonProcess>(
          std::vector<std::string>{"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", host_port},
          hub_env);
      if (hub_->wait_line("embedded signaling on ")) return;
      hub_.reset();
      std::this_thread::sleep_for(500ms);  // the port may not be free yet
    }
    FAIL() << "the hub did not start again on " << host_port;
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

  // `nilvo tag offers accept <offer> --out <out>` as `who`, left running (it receives the files).
  std::unique_ptr<testkit::Child> accept_by_tag(const std::string& who, const std::string& offer,
                                                const std::filesystem::path& out) {
    std::vector<std::string> args = tag({"offers", "accept", offer, "--out", out.string()});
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
};

}  // namespace nilvo::e2e
