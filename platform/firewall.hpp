#pragma once
// The program's firewall exception: on Windows "nilvo" rules for its own executable, inbound and
// outbound, UDP and TCP; on Linux the same effect through the firewall the machine runs.
//
// The Windows form is kept as tested text: the rule scripts for PowerShell, the outer command
// that runs a script elevated (Start-Process -Verb RunAs, script passed with -EncodedCommand),
// `encode_powershell_command` and the reading of netsh's output.
//
// The Linux form (`firewall_backend()`). A Linux firewall cannot allow a program as such: a
// packet it judges names ports, not the program whose socket will take it. So the exception
// names this program's ports: its peer port (UDP and TCP, one per program, on which its
// listening sockets wait for peers while the exception is there; agent/base/listen_port.hpp)
// and the LAN discovery port (UDP). It goes to the firewall that manages the machine's rules:
//   - firewalld, when it runs: the ports in the default zone, at run time and permanently;
//   - ufw, when it is enabled (/etc/ufw/ufw.conf): "allow" rules with the exception's comment;
//   - else nftables: in every base chain of the input hook whose policy is drop (a packet
//     passes every base chain of its hook, and an accept in a table of our own would not stop
//     another table's drop), accept rules at the chain's head, marked with the exception's
//     comment; a removal deletes exactly those rules. The ruleset is read with `nft -j`, which
//     needs the right to read it (root or CAP_NET_ADMIN): without it the firewall reads as off.
// Changes run directly as root, else behind `pkexec` (one elevation for the whole change). Each
// change is checked afterwards: "the firewall rule was not added" / "... removed" when the
// firewall does not show the wanted state. Rules added to nftables at run time last until the
// ruleset is loaded again (a reload or a restart of the machine); the start-up check then finds
// them missing and offers the exception again.

#include "platform/descriptors.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::platform {

inline constexpr std::string_view kFirewallRuleName = "nilvo";

// UTF-8 -> UTF-16LE code units (surrogate pairs above U+FFFF) -> standard Base64 with padding:
// what PowerShell's -EncodedCommand takes. Invalid UTF-8 bytes become U+FFFD.
std::string encode_powershell_command(std::string_view script);

// The add script (the old rules of `exe_path` removed first, four new ones for it) and the
// removal script. Both remove only the "nilvo" rules whose program is `exe_path`: the daemon and
// the desktop client each keep their own.
std::string firewall_rule_script(std::string_view exe_path);
std::string firewall_remove_script(std::string_view exe_path);
// The -Command text of the hidden PowerShell that starts `powershell_path` elevated with `script`.
std::string elevated_powershell_command(std::string_view powershell_path, std::string_view script);

// netsh advfirewall show allprofiles state: some line, trimmed and upper-cased, is "STATE…ON".
bool netsh_firewall_on(std::string_view output);
// netsh advfirewall firewall show rule name=nilvo verbose: the output names `exe_path` (ASCII
// case ignored).
bool netsh_rule_names_program(std::string_view output, std::string_view exe_path);

// --- the Linux form ---------------------------------------------------------------------------

// The ports an exception opens: `peer` for UDP and TCP, `lan` for UDP (0: that one not).
struct ExceptionPorts {
  std::uint16_t peer = 0;
  std::uint16_t lan = 0;
  bool operator==(const ExceptionPorts&) const = default;
};

enum class FirewallKind : std::uint8_t { None, Nftables, Firewalld, Ufw, WindowsFirewall };
// "nftables", "firewalld", "ufw", "Windows Firewall"; empty for None.
std::string_view firewall_kind_name(FirewallKind kind);

// The mark of this program's exception: "nilvo " and the first 16 hexadecimal digits of the
// SHA-256 of the program's path (each program its own, within nft's 128 bytes of comment).
std::string exception_tag(std::string_view exe_path);

// nftables, as `nft -j list ruleset` shows it.
struct NftChain {
  std::string family, table, name;
  bool operator==(const NftChain&) const = default;
};
struct NftRule {
  NftChain chain;
  std::uint64_t handle = 0;
};
struct NftView {
  std::vector<NftChain> dropping;  // base chains of the input hook (ip, ip6, inet) with policy drop
  std::vector<NftRule> tagged;     // rules whose comment is the exception's tag
  bool legacy_table = false;       // the "inet nilvo" table of earlier versions is there
};
// Errors: "nft ruleset: " and the reader's text.
std::expected<NftView, std::string> read_nft_ruleset(std::string_view json, std::string_view tag);
// Every dropping chain holds a rule of the exception (and there is one).
bool nft_exception_present(const NftView& view);
// The `nft -f` script of an add: the exception's old rules (and the legacy table) deleted, then at
// the head of each dropping chain an accept for the peer port (UDP and TCP) and one for the LAN
// port (UDP), each with the tag. Error when a table or chain name is not one nft takes bare
// (letters, digits, "_", "-", "." and "/").
std::expected<std::string, std::string> nft_add_script(const NftView& view, const ExceptionPorts& ports,
                                                       std::string_view tag);
