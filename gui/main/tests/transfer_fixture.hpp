#pragma once
// The set-up of the transfer cases in the real window: `nilvod --embed-signal` on loopback as the
// hub, nilvo_gui with its own configuration (this hub, a download folder, a security level, a
// rate cap), `nilvo` peers with profiles of their own (--json; the SAS question answered "y"),
// and the window's steps the cases share: the files to send, Send until the session hosts, a
// peer's send opened on the receive page, Receive, the SAS dialog's buttons, the folder trees
// compared file by file.
#include "gui/main/tests/look.hpp"
#include "gui/main/tests/window_fixture.hpp"

#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/regex.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

namespace nilvo::gui::testing {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

inline bool has_dialog(const nlohmann::json& frame, const std::string& title) {
  for (const auto& d : frame["dialogs"]) {
    if (d == title) return true;
  }
  return false;
}
// The traced fraction of the progress bar in `frame`, when one is drawn.
inline std::optional<double> progress_of(const nlohmann::json& frame) {
  for (const auto& item : frame["items"]) {
    if (item["kind"] == "progress") return std::stod(item["text"].get<std::string>());
  }
  return std::nullopt;
}

// The first traced item of `kind` in `frame`; nullptr when none.
inline const nlohmann::json* first_of(const nlohmann::json& frame, const std::string& kind) {
  for (const auto& item : frame["items"]) {
    if (item["kind"] == kind) return &item;
  }
  return nullptr;
}

// The traced text of the first item of `kind` in `frame` ("" when there is none).
inline std::string text_of(const nlohmann::json& frame, const std::string& kind) {
  const auto* item = first_of(frame, kind);
  return item ? (*item)["text"].get<std::string>() : std::string();
}

// Whether an item of `frame`, of any kind, has `part` in its text.
inline bool has_text(const nlohmann::json& frame, std::string_view part) {
  for (const auto& item : frame["items"]) {
    if (item["text"].get<std::string>().find(part) != std::string::npos) return true;
  }
  return false;
}

// Waits for a frame whose progress bar is filled more than `above` (and less than full).
inline bool progress_passes(GuiRun& run, double above, std::chrono::seconds within = std::chrono::seconds(60)) {
  return run
      .wait_frame([&](const nlohmann::json& f) {
        const auto p = progress_of(f);
        return p && *p > above && *p < 1;
      }, within)
      .has_value();
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

constexpr std::size_t kFileBytes = 64u << 20;

class GuiTransfer : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    fs::create_directories(home_.path() / "hub");
    auto hub = testkit::spawn_child({NILVOD_PATH, "--embed-signal", "--no-open", "--addr", "127.0.0.1:0",
                                     "--signal-addr", "127.0.0.1:0"},
                                    {{"NILVO_CONFIG_ROOT", (home_.path() / "hub" / "config").string()},
                                     {"NILVO_KEYCHAIN_DIR", (home_.path() / "hub" / "keys").string()},
                                     {"HOME", (home_.path() / "hub").string()}});
    ASSERT_TRUE(hub.has_value()) << hub.error();
    hub_ = std::move(*hub);
    ASSERT_TRUE(testkit::eventually([&] {
      if (auto url = testkit::regex_group(hub_->err(), R"(embedded signaling on (ws://\S+))")) hub_url_ = *url;
      return !hub_url_.empty();
    }, 60s)) << hub_->err();
    fs::create_directories(out_);
  }

  // The desktop's settings: this hub, the download folder, a chosen security level and the
  // sender's rate cap (so that a frame mid-transfer can be seen).
  // `extra`: further settings (the theme, the language; those of the look asked without them).
  void gui_settings(const std::string& security, int mbps, const nlohmann::json& extra = nlohmann::json::object()) {
    fs::create_directories(home_.path() / "gui-config");
    nlohmann::json s = {{"show_start_page", false}, {"security_profile", security}, {"signal", hub_url_},
                        {"out_dir", (home_.path() / "gui-out").string()}, {"bandwidth_mbps", mbps}};
    if (const auto look = look_asked()) {
      s["language"] = look->language;
      s["theme"] = look->theme;
    }
    s.update(extra);
    std::ofstream(home_.path() / "gui-config" / "gui_settings.json") << s.dump();
    fs::create_directories(home_.path() / "gui-out");
  }

