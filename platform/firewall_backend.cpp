// The Linux firewall backends of the exception (platform/firewall.hpp): firewalld, ufw and
// nftables, found at the call, each checking what it changed.
#include "platform/firewall.hpp"

#include "platform/program_file.hpp"
#include "platform/text.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace nilvo::platform {

namespace {

// This file says whether ufw is switched on and is read when a backend is chosen. The one below
// gives the default input policy, which UfwFirewall reads later.
constexpr const char* kUfwConf = "/etc/ufw/ufw.conf";
constexpr const char* kUfwDefaults = "/etc/default/ufw";

// A file that cannot be opened gives the same empty text as an empty file, and the parser of the
// caller decides what that means: ufw_config_enabled then answers false, ufw_default_drops answers
// true.
std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tag is derived from the path of the executable, so copies at two paths mark and find
// separate rules. After the program is moved its tag differs, and rules added from the old path no
// longer match.
std::optional<std::string> own_tag() {
  auto exe = program_path();
  if (!exe) return std::nullopt;
  return exception_tag(exe->string());
}

// The words a failed run gives: its standard error (else standard output), trimmed, after the
// program's name.
std::string failure_text(const std::vector<std::string>& argv, const ProcessOutput& out) {
  // With both streams blank, a run of nft that exits with 1 gives "nft: exit status 1". argv must
  // hold at least the program's name, since front() is read unchecked.
  std::string words = std::string(trim_space(out.err));
  if (words.empty()) words = std::string(trim_space(out.out));
  if (words.empty()) words = "exit status " + std::to_string(out.exit_code);
  return argv.front() + ": " + words;
}

// The commands of a change, elevated when this process is not root.
std::expected<ProcessOutput, std::string> run_change(const std::vector<std::vector<std::string>>& commands) {
  return run_elevated(commands, ::geteuid() == 0);
}

// The last choice of firewall_backend, so that its callers get an object instead of a null
// pointer: the queries answer false and the changes return an error.
class NoFirewall final : public FirewallBackend {
 public:
  FirewallKind kind() const override { return FirewallKind::None; }
  bool firewall_enabled() override { return false; }
  bool firewall_rule_present() override { return false; }
  std::expected<void, std::string> firewall_rule_add() override {
    return std::unexpected(std::string("no firewall that drops connections was found on this system"));
  }
  std::expected<void, std::string> firewall_rule_remove() override {
    return std::unexpected(std::string("no firewall that drops connections was found on this system"));
  }
};

class NftFirewall final : public FirewallBackend {
 public:
  explicit NftFirewall(ExceptionPorts ports) : ports_(ports) {}
  FirewallKind kind() const override { return FirewallKind::Nftables; }
  bool firewall_enabled() override {
    // Only the dropping chains are used here, and read_nft_ruleset collects those without looking
    // at the tag.
    auto view = read_view("");
    return view && !view->dropping.empty();
  }
  bool firewall_rule_present() override {
    const auto tag = own_tag();
    if (!tag) return false;
    auto view = read_view(*tag);
    return view && nft_exception_present(*view);
  }
  std::expected<void, std::string> firewall_rule_add() override {
    const auto tag = own_tag();
    if (!tag) return std::unexpected(std::string("the path of this program is unknown"));
    auto view = read_view(*tag);
    if (!view) return std::unexpected(view.error());
    // The script begins by deleting this program's earlier rules, by the handles just read. A
    // repeated add therefore replaces them, also when the ports have changed, instead of piling up
    // duplicates.
    auto script = nft_add_script(*view, ports_, *tag);
    if (!script) return std::unexpected(script.error());
    if (auto ran = run_script(*script); !ran) return ran;
    // The ruleset is read again, and each dropping chain must now hold a tagged rule. With no
    // dropping chain at all the answer is false, so the add ends in this error.
    if (!firewall_rule_present()) return std::unexpected(std::string("the firewall rule was not added"));
    return {};
  }
  std::expected<void, std::string> firewall_rule_remove() override {
    const auto tag = own_tag();
    if (!tag) return std::unexpected(std::string("the path of this program is unknown"));
    auto view = read_view(*tag);
    if (!view) return std::unexpected(view.error());
    const std::string script = nft_remove_script(*view);
    // With nothing to delete the elevated run is skipped, so the user sees no prompt, and the
    // check below then succeeds.
    if (!script.empty()) {
      if (auto ran = run_script(script); !ran) return ran;
    }
    auto after = read_view(*tag);
    // Stricter than the negation of firewall_rule_present, which turns false as soon as one
    // dropping chain lacks a rule or the listing fails. Here the listing must work and show no
    // tagged rule and no old table.
    if (!after || !after->tagged.empty() || after->legacy_table) {
      return std::unexpected(std::string("the firewall rule was not removed"));
    }
    return {};
  }

