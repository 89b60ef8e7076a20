// The Windows Firewall form of the exception (platform/firewall.hpp): netsh reads the firewall
// and the rules, the elevated PowerShell changes them (the tools of platform/system_tools.hpp).
#include "platform/firewall.hpp"

#include "platform/program_file.hpp"
#include "platform/system_tools.hpp"

namespace nilvo::platform {

namespace {

constexpr const char* kNoPowershell = "powershell.exe not found in System32";
constexpr const char* kNoProgramPath = "the path of this program is unknown";

// The hidden PowerShell that starts `script` elevated behind the system's prompt: it exits 1
// when the prompt is declined or the elevated start fails, and does not pass on the script's
// own outcome (the caller checks the rules afterwards).
std::expected<void, std::string> run_script_elevated(const std::string& script) {
  const auto powershell = powershell_path("powershell");
  if (!powershell) return std::unexpected(std::string(kNoPowershell));
  auto ran = run_system_tool("powershell", {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                                            elevated_powershell_command(powershell->string(), script)});
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) return std::unexpected(std::string("elevation was declined or failed"));
  return {};
}

bool netsh_rule_present() {
  const auto exe = program_path();
  if (!exe) return false;
  auto listed =
      netsh_output({"advfirewall", "firewall", "show", "rule", "name=" + std::string(kFirewallRuleName), "verbose"});
  return netsh_rule_names_program(listed ? listed->out : std::string(), exe->string());
}

class NetshFirewall final : public FirewallBackend {
 public:
  FirewallKind kind() const override { return FirewallKind::WindowsFirewall; }
  bool firewall_enabled() override {
    auto state = netsh_output({"advfirewall", "show", "allprofiles", "state"});
    return netsh_firewall_on(state ? state->out : std::string());
  }
  bool firewall_rule_present() override { return netsh_rule_present(); }
  std::expected<void, std::string> firewall_rule_add() override { return firewall_rule_powershell(); }
  std::expected<void, std::string> firewall_rule_remove() override {
    const auto exe = program_path();
    if (!exe) return std::unexpected(std::string(kNoProgramPath));
    if (auto ran = run_script_elevated(firewall_remove_script(exe->string())); !ran) return ran;
    if (netsh_rule_present()) return std::unexpected(std::string("the firewall rule was not removed"));
    return {};
  }
};

}  // namespace

std::expected<void, std::string> firewall_rule_powershell() {
  const auto exe = program_path();
  if (!exe) return std::unexpected(std::string(kNoProgramPath));
  if (auto ran = run_script_elevated(firewall_rule_script(exe->string())); !ran) return ran;
  if (!netsh_rule_present()) return std::unexpected(std::string("the firewall rule was not added"));
  return {};
}

std::shared_ptr<FirewallBackend> windows_firewall_backend() {
  if (!system_tool_command("netsh")) return nullptr;
  return std::make_shared<NetshFirewall>();
}

}  // namespace nilvo::platform
