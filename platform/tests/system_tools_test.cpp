// The system tools of a Windows folder laid out by the test (SystemRoot): where each is found,
// the command lines they get, where and how they run (CREATE_NO_WINDOW: a session of their
// own), reg's key query, and the Windows Firewall form of the exception driven through netsh and
// the elevated PowerShell.
#include "platform/system_tools.hpp"

#include "platform/program_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace nilvo::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A Windows folder of fake tools. Each tool appends to `log` its name, its working folder,
// whether it leads a session of its own and its arguments one a line, then acts:
//   netsh       prints `state` for "show allprofiles state", else `rules`
//   powershell  exits with the code in `ps_exit`, having copied `ps_effect` (when there) to `rules`
//   reg         exits with the code in `reg_exit`
struct WindowsFolder {
  fs::path root;
  WindowsFolder() {
    std::string templ = (fs::temp_directory_path() / "windows-folder-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    root = templ;
    ::setenv("SystemRoot", root.c_str(), 1);
  }
  ~WindowsFolder() {
    ::unsetenv("SystemRoot");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path file(const char* name) const { return root / name; }
  void put(const char* name, std::string_view text) const { std::ofstream(file(name)) << text; }
  void tool(const fs::path& relative, const std::string& action) const {
    const fs::path exe = root / "System32" / relative;
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\n"
                          "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
                          "{ echo '" << relative.filename().string() << "'; pwd; "
                          "[ \"$sid\" = \"$$\" ] && echo own-session || echo shared-session; "
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" << file("log").string() << "'\n"
                       << action << "\n";
    fs::permissions(exe, fs::perms::owner_all);
  }
  void netsh() const {
    tool("netsh.exe", "case \"$*\" in *allprofiles*) cat '" + file("state").string() + "' ;; *) cat '" +
                          file("rules").string() + "' 2>/dev/null ;; esac");
  }
  void powershell() const {
    tool("WindowsPowerShell/v1.0/powershell.exe", "[ -f '" + file("ps_effect").string() + "' ] && cp '" +
                                                      file("ps_effect").string() + "' '" + file("rules").string() +
                                                      "'\nexit $(cat '" + file("ps_exit").string() + "')");
  }
  void reg() const { tool("reg.exe", "exit $(cat '" + file("reg_exit").string() + "')"); }
  std::string log() const { return read_file(file("log")); }
};

TEST(SystemTools, FoundUnderSystem32AndRunInTheWindowsFolderWithoutATerminal) {
  WindowsFolder w;
  EXPECT_EQ(system_root_dir(), w.root);
  EXPECT_EQ(system_tool_command("netsh"), std::nullopt);
  auto missing = netsh_output({"advfirewall"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "netsh.exe not found in System32");
  EXPECT_EQ(run_reg({"query", "HKCU"}).error(), "reg.exe not found in System32");

  w.netsh();
  w.powershell();
  EXPECT_EQ(powershell_path("netsh"), w.root / "System32" / "netsh.exe");
  EXPECT_EQ(powershell_path("powershell"), w.root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  auto command = system_tool_command("netsh");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->working_dir, w.root);
  EXPECT_TRUE(command->args.empty());

  w.put("state", "State ON\n");
  auto ran = netsh_output({"advfirewall", "show", "allprofiles", "state"});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->out, "State ON\n");
  EXPECT_EQ(w.log(), "netsh.exe\n" + w.root.string() + "\nown-session\nadvfirewall\nshow\nallprofiles\nstate\n");

  // Without the flag the tool shares this process's session.
  command->args = {"x"};
  ASSERT_TRUE(run_process(*command).has_value());
  EXPECT_NE(w.log().find("shared-session\nx\n"), std::string::npos) << w.log();

  // SystemRoot naming no folder: the default Windows folder, where nothing is found here.
  ::setenv("SystemRoot", (w.root / "gone").c_str(), 1);
  EXPECT_EQ(system_root_dir(), fs::path("C:\\Windows"));
  EXPECT_EQ(system_tool_command("netsh"), std::nullopt);
}

TEST(SystemTools, RegKeyExistsOnlyWhenTheQueryExitsZero) {
  WindowsFolder w;
  const std::string key = "HKCU\\Software\\Classes\\*\\shell\\NilvoSend";
  EXPECT_FALSE(reg_key_exists(key)) << "no reg.exe";
  w.reg();
  struct Case {
    const char* exit;
    bool exists;
  } cases[] = {{"0", true}, {"1", false}, {"5", false}};
  for (const auto& c : cases) {
    w.put("reg_exit", c.exit);
    EXPECT_EQ(reg_key_exists(key), c.exists) << c.exit;
  }
  EXPECT_NE(w.log().find("reg.exe\n" + w.root.string() + "\nown-session\nquery\n" + key + "\n"), std::string::npos)
      << w.log();
}

// The rules as netsh lists them when they name this program.
std::string listing_naming(const fs::path& exe) {
  std::string upper = exe.string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "Rule Name: nilvo\r\nProgram: " + upper + "\r\n";
}

TEST(WindowsFirewall, ReadsThroughNetshAndChangesThroughTheElevatedPowershell) {
  WindowsFolder w;
  EXPECT_EQ(windows_firewall_backend(), nullptr) << "no netsh";
  w.netsh();
  auto backend = windows_firewall_backend();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->kind(), FirewallKind::WindowsFirewall);
  EXPECT_EQ(firewall_backend({1, 2})->kind(), FirewallKind::WindowsFirewall);
  const auto exe = program_path();
  ASSERT_TRUE(exe.has_value());

  w.put("state", "Domain Profile Settings:\r\nState                                 OFF\r\n");
  EXPECT_FALSE(backend->firewall_enabled());
  w.put("state", "Private Profile Settings:\r\nState                                 ON\r\n");
  EXPECT_TRUE(backend->firewall_enabled());
  w.put("rules", "Rule Name: nilvo\r\nProgram: C:\\old\\nilvo_gui.exe\r\n");
  EXPECT_FALSE(backend->firewall_rule_present()) << "another program's rule";
  w.put("rules", listing_naming(*exe));
  EXPECT_TRUE(backend->firewall_rule_present()) << "the path's case ignored";
  EXPECT_NE(w.log().find("netsh.exe\n" + w.root.string() + "\nown-session\nadvfirewall\nfirewall\nshow\nrule\n"
                         "name=nilvo\nverbose\n"),
            std::string::npos)
      << w.log();

  EXPECT_EQ(firewall_rule_powershell().error(), "powershell.exe not found in System32");
  w.powershell();

  // Declined: the outer PowerShell exits 1.
  fs::remove(w.file("rules"));
  w.put("ps_exit", "1");
  EXPECT_EQ(firewall_rule_powershell().error(), "elevation was declined or failed");
  // Accepted, but the elevated script made no rule.
  w.put("ps_exit", "0");
  EXPECT_EQ(backend->firewall_rule_add().error(), "the firewall rule was not added");
  // Accepted and made.
  w.put("ps_effect", listing_naming(*exe));
  fs::remove(w.file("log"));
  ASSERT_TRUE(firewall_rule_powershell().has_value());
  const fs::path ps = w.root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  EXPECT_TRUE(w.log().starts_with(
      "powershell.exe\n" + w.root.string() + "\nown-session\n-NoProfile\n-NonInteractive\n-WindowStyle\nHidden\n"
      "-Command\n" + elevated_powershell_command(ps.string(), firewall_rule_script(exe->string())) + "\n"))
      << w.log();

  // The removal: the rules still there afterwards fail it, gone they make it.
  EXPECT_EQ(backend->firewall_rule_remove().error(), "the firewall rule was not removed");
  w.put("ps_effect", "");
  fs::remove(w.file("log"));
  ASSERT_TRUE(backend->firewall_rule_remove().has_value());
  EXPECT_NE(w.log().find(elevated_powershell_command(ps.string(), firewall_remove_script(exe->string()))),
            std::string::npos);
  EXPECT_FALSE(backend->firewall_rule_present());
}

}  // namespace
}  // namespace nilvo::platform
