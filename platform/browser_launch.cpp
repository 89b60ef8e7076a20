#include "platform/browser_launch.hpp"

#include "platform/descriptors.hpp"
#include "platform/settings.hpp"
#include "runtime/blocking_pool.hpp"

#include <cerrno>

#include <sys/wait.h>

namespace nilvo::platform {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto started = spawn_child(argv);
  if (!started) return std::unexpected(started.error());
  // The child is reaped by a job of the blocking pool (waiting for a process is blocking work);
  // with no pool to be had it is left to the process's end.
  (void)runtime::BlockingPool::global().submit([pid = *started] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

namespace {

std::expected<BrowserLaunch, std::string> start_browser(std::string target) {
  std::string program = "xdg-open";
  if (auto cmd = browser_command_setting()) {
    if (*cmd == "none") return BrowserLaunch::Skipped;
    program = std::move(*cmd);
  }
  auto started = spawn_detached({program, std::move(target)});
  if (!started) return std::unexpected(started.error());
  return BrowserLaunch::Started;
}

}  // namespace

std::expected<BrowserLaunch, std::string> open_browser(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(std::string("not a web URL"));
  }
  return start_browser(std::string(url));
}

std::expected<BrowserLaunch, std::string> open_mail_link(std::string_view link) {
  if (!link.starts_with("mailto:")) return std::unexpected(std::string("not a mail link"));
  return start_browser(std::string(link));
}

std::string file_uri(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : file.string()) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::expected<BrowserLaunch, std::string> open_browser_file(const std::filesystem::path& file) {
  if (!file.is_absolute()) return std::unexpected(std::string("not an absolute path"));
  return start_browser(file_uri(file));
}

}  // namespace nilvo::platform