// The script of a removal: the exception's rules and the legacy table deleted; empty when none is.
std::string nft_remove_script(const NftView& view);

// firewalld: the port items ("48997/udp", ...), the commands of a change (run time, then
// permanent) and of the check (one --query-port per item: all must answer 0).
std::vector<std::string> firewalld_port_items(const ExceptionPorts& ports);
std::vector<std::vector<std::string>> firewalld_change_commands(const ExceptionPorts& ports, bool add);
// The default zone accepts everything ("trusted"): the firewall lets all in.
bool firewalld_zone_drops(std::string_view default_zone);

// ufw: enabled by its configuration file (ENABLED=yes), dropping unless the default input policy
// is ACCEPT; the commands of a change, each rule with the tag as its comment, and whether the
// output of `ufw status` shows the exception.
bool ufw_config_enabled(std::string_view ufw_conf);
bool ufw_default_drops(std::string_view default_ufw);
std::vector<std::vector<std::string>> ufw_change_commands(const ExceptionPorts& ports, std::string_view tag, bool add);
bool ufw_status_shows(std::string_view status, std::string_view tag);

// One elevated run of `commands`, one after the other, each only when the one before exited 0:
// as root they run as they are (the argv lists returned one each); otherwise all of them in one
// `pkexec /bin/sh -c '...'` (or `pkexec <command>` for one), so the user is asked once.
std::vector<std::vector<std::string>> elevated_runs(const std::vector<std::vector<std::string>>& commands, bool root);

// One program run to its end: exit code (-1 when a signal ended it), standard output and error.
struct ProcessOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Told of the child of a run_capture: `started` once it runs, `ending` once its output has
// ended and before it is reaped (so its process id still names it while the two are between).
struct CaptureWatch {
  std::function<void(pid_t)> started, ending;
};
// argv[0] looked up on PATH, standard input from /dev/null, both outputs captured. Error:
// "start <program>: <system error>". Blocking.
std::expected<ProcessOutput, std::string> run_capture(const std::vector<std::string>& argv,
                                                      const CaptureWatch* watch = nullptr,
                                                      const ChildPlace& place = {});

// The elevated runs of `commands` (elevated_runs) to their end; the output of the last one.
// Errors: "elevation was declined or failed" when pkexec's own prompt was dismissed or refused
// (its exit codes 126 and 127, not as root), "<program>: <its standard error>" when a command
// failed, or the text of a program that could not be started.
std::expected<ProcessOutput, std::string> run_elevated(const std::vector<std::vector<std::string>>& commands, bool root);

// The four operations of the firewall record both front ends keep. Blocking.
class FirewallBackend {
 public:
  virtual ~FirewallBackend() = default;
  virtual FirewallKind kind() const = 0;
  virtual bool firewall_enabled() = 0;
  virtual bool firewall_rule_present() = 0;
  // Errors: "elevation was declined or failed", "the firewall rule was not added" / "… removed",
  // "the path of this program is unknown", or the failing tool's own words.
  virtual std::expected<void, std::string> firewall_rule_add() = 0;
  virtual std::expected<void, std::string> firewall_rule_remove() = 0;
};

// The firewall this machine runs, found at the call (Windows Firewall where netsh is among the
// system tools, else firewalld, ufw, else nftables; None when nftables shows no dropping input
// chain and neither of the others is there), for an exception of `ports`.
std::shared_ptr<FirewallBackend> firewall_backend(ExceptionPorts ports);

// The Windows form (platform/system_tools.hpp): the firewall is on when netsh shows a profile's
// state ON, the rules are there when netsh's listing of the "nilvo" rules names this program,
// and a change runs its script through a hidden PowerShell that starts it elevated
// (elevated_powershell_command), then checks the rules: "powershell.exe not found in System32",
// "elevation was declined or failed", "the firewall rule was not added" / "... removed".
// Null when netsh is not there.
std::shared_ptr<FirewallBackend> windows_firewall_backend();
// The add of that form.
std::expected<void, std::string> firewall_rule_powershell();

// The start-up check both front ends make: whether the firewall drops what it was not told
// about, then whether this program's exception is there. Blocking.
struct FirewallReading {
  FirewallKind kind = FirewallKind::None;
  bool enabled = false;
  bool rule_present = false;
};
FirewallReading read_firewall(FirewallBackend& backend);

}  // namespace nilvo::platform