  // Clicks the traced item (kind, the English `english` in the look's language) once it is drawn.
  bool click_when_drawn(GuiRun& run, const std::string& window, const std::string& kind, const std::string& english,
                        std::chrono::seconds within = 60s) {
    const std::string text = in_look(english);
    auto frame = run.wait_frame([&](const nlohmann::json& f) { return fitted(f) && item_of(f, kind, text) != nullptr; },
                                within);
    return frame && click_item(display(), window, *item_of(*frame, kind, text));
  }

  // Answers the SAS question with a click on `button` ("Codes match — continue" or "Codes
  // differ — cancel"); the code the dialog's session shows in the status bar.
  // The first fitted frame that draws the SAS question, from the latest frame on: an earlier
  // session's dialog, answered long ago, is still among the frames.
  static std::optional<nlohmann::json> sas_dialog(GuiRun& run) {
    const std::size_t from = run.frames().empty() ? 0 : run.frames().back()["frame"].get<std::size_t>();
    return run.wait_frame([&](const nlohmann::json& f) {
      return f["frame"].get<std::size_t>() >= from && fitted(f) && has_dialog(f, look_word("sas.title"));
    }, 90s);
  }

  std::optional<std::string> answer_sas(GuiRun& run, const std::string& window, const std::string& english) {
    const std::string button = in_look(english), title = look_word("sas.title");
    auto frame = sas_dialog(run);
    if (!frame) return std::nullopt;
    std::optional<std::string> code;
    for (const auto& item : (*frame)["items"]) {
      const auto text = item["text"].get<std::string>();
      if (item["kind"] == "status" && testkit::regex_group(text, R"(^(\d{4}-\d{4}|[0-9A-Za-z-]{6,})$)")) code = text;
    }
    // The first clicks after the window was fitted can miss it: click again until the dialog goes.
    // Each click goes to the button of a fitted frame drawn since the last try (a busy machine can
    // draw frames between the dialog's first one and its buttons').
    std::size_t seen = (*frame)["frame"].get<std::size_t>();
    for (int i = 0; i < 10; ++i) {
      auto latest = run.wait_frame([&](const nlohmann::json& f) {
        return fitted(f) && f["frame"].get<std::size_t>() >= seen &&
               (!has_dialog(f, title) || item_of(f, "button", button) != nullptr);
      }, 5s);
      if (!latest) return std::nullopt;
      if (!has_dialog(*latest, title)) return code;
      if (!click_item(display(), window, *item_of(*latest, "button", button))) return std::nullopt;
      seen = (*latest)["frame"].get<std::size_t>() + 1;
      if (run.wait_frame([&](const nlohmann::json& f) {
            return f["frame"].get<std::size_t>() >= seen && !has_dialog(f, title);
          }, 2s)) {
        return code;
      }
      seen = run.frames().back()["frame"].get<std::size_t>();
    }
    return std::nullopt;
  }
  std::optional<std::string> accept_sas(GuiRun& run, const std::string& window) {
    return answer_sas(run, window, "Codes match — continue");
  }

  // Clicks Send once the send list is hashed (the button is enabled then) until the session's
  // state shows; the code the window hosts, empty when it never did.
  std::string window_send(GuiRun& run, const std::string& window) {
    bool hosting = false;
    for (int i = 0; i < 30 && !hosting; ++i) {
      if (!click_when_drawn(run, window, "button", "Send")) return {};
      hosting = run.wait_frame([](const nlohmann::json& f) {
        return item_of(f, "status", look_word("statusbar.connecting")) || item_of(f, "status", look_word("status.hosting"));
      }, 2s).has_value();
    }
    if (!hosting) return {};
    return run.frames().back()["code"];
  }

  // The window started with `args` (and `env`), its one window's id in `window`; none (with the
  // failure recorded) when it did not come up.
  std::unique_ptr<GuiRun> open_window(std::vector<std::string> args, std::string& window,
                                      testkit::EnvList env = {}) {
    auto run = std::make_unique<GuiRun>(display(), home_.path(), std::move(args), "gui", std::move(env));
    if (!run->started()) return nullptr;
    const auto ids = nilvo_windows(display(), 10s);
    EXPECT_EQ(ids.size(), 1u) << run->child().err();
    if (ids.size() != 1) return nullptr;
    window = ids[0];
    // The size a look asks for, once the window has its first one (else its fit undoes it).
    if (const auto look = look_asked(); look && look->width != 0) {
      (void)run->wait_frame([](const nlohmann::json& f) { return f["window"][0] == 1280 && f["window"][1] == 940; }, 20s);
      size_window(display(), window);
    }
    return run;
  }

