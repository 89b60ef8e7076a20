#include "platform/desktop_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace nilvo::platform {

namespace fs = std::filesystem;

namespace {

std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\') {
      // The string escapes are undone before the quoting: a literal backslash is four.
      out += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The entry file's string values: a line break would end the value (escape sequences "\n",
// "\\" are the format's own).
std::string escape_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole-file replacement: a temporary file beside the target (exclusive, 0644, never through a
// symbolic link), then a rename over it.
std::expected<void, std::string> replace_whole(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected("write " + target.string() + ": " + ec.message());
  if (fs::exists(target, ec) && read_all(target) == bytes) return {};
  std::random_device rd;
  const fs::path temp = target.parent_path() / (".nilvo." + std::to_string(rd()) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("write " + temp.string() + ": " + std::generic_category().message(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected("write " + temp.string() + ": " + std::generic_category().message(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  fs::rename(temp, target, ec);
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected("write " + target.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> desktop_entry_text(const fs::path& exe, std::string_view icon) {
  const std::string path = exe.string();
  if (path.find_first_of("\n\r") != std::string::npos) return std::unexpected(std::string("the program path holds a line break"));
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Nilvo\n"
      "Comment=Send and receive files peer to peer\n"
      "Exec=" + quote_exec_argument(path) + " %u\n"
      "TryExec=" + escape_value(path) + "\n";
  if (!icon.empty()) text += "Icon=" + escape_value(icon) + "\n";
  text +=
      "Terminal=false\n"
      "Categories=Network;FileTransfer;\n"
      "MimeType=x-scheme-handler/nilvo;\n"
      "StartupWMClass=nilvo\n";
  return text;
}

std::expected<void, std::string> write_desktop_entry(const fs::path& data_home, const fs::path& exe,
                                                     std::span<const unsigned char> icon_png) {
  std::string icon;
  if (!icon_png.empty()) {
    const fs::path icon_path = data_home / "icons" / "hicolor" / "64x64" / "apps" / "nilvo.png";
    auto written = replace_whole(icon_path, std::string_view(reinterpret_cast<const char*>(icon_png.data()), icon_png.size()));
    if (!written) return written;
    icon = "nilvo";
  }
  auto text = desktop_entry_text(exe, icon);
  if (!text) return std::unexpected(text.error());
  return replace_whole(data_home / "applications" / "nilvo.desktop", *text);
}

}  // namespace nilvo::platform
