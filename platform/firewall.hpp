#pragma once
// The daemon's firewall exception ("nilvo" rules for its own executable, inbound and outbound,
// UDP and TCP).
//
// The Windows form is kept as tested text: the rule scripts for PowerShell, the outer command
// that runs a script elevated (Start-Process -Verb RunAs, script passed with -EncodedCommand),
// `encode_powershell_command` and the reading of netsh's output.
//
// The Linux form (`firewall_backend()`): without NILVO_FIREWALL_NFT=1 there is no firewall of
// this kind to manage: the firewall reads as off and nothing is changed. With it, nft reads the
// ruleset (on: an input hook with policy drop) and the table "inet nilvo" (present: its rule
// names this executable), and changes go through `pkexec nft -f <script>`: the table gets one
// input chain that accepts the TCP and UDP packets of connections already known to the kernel
// (replies to what the daemon dialled or punched), so no port is opened unasked.

#include <sys/types.h>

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

// The Linux texts: the ruleset is on when an input hook chain has policy drop; the nft script of
// an add and of a removal.
bool nft_ruleset_filters_input(std::string_view ruleset);
std::string nft_rule_script(std::string_view exe_path);
std::string nft_remove_script();

// One program run to its end: exit code (-1 when a signal ended it) and its standard output.
struct ProcessOutput {
  int exit_code = -1;
  std::string out;
};
// Told of the child of a run_capture: `started` once it runs, `ending` once its output has
// ended and before it is reaped (so its process id still names it while the two are between).
struct CaptureWatch {
  std::function<void(pid_t)> started, ending;
};
// argv[0] looked up on PATH, standard input from /dev/null, standard error discarded. Error:
// "start <program>: <system error>". Blocking.
std::expected<ProcessOutput, std::string> run_capture(const std::vector<std::string>& argv,
                                                      const CaptureWatch* watch = nullptr);

// The four operations the daemon's firewall record needs. Blocking.
class FirewallBackend {
 public:
  virtual ~FirewallBackend() = default;
  virtual bool firewall_enabled() = 0;
  virtual bool firewall_rule_present() = 0;
  // Errors: "elevation was declined or failed", "the firewall rule was not added" / "… removed",
  // or the system's text.
  virtual std::expected<void, std::string> firewall_rule_add() = 0;
  virtual std::expected<void, std::string> firewall_rule_remove() = 0;
};

// This machine's backend (the settings above are read at every call).
std::shared_ptr<FirewallBackend> firewall_backend();

// The start-up check both front ends make: whether the firewall is on, then whether the rule of
// this executable is there. Blocking.
struct FirewallReading {
  bool enabled = false;
  bool rule_present = false;
};
FirewallReading read_firewall(FirewallBackend& backend);

}  // namespace nilvo::platform