 private:
  static std::expected<NftView, std::string> read_view(const std::string& tag) {
    auto listed = run_capture({"nft", "-j", "list", "ruleset"});
    if (!listed) return std::unexpected(listed.error());
    if (listed->exit_code != 0) return std::unexpected(failure_text({"nft"}, *listed));
    return read_nft_ruleset(listed->out, tag);
  }
  // nft -f <script>; the script lies in a private temporary file.
  static std::expected<void, std::string> run_script(const std::string& script) {
    // mkostemp replaces the six X characters in this buffer, so afterwards tmpl holds the real
    // file name that nft and the removal below need.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nilvo-nft-XXXXXX").string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::generic_category().message(errno));
    // A short write counts as a failure, so nft is not started on a script that was cut off.
    const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    // The result is kept in a variable instead of being returned at once, so that each outcome
    // reaches the removal of the file. nft applies a script file as one transaction: if an insert
    // is refused, the deletions before it do not take effect either.
    std::expected<void, std::string> out;
    if (!written) {
      out = std::unexpected(std::string("could not write the rule script"));
    } else if (auto ran = run_change({{"nft", "-f", tmpl}}); !ran) {
      out = std::unexpected(ran.error());
    }
    // The error_code form does not throw, and a failed removal leaves the result of the change as
    // it is.
    std::error_code ec;
    std::filesystem::remove(tmpl, ec);
    return out;
  }
  ExceptionPorts ports_;
};

class FirewalldFirewall final : public FirewallBackend {
 public:
  explicit FirewalldFirewall(ExceptionPorts ports) : ports_(ports) {}
  FirewallKind kind() const override { return FirewallKind::Firewalld; }
  bool firewall_enabled() override {
    auto zone = run_capture({"firewall-cmd", "--get-default-zone"});
    // A question that fails counts as a firewall that drops. The answer is false only after a run
    // with exit status 0 that names the trusted zone.
    return !zone || zone->exit_code != 0 || firewalld_zone_drops(zone->out);
  }
  bool firewall_rule_present() override {
    for (const auto& item : firewalld_port_items(ports_)) {
      // firewall-cmd answers through its exit status, 0 for an open port. Without --permanent it
      // reports the running configuration. One closed port makes the whole exception absent.
      auto asked = run_capture({"firewall-cmd", "--query-port=" + item});
      if (!asked || asked->exit_code != 0) return false;
    }
    return true;
  }
  std::expected<void, std::string> firewall_rule_add() override {
    if (auto ran = run_change(firewalld_change_commands(ports_, true)); !ran) return std::unexpected(ran.error());
    if (!firewall_rule_present()) return std::unexpected(std::string("the firewall rule was not added"));
    return {};
  }
  std::expected<void, std::string> firewall_rule_remove() override {
    if (auto ran = run_change(firewalld_change_commands(ports_, false)); !ran) return std::unexpected(ran.error());
    // Each port is asked for separately, because firewall_rule_present is already false when one
    // of several ports is closed, which would hide the ones still open.
    for (const auto& item : firewalld_port_items(ports_)) {
      auto asked = run_capture({"firewall-cmd", "--query-port=" + item});
      if (asked && asked->exit_code == 0) return std::unexpected(std::string("the firewall rule was not removed"));
    }
    return {};
  }

