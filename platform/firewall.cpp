#include "platform/firewall.hpp"

#include "platform/descriptors.hpp"
#include "platform/program_file.hpp"
#include "platform/settings.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nilvo::platform {

namespace {

// `needle` occurs in `haystack`, ASCII letters compared without case.
bool contains_ascii_nocase(std::string_view haystack, std::string_view needle) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [&fold](char a, char b) { return fold(a) == fold(b); });
  return it != haystack.end();
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string double_quotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// The next code point of `s` at `i` (advanced), U+FFFD for a malformed sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  i += static_cast<std::size_t>(len);
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

std::string current_exe() {
  auto p = program_path();
  return p ? p->string() : std::string();
}

// Without NILVO_FIREWALL_NFT: no firewall of this kind to manage.
class NoFirewall final : public FirewallBackend {
 public:
  bool firewall_enabled() override { return false; }
  bool firewall_rule_present() override { return false; }
  std::expected<void, std::string> firewall_rule_add() override {
    return std::unexpected(std::string("no firewall to manage on this system"));
  }
  std::expected<void, std::string> firewall_rule_remove() override {
    return std::unexpected(std::string("no firewall to manage on this system"));
  }
};

class NftFirewall final : public FirewallBackend {
 public:
  bool firewall_enabled() override {
    auto listed = run_capture({"nft", "list", "ruleset"});
    return listed && nft_ruleset_filters_input(listed->out);
  }
  bool firewall_rule_present() override {
    const std::string exe = current_exe();
    if (exe.empty()) return false;
    auto listed = run_capture({"nft", "list", "table", "inet", std::string(kFirewallRuleName)});
    return listed && listed->exit_code == 0 && contains_ascii_nocase(listed->out, exe);
  }
  std::expected<void, std::string> firewall_rule_add() override {
    const std::string exe = current_exe();
    if (exe.empty()) return std::unexpected(std::string("the path of this program is unknown"));
    if (auto ran = elevated(nft_rule_script(exe)); !ran) return ran;
    if (!firewall_rule_present()) return std::unexpected(std::string("the firewall rule was not added"));
    return {};
  }
  std::expected<void, std::string> firewall_rule_remove() override {
    if (auto ran = elevated(nft_remove_script()); !ran) return ran;
    if (firewall_rule_present()) return std::unexpected(std::string("the firewall rule was not removed"));
    return {};
  }

 private:
  // pkexec nft -f <script file>; the script lies in a private temporary file.
  static std::expected<void, std::string> elevated(const std::string& script) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nilvo-nft-XXXXXX").string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::generic_category().message(errno));
    const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    std::expected<void, std::string> out;
    if (!written) {
      out = std::unexpected(std::string("could not write the rule script"));
    } else {
      auto ran = run_capture({"pkexec", "nft", "-f", tmpl});
      if (!ran) out = std::unexpected(ran.error());
      else if (ran->exit_code != 0) out = std::unexpected(std::string("elevation was declined or failed"));
    }
    std::error_code ec;
    std::filesystem::remove(tmpl, ec);
    return out;
  }
};

}  // namespace

std::string encode_powershell_command(std::string_view script) {
  std::string bytes;
  auto unit = [&bytes](std::uint16_t u) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < script.size();) {
    const char32_t cp = next_code_point(script, i);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// Removes the rules named "nilvo" whose program is `exe_path` (another program's rules of that
// name, the daemon's or the desktop client's, stay).
std::string remove_own_rules(std::string_view exe_path) {
  return "Get-NetFirewallRule -DisplayName '" + std::string(kFirewallRuleName) +
         "' -ErrorAction SilentlyContinue | Where-Object { ($_ | Get-NetFirewallApplicationFilter).Program -eq '" +
         double_quotes(exe_path) + "' } | Remove-NetFirewallRule -ErrorAction SilentlyContinue";
}

}  // namespace

std::string firewall_rule_script(std::string_view exe_path) {
  const std::string name(kFirewallRuleName);
  return "$ErrorActionPreference='Stop';" + remove_own_rules(exe_path) +
         ";foreach($d in 'Inbound','Outbound'){foreach($p in 'UDP','TCP'){"
         "New-NetFirewallRule -DisplayName '" + name + "' -Group '" + name + "' -Direction $d -Program '" +
         double_quotes(exe_path) + "' -Protocol $p -Action Allow -Profile Any | Out-Null}}";
}

std::string firewall_remove_script(std::string_view exe_path) {
  return "$ErrorActionPreference='Stop';" + remove_own_rules(exe_path);
}

std::string elevated_powershell_command(std::string_view powershell_path, std::string_view script) {
  return "try { Start-Process '" + double_quotes(powershell_path) +
         "' -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','" +
         encode_powershell_command(script) + "' } catch { exit 1 }";
}

bool netsh_firewall_on(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string upper(trim(line));
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper.size() >= 5 && upper.starts_with("STATE") && upper.ends_with("ON")) return true;
  }
  return false;
}

bool netsh_rule_names_program(std::string_view output, std::string_view exe_path) {
  return !exe_path.empty() && contains_ascii_nocase(output, exe_path);
}

bool nft_ruleset_filters_input(std::string_view ruleset) {
  // Each chain's header line: "type filter hook input priority …; policy drop;"
  std::size_t at = 0;
  while ((at = ruleset.find("hook input", at)) != std::string_view::npos) {
    const auto end = ruleset.find('\n', at);
    const auto line = ruleset.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.find("policy drop") != std::string_view::npos) return true;
    at += 10;
  }
  return false;
}

std::string nft_rule_script(std::string_view exe_path) {
  std::string comment;
  for (char c : exe_path) {
    if (c != '"' && c != '\\' && c != '\n') comment += c;
  }
  const std::string t = "inet " + std::string(kFirewallRuleName);
  return "add table " + t + "\nflush table " + t + "\nadd chain " + t +
         " input { type filter hook input priority filter - 1; policy accept; }\nadd rule " + t +
         " input meta l4proto { tcp, udp } ct state established,related accept comment \"" + comment + "\"\n";
}

std::string nft_remove_script() {
  const std::string t = "inet " + std::string(kFirewallRuleName);
  // Adding first makes the deletion succeed when the table is already gone.
  return "add table " + t + "\ndelete table " + t + "\n";
}

std::expected<ProcessOutput, std::string> run_capture(const std::vector<std::string>& argv,
                                                      const CaptureWatch* watch) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("start: no program"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::generic_category().message(errno));
  auto started = spawn_child(argv, ChildIo{.out = pipe_fds[1], .err = ChildIo::kDevNull});
  ::close(pipe_fds[1]);
  if (!started) {
    ::close(pipe_fds[0]);
    return std::unexpected(started.error());
  }
  const pid_t pid = *started;
  if (watch != nullptr && watch->started) watch->started(pid);
  ProcessOutput out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      out.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  if (watch != nullptr && watch->ending) watch->ending(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::shared_ptr<FirewallBackend> firewall_backend() {
  if (firewall_nft_setting()) return std::make_shared<NftFirewall>();
  return std::make_shared<NoFirewall>();
}

FirewallReading read_firewall(FirewallBackend& backend) {
  FirewallReading reading;
  reading.enabled = backend.firewall_enabled();
  reading.rule_present = backend.firewall_rule_present();
  return reading;
}

}  // namespace nilvo::platform
