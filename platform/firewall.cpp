#include "platform/firewall.hpp"

#include "platform/descriptors.hpp"
#include "platform/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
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
    const std::string upper = ascii_upper(trim_space(line));
    if (upper.size() >= 5 && upper.starts_with("STATE") && upper.ends_with("ON")) return true;
  }
  return false;
}

bool netsh_rule_names_program(std::string_view output, std::string_view exe_path) {
  return !exe_path.empty() && contains_ascii_nocase(output, exe_path);
}

std::expected<ProcessOutput, std::string> run_capture(const std::vector<std::string>& argv,
                                                      const CaptureWatch* watch, const ChildPlace& place) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("start: no program"));
  int out_fds[2], err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return std::unexpected(std::generic_category().message(errno));
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out_fds[0]);
    ::close(out_fds[1]);
    return std::unexpected(std::generic_category().message(err));
  }
  auto started = spawn_child(argv, ChildIo{.out = out_fds[1], .err = err_fds[1]}, place);
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  if (!started) {
    ::close(out_fds[0]);
    ::close(err_fds[0]);
    return std::unexpected(started.error());
  }
  const pid_t pid = *started;
  if (watch != nullptr && watch->started) watch->started(pid);
  ProcessOutput out;
  // Both outputs at once, so that a child that fills one while the other is read never stalls.
  pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* into[2] = {&out.out, &out.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (watch != nullptr && watch->ending) watch->ending(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

FirewallReading read_firewall(FirewallBackend& backend) {
  FirewallReading reading;
  reading.kind = backend.kind();
  reading.enabled = backend.firewall_enabled();
  reading.rule_present = reading.enabled && backend.firewall_rule_present();
  return reading;
}

}  // namespace nilvo::platform
