#pragma once
// The real-window fixture: an Xvfb server (mesa's llvmpipe renders) on a display it picks itself
// (-displayfd), and nilvo_gui started on it with a configuration root, keychain folder, runtime
// folder and home of its own, the per-frame trace (NILVO_GUI_TRACE) and the screenshot switch
// (NILVO_GUI_SCREENSHOT, taken on SIGUSR1). Tests read the trace for the page, texts and
// rectangles to drive the window with xdotool; screenshots are kept under the build tree.

#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui::testing {

class Xvfb {
 public:
  // Starts the server; an error text when Xvfb is missing or gave no display.
  static std::expected<std::unique_ptr<Xvfb>, std::string> start();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<testkit::Child> server_;
  std::string display_;
};

// A test that needs an X server: Xvfb for each case (skipped outside CI when Xvfb is missing).
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::string& display() const { return xvfb_->display(); }
  std::unique_ptr<Xvfb> xvfb_;
};

class GuiRun {
 public:
  // One client on `display` with its own folders below `home` (shared by several runs when a
  // test wants them to see each other's files).
  // `extra_env` is added to the program's environment (test switches). `launcher`, when given,
  // runs the program: its words, then the program's path and `args` (it must exec the program,
  // so that the process stays the one signalled).
  GuiRun(const std::string& display, const std::filesystem::path& home, std::vector<std::string> args = {},
         std::string name = "gui", testkit::EnvList extra_env = {}, std::vector<std::string> launcher = {});
  ~GuiRun();

  bool started() const { return child_ != nullptr; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  testkit::Child& child() { return *child_; }

  // The trace's frames so far (one JSON object each).
  std::vector<nlohmann::json> frames() const;
  // Waits until some frame satisfies `pred` (its last such frame), or none after `within`.
  std::optional<nlohmann::json> wait_frame(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds within = std::chrono::seconds(20));
  // Asks for a screenshot and waits for it; the PNG's path, copied to the artefact folder as
  // `artefact` + ".png".
  std::optional<std::filesystem::path> screenshot(const std::string& artefact);
  // Drops `paths` on the window through its drop callback (the test switch NILVO_GUI_TEST_DROP
  // and SIGUSR2: xdotool cannot act as a drag source).
  void drop(const std::vector<std::string>& paths);
  // SIGTERM, then the exit status (128 + signal when one ended it).
  std::expected<int, std::string> terminate();

  std::filesystem::path config_root() const { return home_ / (name_ + "-config"); }
  // The trace file, shared by the runs of one name (a run appends to it).
  const std::filesystem::path& trace_file() const { return trace_; }
  std::filesystem::path data_home() const { return home_ / ".local" / "share"; }

 private:
  std::filesystem::path home_;
  std::string name_;
  std::filesystem::path trace_, shot_, drop_;
  std::unique_ptr<testkit::Child> child_;
};

// Runs a command on `display`, `limit` at most: its output, or the error.
std::expected<testkit::CommandOutput, std::string> on_display(const std::string& display, std::vector<std::string> argv);

// The window ids whose name is exactly "nilvo" (xdotool search --sync waits for the first one,
// up to `within`).
std::vector<std::string> nilvo_windows(const std::string& display, std::chrono::seconds within);

// Focuses `window` and types `keys` (xdotool key names) through the X test extension, 30 ms
// apart (several of them between two frames of the window).
bool press_keys(const std::string& display, const std::string& window, const std::vector<std::string>& keys);
// Moves the pointer to the centre of a traced item ({"rect": [x0, y0, x1, y1]} in window points)
// and clicks it.
bool click_item(const std::string& display, const std::string& window, const nlohmann::json& item);

// xwininfo's Width and Height of a window.
std::optional<std::pair<int, int>> window_size(const std::string& display, const std::string& id);

// A pixel of an RGBA PNG (top row first).
std::optional<std::array<int, 4>> png_pixel(const std::filesystem::path& png, int x, int y);
// How many pixels of the PNG's rectangle [x0, x1) x [y0, y1) have each of red, green and blue
// within `tolerance` of `rgb`; nullopt when the file cannot be read.
std::optional<int> png_count_near(const std::filesystem::path& png, std::array<int, 4> rect, std::array<int, 3> rgb,
                                  int tolerance);

// The traced item of `kind` with `text` in `frame`; nullptr when none.
const nlohmann::json* item_of(const nlohmann::json& frame, const std::string& kind, const std::string& text);
bool has_item(const nlohmann::json& frame, const std::string& kind, const std::string& text);
// An item of `kind` whose text starts with `prefix`.
bool has_prefix_item(const nlohmann::json& frame, const std::string& kind, const std::string& prefix);
// The translation catalog `language` + ".json" of the folder `locales` (the texts a test looks
// for in the window's language).
nlohmann::json locale_catalog(const std::string& locales, const std::string& language);
// One look of a test that shoots the window in each language and theme: the language's texts
// (`tr`, from its catalog) and "<language>-<theme>" to name the shots by.
struct LanguageLook {
  std::string language, theme, tag;
  std::function<std::string(const char*)> tr;
};
// Runs `body` for English and Ukrainian, each dark and light, under a trace naming the look.
void for_each_look(const std::string& locales, const std::function<void(const LanguageLook&)>& body);
// Whether the frame's font trace has a glyph for every character of `chars` beyond ASCII (UTF-8)
// among the glyphs added to the atlas, and no character drawn without one.
bool drawn_with_glyphs(const nlohmann::json& frame, const std::string& chars);
// "kind: text" of every item of the last frame, one a line (for a failure's message).
std::string frame_texts(const GuiRun& run);
// The frames from index `from` on that draw the item of `kind` with `text` with another top
// edge, left edge or height than the traced item `at` (its width may change): "frame <n>:
// [x0, y0, x1, y1]" each, empty when it stayed put.
std::vector<std::string> item_moves(const std::vector<nlohmann::json>& frames, std::size_t from,
                                    const std::string& kind, const std::string& text, const nlohmann::json& at);
// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
int free_loopback_port();
// A test CA and a site certificate signed by it for the subjectAltName list `alt_names` (e.g.
// "IP:127.0.0.1"), made with openssl in `dir`: ca.pem, site.pem and site.key. False when a step
// failed.
bool make_site_certificate(const std::filesystem::path& dir, const std::string& alt_names);
// CPU time (user + system) of a process so far, in clock ticks.
std::optional<long> cpu_ticks(pid_t pid);

// A private session bus (dbus-daemon) with one stand-in desktop service on it: /usr/bin/python3
// running `script` with `args`, which prints "ready" once it owns its name. Both end with the
// object; a window given `address` as DBUS_SESSION_BUS_ADDRESS talks to the stand-in.
struct StandInBus {
  std::unique_ptr<testkit::Child> bus, service;
  std::string address;
  // Empty when the service is ready; otherwise what failed.
  std::string start(const std::string& script, const std::vector<std::string>& args);
  ~StandInBus();
};

}  // namespace nilvo::gui::testing
