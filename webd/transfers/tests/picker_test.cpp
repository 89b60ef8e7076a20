// POST /api/pick over a real socket: the dialog stood in for by a program (NILVO_PICKER_CMD),
// one dialog at a time, the chosen entries recorded for the guard; and once with the real
// zenity dialog under Xvfb, typed into with xdotool.
#include "webd/transfers/picker.hpp"

#include "core/atomic_file.hpp"
#include "platform/file_picker.hpp"
#include "webd/tests/support/daemon_process.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "webd/transfers/picked_guard.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/stat.h>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using testing::LiveDaemon;
using testing::TempDir;

// Sets (or unsets) environment variables for the life of the object.
struct EnvPatch {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  EnvPatch(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ~EnvPatch() {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
};

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

nlohmann::json items(const testing::Reply& r) { return nlohmann::json::parse(r.body).at("items"); }

TEST(Picker, FakeDialogEntriesAndRecording) {
  TempDir t;
  const fs::path root = fs::canonical(t.path);
  fs::create_directories(root / "photos");
  std::ofstream(root / "a b.txt") << "hello";
  fs::create_directories(root / "<script>alert(2)<\\script>");
  const fs::path args = root / "args", fake = root / "pick.sh";
  // Padded lines, CRLF, an empty line, a path that does not exist, a folder whose name holds a
  // backslash (a character of names here, no separator).
  write_script(fake, "echo \"$1\" >> '" + args.string() + "'\nprintf '%s\\n' '  " + (root / "a b.txt").string() +
                         " \r' '' '" + (root / "missing").string() + "' '" + (root / "photos").string() + "/' '" +
                         (root / "<script>alert(2)<\\script>").string() + "'\n");
  EnvPatch env{{"NILVO_PICKER_CMD", fake.string()}};
  LiveDaemon d;
  auto r = d.post("/api/pick", R"({"kind":"files"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"items",
                                            {{{"isDir", false}, {"name", "a b.txt"}, {"path", (root / "a b.txt").string()}, {"size", 5}},
                                             {{"isDir", true}, {"name", ""}, {"path", (root / "photos").string() + "/"},
                                              {"size", 0}},
                                             {{"isDir", true}, {"name", "<script>alert(2)<\\script>"},
                                              {"path", (root / "<script>alert(2)<\\script>").string()}, {"size", 0}}}},
                                           {"missing", {(root / "missing").string()}}})
                        .dump());
  EXPECT_FALSE(require_picked_paths(*d.state().picked_paths, {(root / "a b.txt").string(), (root / "photos").string()}));
  EXPECT_FALSE(require_picked_dir(*d.state().picked_dirs, (root / "photos" / "new").string()));
  EXPECT_TRUE(require_picked_dir(*d.state().picked_dirs, (root / "a b.txt").string())) << "files never approve a folder";

  // Only "folders" (exactly) asks for the folder dialog.
  for (const char* kind : {"folders", "Folders", ""}) {
    ASSERT_EQ(d.post("/api/pick", nlohmann::json{{"kind", kind}}.dump()).status, 200) << kind;
  }
  EXPECT_EQ(*core::read_file_text(args), "files\nfolders\nfiles\nfiles\n");

  // The body is read before the CSRF check; then the CSRF check before any dialog.
  EXPECT_EQ(d.post("/api/pick", R"({"other":1})", false).status, 422);
  auto no_csrf = d.post("/api/pick", R"({"kind":"files"})", false);
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.body, "missing or invalid CSRF token");
  EXPECT_EQ(*core::read_file_text(args), "files\nfolders\nfiles\nfiles\n");
}