 private:
  ExceptionPorts ports_;
};

// ufw's rules can be read only as root: the change reads them back in the same elevated run.
class UfwFirewall final : public FirewallBackend {
 public:
  explicit UfwFirewall(ExceptionPorts ports) : ports_(ports) {}
  FirewallKind kind() const override { return FirewallKind::Ufw; }
  bool firewall_enabled() override { return ufw_default_drops(read_text(kUfwDefaults)); }
  bool firewall_rule_present() override {
    const auto tag = own_tag();
    // Without root the answer is false even if the rule exists, so false is no proof of absence.
    // No prompt is raised for a mere query.
    if (!tag || ::geteuid() != 0) return false;
    auto status = run_capture({"ufw", "status"});
    return status && status->exit_code == 0 && ufw_status_shows(status->out, *tag);
  }
  std::expected<void, std::string> firewall_rule_add() override { return change(true); }
  std::expected<void, std::string> firewall_rule_remove() override { return change(false); }

 private:
  std::expected<void, std::string> change(bool add) {
    const auto tag = own_tag();
    if (!tag) return std::unexpected(std::string("the path of this program is unknown"));
    auto commands = ufw_change_commands(ports_, *tag, add);
    // The status command has to come last: as root, run_elevated returns only the output of the
    // last command, and the check below reads the rules from it.
    commands.push_back({"ufw", "status"});
    auto ran = run_change(commands);
    if (!ran) return std::unexpected(ran.error());
    // One comparison serves both directions: after an add the tag must be shown, after a removal
    // it must not.
    if (ufw_status_shows(ran->out, *tag) != add) {
      return std::unexpected(std::string(add ? "the firewall rule was not added" : "the firewall rule was not removed"));
    }
    return {};
  }
  ExceptionPorts ports_;
};

}  // namespace

// Runs the commands in order and stops at the first failure. As root each is a process of its own,
// otherwise elevated_runs folds them into a single pkexec run. An empty list gives a default
// ProcessOutput.
std::expected<ProcessOutput, std::string> run_elevated(const std::vector<std::vector<std::string>>& commands, bool root) {
  ProcessOutput last;
  for (const auto& argv : elevated_runs(commands, root)) {
    auto ran = run_capture(argv);
    if (!ran) return std::unexpected(ran.error());
    // pkexec exits with 126 when the prompt is dismissed and 127 when authorization fails. As root
    // no pkexec is involved, so there these codes are reported like any other failure.
    if (!root && (ran->exit_code == 126 || ran->exit_code == 127)) {
      return std::unexpected(std::string("elevation was declined or failed"));
    }
    // Behind pkexec the words are the tool's (the first command's program), not pkexec's.
    if (ran->exit_code != 0) return std::unexpected(failure_text(root ? argv : commands.front(), *ran));
    last = std::move(*ran);
  }
  return last;
}

// The order matters: firewalld and ufw can keep their own rules in the kernel's nftables, so these
// managers are asked before the raw ruleset is examined.
std::shared_ptr<FirewallBackend> firewall_backend(ExceptionPorts ports) {
  if (auto windows = windows_firewall_backend()) return windows;
  // The exit status is 0 only while the daemon runs, so an installed but stopped firewalld falls
  // through to the next choice.
  if (auto state = run_capture({"firewall-cmd", "--state"}); state && state->exit_code == 0) {
    return std::make_shared<FirewalldFirewall>(ports);
  }
  if (ufw_config_enabled(read_text(kUfwConf))) return std::make_shared<UfwFirewall>(ports);
  auto nft = std::make_shared<NftFirewall>(ports);
  if (nft->firewall_enabled()) return nft;
  return std::make_shared<NoFirewall>();
}

}  // namespace nilvo::platform
