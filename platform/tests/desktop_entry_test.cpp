#include "platform/desktop_entry.hpp"
#include "platform/desktop_theme.hpp"
#include "platform/known_folders.hpp"
#include "platform/session_bus.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace nilvo::platform {
namespace {

namespace fs = std::filesystem;

std::string exec_line(const std::string& text) {
  const auto at = text.find("\nExec=");
  return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
}

// The program's path is one quoted Exec argument whatever it holds: quotes, backquotes, dollars
// and backslashes are escaped, "%" is doubled (no field code can come from the path).
TEST(DesktopEntry, ThePathIsOneQuotedArgument) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/nilvo/nilvo_gui", R"("/opt/nilvo/nilvo_gui" %u)"},
      {"/home/a b/nilvo_gui", R"("/home/a b/nilvo_gui" %u)"},
      {R"(/x/"q"/n)", R"("/x/\"q\"/n" %u)"},
      {"/x/$(rm -rf ~)/`id`/n", R"("/x/\$(rm -rf ~)/\`id\`/n" %u)"},
      {"/x/100%f/n", R"("/x/100%%f/n" %u)"},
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