// A picked file named "holiday.jpg<LF>.ssh" prints as two lines; the second, ".ssh", is never
// resolved against the daemon's working folder (where a ".ssh" is waiting): the pick is refused
// with nothing recorded, and a host request for ".ssh" stays refused.
TEST(Picker, NameWithLineFeedIsRefused) {
  TempDir t;
  const fs::path root = fs::canonical(t.path);
  fs::create_directories(root / ".ssh");
  std::ofstream(root / ".ssh" / "id_ed25519") << "key";
  std::ofstream(root / "holiday.jpg") << "jpg";
  const fs::path fake = root / "pick.sh";
  write_script(fake, "printf '%s\\n' '" + (root / "holiday.jpg").string() + "' '.ssh'\n");
  const fs::path was = fs::current_path();
  fs::current_path(root);
  EnvPatch env{{"NILVO_PICKER_CMD", fake.string()}};
  {
    LiveDaemon d;
    auto r = d.post("/api/pick", R"({"kind":"files"})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, "file picker: " + std::string(platform::kLineFeedNameText));
    EXPECT_TRUE(d.state().picked_paths->paths.empty());
    EXPECT_TRUE(d.state().picked_dirs->paths.empty());
    EXPECT_TRUE(require_picked_paths(*d.state().picked_paths, {".ssh"}));
  }
  fs::current_path(was);
}

TEST(Picker, CancelAndNoDialog) {
  TempDir t;
  const fs::path fake = t.path / "cancel.sh";
  write_script(fake, "exit 1\n");
  {
    EnvPatch env{{"NILVO_PICKER_CMD", fake.string()}};
    LiveDaemon d;
    auto r = d.post("/api/pick", R"({"kind":"files"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"items":[]})");
    EXPECT_TRUE(d.state().picked_paths->paths.empty());
  }
  EnvPatch env{{"NILVO_PICKER_CMD", std::nullopt},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  LiveDaemon d;
  auto r = d.post("/api/pick", R"({"kind":"folders"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "file picker: no native file dialog available");
  EXPECT_FALSE(d.state().picker_busy->load()) << "the slot is free again after a failure";
}

TEST(Picker, OneDialogAtATime) {
  TempDir t;
  const fs::path gate = t.path / "gate", started = t.path / "started", fake = t.path / "slow.sh";
  write_script(fake, "touch '" + started.string() + "'\nwhile [ ! -e '" + gate.string() +
                         "' ]; do sleep 0.05; done\necho '" + t.path.string() + "'\n");
  EnvPatch env{{"NILVO_PICKER_CMD", fake.string()}};
  LiveDaemon d;
  auto first = std::async(std::launch::async, [&] { return d.post("/api/pick", R"({"kind":"folders"})"); });
  for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(started));
  auto second = d.post("/api/pick", R"({"kind":"files"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "a file dialog is already open — finish or cancel it first");
  // The pick route holds its slot while its dialog is open.
  EXPECT_FALSE(DialogSlot::take(d.state().picker_busy));
  std::ofstream(gate) << "";
  auto done = first.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(items(done).size(), 1u);
  EXPECT_EQ(d.post("/api/pick", R"({"kind":"folders"})").status, 200) << "a new dialog once the first closed";
}

// --- the real dialog --------------------------------------------------------------------------

bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A virtual display of its own for the life of the object.
struct VirtualDisplay {
  std::string display;
  std::string pid;
  explicit VirtualDisplay(const fs::path& dir) {
    const fs::path num = dir / "display", pidf = dir / "xvfb.pid";
    const std::string cmd = "Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>'" + num.string() +
                            "' >/dev/null 2>&1 & echo $! > '" + pidf.string() + "'";
    if (std::system(cmd.c_str()) != 0) return;
    for (int i = 0; i < 200; ++i) {
      auto n = core::read_file_text(num);
      if (n && n->find('\n') != std::string::npos) {
        display = ":" + n->substr(0, n->find('\n'));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (auto p = core::read_file_text(pidf)) pid = p->substr(0, p->find('\n'));
  }
  ~VirtualDisplay() { stop(); }
  // Ends the display (and with it any dialog still on it).
  void stop() {
    if (!pid.empty()) std::system(("kill " + pid + " 2>/dev/null").c_str());
    pid.clear();
  }
};

int xdotool(const std::string& display, const std::string& args) {
  return std::system(("DISPLAY=" + display + " timeout 20 xdotool " + args + " >/dev/null 2>&1").c_str());
}

// Runs one pick while `act` works the dialog, again until the pick answers (a busy machine can
// lose keys typed before the dialog is ready); the display ends when nothing helps, so the
// request always comes back.
testing::Reply pick_with(LiveDaemon& d, VirtualDisplay& x, const std::function<void()>& act) {
  auto pick = std::async(std::launch::async, [&d] { return d.post("/api/pick", R"({"kind":"files"})"); });
  for (int attempt = 0; attempt < 5; ++attempt) {
    xdotool(x.display, "search --sync --onlyvisible --name 'nilvo - choose file' windowfocus --sync");
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 500 * attempt));
    act();
    if (pick.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return pick.get();
  }
  x.stop();
  pick.wait();
  return testing::Reply{};
}

TEST(Picker, ZenityUnderXvfb) {
  if (!have("Xvfb") || !have("zenity") || !have("xdotool")) GTEST_SKIP() << "Xvfb, zenity or xdotool missing";
  TempDir t;
  const fs::path root = fs::canonical(t.path);
  fs::create_directories(root / "home");
  const fs::path chosen = root / "home" / "chosen.bin";
  std::ofstream(chosen) << "12345678";
  VirtualDisplay x(root);
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  EnvPatch env{{"NILVO_PICKER_CMD", std::nullopt},
               {"DISPLAY", x.display},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
               {"HOME", (root / "home").string()},
               {"NO_AT_BRIDGE", "1"}};
  LiveDaemon d;

  // A typed path comes back picked.
  auto r = pick_with(d, x, [&] {
    xdotool(x.display, "key --clearmodifiers ctrl+l");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdotool(x.display, "key --clearmodifiers ctrl+a");  // a retry replaces what was typed before
    xdotool(x.display, "type --delay 15 '" + chosen.string() + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdotool(x.display, "key Return");
  });
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(items(r).size(), 1u) << r.body;
  EXPECT_EQ(items(r)[0].at("path"), chosen.string());
  EXPECT_EQ(items(r)[0].at("size"), 8);
  EXPECT_FALSE(require_picked_paths(*d.state().picked_paths, {chosen.string()}));

  // A cancel gives no items.
  auto c = pick_with(d, x, [&] { xdotool(x.display, "key Escape"); });
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, R"({"items":[]})");
}

}  // namespace
}  // namespace nilvo::webd