  // `nilvo send` of `file` on `code`, capped at `mbps`, into `send`, then the window opened on the
  // receive page with that code (a nilvo://receive link), its id in `window`: the window, or none
  // (with the failure recorded) when either did not start.
  std::unique_ptr<GuiRun> open_to_receive(const fs::path& file, const std::string& code, int mbps,
                                          std::unique_ptr<testkit::Child>& send, std::string& window) {
    send = serve(file, code, mbps);
    EXPECT_TRUE(send);
    if (!send) return nullptr;
    return open_window({"nilvo://receive/" + code}, window);
  }

  // The window opened on the receive page with `code` (a nilvo://receive link), Receive clicked.
  std::unique_ptr<GuiRun> window_receive(const std::string& code, std::string& window, testkit::EnvList env = {}) {
    auto run = open_window({"nilvo://receive/" + code}, window, std::move(env));
    if (!run) return nullptr;
    EXPECT_TRUE(run->wait_frame([&](const nlohmann::json& f) { return f["page"] == "receive" && f["code"] == code; })
                    .has_value());
    EXPECT_TRUE(click_when_drawn(*run, window, "button", "Receive"));
    return run;
  }

  // The window's send list hosted (Send) and `nilvo recv` into `out` started on its code: the
  // receiving program, or none (with the failure recorded).
  std::unique_ptr<testkit::Child> fetch_hosted(GuiRun& run, const std::string& window, const fs::path& out) {
    const std::string code = window_send(run, window);
    EXPECT_FALSE(code.empty()) << run.child().err();
    if (code.empty()) return nullptr;
    return fetch(code, out);
  }

  // The window's send list hosted (Send), `nilvo recv` into `out` on its code, the window's SAS
  // question accepted: the receiving program, or none (with the failure recorded).
  std::unique_ptr<testkit::Child> hosted_to(GuiRun& run, const std::string& window, const fs::path& out) {
    auto recv = fetch_hosted(run, window, out);
    if (!recv) return nullptr;
    const bool accepted = accept_sas(run, window).has_value();
    EXPECT_TRUE(accepted) << run.child().err() << recv->err();
    return accepted ? std::move(recv) : nullptr;
  }

  // The window on the receive page with `code`: Receive, the SAS question accepted, Download
  // all; none (with the failure recorded) when a step did not happen.
  std::unique_ptr<GuiRun> receive_all(const std::string& code, std::string& window, testkit::Child& sender,
                                      testkit::EnvList env = {}) {
    auto run = window_receive(code, window, std::move(env));
    if (!run) return nullptr;
    const bool accepted = accept_sas(*run, window).has_value();
    EXPECT_TRUE(accepted) << run->child().err() << sender.err();
    if (!accepted || !click_when_drawn(*run, window, "button", "Download all")) return nullptr;
    return run;
  }

