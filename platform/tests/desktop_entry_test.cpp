#include "platform/desktop_entry.hpp"
#include "platform/desktop_theme.hpp"
#include "platform/known_folders.hpp"
#include "platform/session_bus.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace nilvo::platform {
namespace {

namespace fs = std::filesystem;

std::string exec_line(const std::string& text) {
  const auto at = text.find("\nExec=");
  return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
}

// The program's path is one quoted Exec argument whatever it holds: quotes, backquotes, dollars
// and backslashes are escaped, "%" is doubled (no field code can come from the path) and a path
// that holds one is started through /bin/sh.
TEST(DesktopEntry, ThePathIsOneQuotedArgument) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/nilvo/nilvo_gui", R"("/opt/nilvo/nilvo_gui" %u)"},
      {"/home/a b/nilvo_gui", R"("/home/a b/nilvo_gui" %u)"},
      {R"(/x/"q"/n)", R"("/x/\"q\"/n" %u)"},
      {"/x/$(rm -rf ~)/`id`/n", R"("/x/\$(rm -rf ~)/\`id\`/n" %u)"},
      // A launcher looks the program up before it undoes "%%": such a path goes through sh.
      {"/x/100%f/n", R"(/bin/sh -c "exec \"\$0\" \"\$@\"" "/x/100%%f/n" %u)"},
      {R"(/x/back\slash/n)", R"("/x/back\\\\slash/n" %u)"},
  };
  for (const auto& c : cases) {
    auto text = desktop_entry_text(c.path, "nilvo");
    ASSERT_TRUE(text.has_value()) << c.path;
    EXPECT_EQ(exec_line(*text), c.exec) << c.path;
    EXPECT_NE(text->find("MimeType=x-scheme-handler/nilvo;\n"), std::string::npos);
    EXPECT_NE(text->find("Icon=nilvo\n"), std::string::npos);
  }
  EXPECT_FALSE(desktop_entry_text("/x/line\nbreak", "").has_value());
  EXPECT_FALSE(desktop_entry_text("/x/line\rbreak", "").has_value());
}

TEST(DesktopEntry, Places) {
  EXPECT_EQ(desktop_entry_path("/home/u/.local/share"), fs::path("/home/u/.local/share/applications/nilvo.desktop"));
  EXPECT_EQ(desktop_icon_path("/d"), fs::path("/d/icons/hicolor/64x64/apps/nilvo.png"));
}

// The autostart and "Send with Nilvo" entries: the path quoted as in the launcher entry, the
// send entry handing over every chosen path (%F), both accepted by desktop-file-validate.
TEST(DesktopEntry, AutostartAndSendWithEntries) {
  const fs::path exe = "/home/a b/$x/nilvo_gui";
  auto autostart = autostart_entry_text(exe);
  auto send = send_with_entry_text(exe);
  ASSERT_TRUE(autostart && send);
  EXPECT_EQ(exec_line(*autostart), R"("/home/a b/\$x/nilvo_gui")");
  EXPECT_EQ(exec_line(*send), R"("/home/a b/\$x/nilvo_gui" %F)");
  EXPECT_NE(send->find("Name=Send with Nilvo\n"), std::string::npos);
  EXPECT_NE(send->find("MimeType=application/octet-stream;inode/directory;\n"), std::string::npos);
  EXPECT_FALSE(autostart_entry_text("/x/a\nb").has_value());
  EXPECT_FALSE(send_with_entry_text("/x/a\rb").has_value());
  EXPECT_EQ(autostart_entry_path("/home/u/.config"), fs::path("/home/u/.config/autostart/nilvo.desktop"));
  EXPECT_EQ(send_with_entry_path("/d"), fs::path("/d/applications/nilvo-send.desktop"));

  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "no desktop-file-validate";
  testkit::ScratchDir scratch("entries");
  const fs::path dir = scratch.path();
  for (const auto& [name, text] : {std::pair{"nilvo.desktop", *autostart}, std::pair{"nilvo-send.desktop", *send}}) {
    const fs::path file = dir / name;
    std::ofstream(file) << text;
    const std::string cmd = "desktop-file-validate '" + file.string() + "' > '" + (dir / "out").string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
    std::ifstream out(dir / "out");
    const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "") << name;
  }
}

// A program path that holds "%" (and the other characters a shell or the entry format would
// take for its own) starts through every entry as GLib's launcher reads it, the chosen files
// handed over unchanged.
TEST(DesktopEntry, EveryEntryStartsAProgramWhosePathHoldsAPercentSign) {
  if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gio";
  testkit::ScratchDir scratch("entries-gio");
  const fs::path dir = scratch.path() / "100%done $HOME `id` \"q\" 'a' b\\c";
  fs::create_directories(dir);
  const fs::path exe = dir / "nilvo_gui";
  const fs::path said = scratch.path() / "said";
  {
    std::ofstream script(exe);
    script << "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" << said.string()
           << ".tmp'\nmv '" << said.string() << ".tmp' '" << said.string() << "'\n";
  }
  fs::permissions(exe, fs::perms::owner_all);
  const fs::path chosen = scratch.path() / "a 100% file.txt";
  std::ofstream(chosen) << "x";
  struct Case {
    const char* name;
    std::expected<std::string, std::string> text;
    std::vector<std::string> args;  // given to gio launch after the entry
    std::string expected;           // what the program was started with, a line each
  } cases[] = {
      {"nilvo.desktop", desktop_entry_text(exe, "nilvo"), {}, exe.string() + "\n"},
      {"autostart.desktop", autostart_entry_text(exe), {}, exe.string() + "\n"},
      {"nilvo-send.desktop", send_with_entry_text(exe), {chosen.string()}, exe.string() + "\n" + chosen.string() + "\n"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.text) << c.name;
    const fs::path entry = scratch.path() / c.name;
    std::ofstream(entry) << *c.text;
    fs::remove(said);
    std::vector<std::string> argv{"gio", "launch", entry.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = testkit::run_command(argv, {{"DBUS_SESSION_BUS_ADDRESS", ""}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, 0) << c.name << ": " << ran->err;
    std::string got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(said);
      got.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(got, c.expected) << c.name << "\n" << *c.text;
  }
}

TEST(DesktopTheme, PortalValues) {
  EXPECT_EQ(color_scheme_from_portal(0), ColorScheme::Unknown);
  EXPECT_EQ(color_scheme_from_portal(1), ColorScheme::Dark);
  EXPECT_EQ(color_scheme_from_portal(2), ColorScheme::Light);
  EXPECT_EQ(color_scheme_from_portal(7), ColorScheme::Unknown);
}

// Without a session bus named in the environment nothing is asked: the scheme is unknown.
TEST(DesktopTheme, NoBusNoScheme) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved != nullptr ? saved : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(open_session_bus(), nullptr);
  EXPECT_EQ(desktop_color_scheme(), ColorScheme::Unknown);
  if (saved != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

TEST(KnownFolders, ExecutablePath) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "platform_desktop_entry_test");
}

}  // namespace
}  // namespace nilvo::platform
