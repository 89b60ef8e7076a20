#include "agent/base/listen_port.hpp"
#include "gui/app/services.hpp"

#include "platform/desktop_entry.hpp"
#include "platform/named_mutex.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nilvo::gui {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entry and the icon below the data folder; written again only when their bytes change;
// the entry passes the desktop's validator; the icon is the drawn one as a PNG.
TEST(AppIdentity, WrittenOnceAndValid) {
  testkit::ScratchDir dir("nilvo-app-identity");
  ASSERT_TRUE(write_app_identity(dir.path(), "/opt/nilvo/nilvo_gui").has_value());
  const fs::path entry = platform::desktop_entry_path(dir.path());
  const fs::path icon = platform::desktop_icon_path(dir.path());
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(read(icon).substr(0, 4), std::string("\x89PNG", 4));
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::others_read, fs::perms::others_read);
  const auto written = fs::last_write_time(entry);
  ASSERT_TRUE(write_app_identity(dir.path(), "/opt/nilvo/nilvo_gui").has_value());
  EXPECT_EQ(fs::last_write_time(entry), written);
  ASSERT_TRUE(write_app_identity(dir.path(), "/opt/other/nilvo_gui").has_value());
  EXPECT_NE(read(entry).find("/opt/other/nilvo_gui"), std::string::npos);
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "' >/dev/null 2>&1").c_str()), 0);
  }
  std::size_t files = 0;  // no temporary file is left beside them
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

// The presence marker in the runtime folder: the first client takes it and keeps it while its
// services live (asking again keeps it); a second one goes on without it and takes it once the
// first has gone; without the folder named a client takes nothing.
TEST(PresenceMarker, InTheRuntimeFolder) {
  testkit::ScratchDir dir("nilvo-runtime-dir");
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const fs::path marker = dir.path() / "nilvo-gui-running";
  auto first = linux_platform_services();
  EXPECT_TRUE(first->hold_running_marker());
  EXPECT_TRUE(first->hold_running_marker());
  EXPECT_TRUE(platform::running_marker_held(marker));
  auto second = linux_platform_services();
  EXPECT_FALSE(second->hold_running_marker());
  first.reset();
  EXPECT_FALSE(platform::running_marker_held(marker));
  EXPECT_TRUE(second->hold_running_marker());
  ::unsetenv("XDG_RUNTIME_DIR");
  auto services = linux_platform_services();
  EXPECT_FALSE(services->hold_running_marker());
  // The firewall is read (whatever this machine runs): the exception is the desktop's own port's.
  const auto probe = services->probe_firewall();
  EXPECT_TRUE(probe.probed);
  EXPECT_EQ(probe.port, agent::kDesktopPeerPort);
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace nilvo::gui