  // The file `name` in the test's home, holding `bytes`: its path.
  fs::path source_file(const std::string& name, const std::string& bytes) const {
    const fs::path file = home_.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  // `nilvo send` of `path` on `code` with the profile `who`, capped at `mbps` (0: no cap).
  std::unique_ptr<testkit::Child> serve(const fs::path& path, const std::string& code, double mbps,
                                        const std::string& who = "cli", const testkit::EnvList& env = {}) {
    std::vector<std::string> args{"--json", "send", path.string()};
    if (mbps > 0) args.insert(args.end(), {"--bandwidth", (std::ostringstream() << mbps).str()});
    args.insert(args.end(), {"--code", code, "--signal", hub_url_, "--wait", "120"});
    return cli_as(who, std::move(args), env);
  }

  // `nilvo recv` of `code` into `out` with the profile `who`.
  std::unique_ptr<testkit::Child> fetch(const std::string& code, const fs::path& out, const std::string& who = "cli") {
    return cli_as(who, {"--json", "recv", "--out", out.string(), "--code", code, "--signal", hub_url_, "--wait", "120"});
  }

  // `nilvo` with the profile `who` (its own configuration and identity), its SAS question
  // answered "y" on standard input.
  std::unique_ptr<testkit::Child> cli_as(const std::string& who, std::vector<std::string> args,
                                         const testkit::EnvList& extra = {}) {
    const fs::path dir = home_.path() / who;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "keys");
    std::vector<std::string> argv{"sh", "-c", "yes | exec \"$0\" \"$@\"", NILVO_CLI_PATH};
    for (auto& a : args) argv.push_back(std::move(a));
    testkit::EnvList env{{"NILVO_CONFIG_ROOT", (dir / "config").string()},
                         {"NILVO_KEYCHAIN_DIR", (dir / "keys").string()},
                         {"HOME", dir.string()},
                         {"NILVO_STUN_URL", "stun:127.0.0.1:9"}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto child = testkit::spawn_child(argv, env);
    EXPECT_TRUE(child.has_value()) << child.error();
    return child ? std::move(*child) : nullptr;
  }

  testkit::ScratchDir home_{"nilvo-gui-transfer"};
  fs::path out_ = home_.path() / "cli-out";
  std::unique_ptr<testkit::Child> hub_;
  std::string hub_url_;
};

// A test whose thread enters a network namespace the test made before the X server, the hub and
// the peers start, which then all live there; it goes home before the namespace is deleted (the
// namespace's end kills whatever still runs in it).
class GuiTransferInNamespace : public GuiTransfer {
 protected:
  void enter_then_set_up(const std::string& ns) {
    home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    auto entered = testkit::enter(ns);
    ASSERT_TRUE(entered.has_value()) << entered.error();
    GuiTransfer::SetUp();
  }
  void TearDown() override {
    if (home_ns_ < 0) return;
    EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0);
    ::close(home_ns_);
    home_ns_ = -1;
  }
  int home_ns_ = -1;
};

// Two namespaces on one LAN segment: the window (with the X server and the hub) in one, the
// command line in the other.
class GuiTransferLan : public GuiTransferInNamespace {
 protected:
  void SetUp() override {
    if (auto why = testkit::netns_unavailable()) GTEST_SKIP() << *why;
    auto t = testkit::make_lan_topology();
    ASSERT_TRUE(t.has_value()) << t.error();
    lan_.emplace(std::move(*t));
    enter_then_set_up(lan_->a);
  }
  // `nilvo` in the other namespace with the profile `who`, its SAS question answered "y".
  testkit::Child* cli_across(const std::string& who, std::vector<std::string> args) {
    const fs::path dir = home_.path() / who;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "keys");
    std::vector<std::string> argv{"sh", "-c", "yes | exec \"$0\" \"$@\"", NILVO_CLI_PATH};
    for (auto& arg : args) argv.push_back(std::move(arg));
    auto child = lan_->topo.start(lan_->b, argv,
                                  {{"NILVO_CONFIG_ROOT", (dir / "config").string()},
                                   {"NILVO_KEYCHAIN_DIR", (dir / "keys").string()},
                                   {"HOME", dir.string()},
                                   {"NILVO_STUN_URL", "stun:127.0.0.1:9"}});
    EXPECT_TRUE(child.has_value()) << child.error();
    return child ? *child : nullptr;
  }
  std::optional<testkit::LanTopology> lan_;
};

// Every entry below `root`: its path relative to it ("/" after a folder's) and, for a file, its
// bytes. Two trees are equal when every name, every empty folder and every byte are.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = {};
    } else {
      out[rel] = slurp(e.path());
    }
  }
  return out;
}

// A folder of `files` small files in nested folders (three levels), an empty subfolder and
// names outside ASCII (Cyrillic, accents, CJK, an emoji); each file's bytes differ.
inline void make_folder(const fs::path& root, int files) {
  const char* const names[] = {"\xD0\xB4\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82", "caf\xC3\xA9",
                               "\xE6\x96\x87\xE4\xBB\xB6", "plain", "\xF0\x9F\x93\xA6 box"};
  fs::create_directories(root / "empty" );
  for (int i = 0; i < files; ++i) {
    fs::path dir = root / names[i % 5];
    if (i % 3 == 1) dir /= names[(i / 3) % 5];
    if (i % 7 == 2) dir = dir / "deep" / "deeper";
    fs::create_directories(dir);
    std::ofstream(dir / (std::string(names[(i + 2) % 5]) + "-" + std::to_string(i) + ".txt"), std::ios::binary)
        << random_bytes(64 + static_cast<std::size_t>(i) * 37, static_cast<unsigned>(i) + 100) << i;
  }
}

}  // namespace nilvo::gui::testing
