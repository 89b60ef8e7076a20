#include "platform/desktop_entry.hpp"

#include "platform/settings.hpp"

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

// The Exec value that starts the program at `path` with `field_code` (none when empty). A
// launcher that reads the entry looks the program up before it expands "%%" (GLib does): a
// program path holding "%" is not found there, and the entry is refused as a whole. Such a path
// is handed to /bin/sh as an argument, where the "%%" is undone before the program starts.
std::string exec_value(std::string_view path, std::string_view field_code) {
  std::string out;
  if (path.find('%') != std::string_view::npos) {
    out = "/bin/sh -c " + quote_exec_argument(R"(exec "$0" "$@")") + " ";
  }
  out += quote_exec_argument(path);
  if (!field_code.empty()) out += " " + std::string(field_code);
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
      "Exec=" + exec_value(path, "%u") + "\n"
      "TryExec=" + escape_value(path) + "\n";
  if (!icon.empty()) text += "Icon=" + escape_value(icon) + "\n";
  text +=
      "Terminal=false\n"
      "Categories=Network;FileTransfer;\n"
      "MimeType=x-scheme-handler/nilvo;\n"
      "StartupWMClass=nilvo\n";
  return text;
}

fs::path desktop_entry_path(const fs::path& data_home) { return data_home / "applications" / "nilvo.desktop"; }

fs::path desktop_icon_path(const fs::path& data_home) {
  return data_home / "icons" / "hicolor" / "64x64" / "apps" / "nilvo.png";
}

std::expected<std::string, std::string> autostart_entry_text(const fs::path& exe) {
  const std::string path = exe.string();
  if (path.find_first_of("\n\r") != std::string::npos) return std::unexpected(std::string("the program path holds a line break"));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Nilvo\n"
         "Comment=Send and receive files peer to peer\n"
         "Exec=" + exec_value(path, "") + "\n"
         "TryExec=" + escape_value(path) + "\n"
         "Icon=nilvo\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<std::string, std::string> send_with_entry_text(const fs::path& exe) {
  const std::string path = exe.string();
  if (path.find_first_of("\n\r") != std::string::npos) return std::unexpected(std::string("the program path holds a line break"));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Send with Nilvo\n"
         "Comment=Send the chosen files and folders with Nilvo\n"
         "Exec=" + exec_value(path, "%F") + "\n"
         "TryExec=" + escape_value(path) + "\n"
         "Icon=nilvo\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "Categories=Network;FileTransfer;\n"
         "MimeType=application/octet-stream;inode/directory;\n";
}

fs::path autostart_entry_path(const fs::path& config_home) { return config_home / "autostart" / "nilvo.desktop"; }

fs::path send_with_entry_path(const fs::path& data_home) { return data_home / "applications" / "nilvo-send.desktop"; }

std::vector<fs::path> system_send_with_entry_paths() {
  std::vector<fs::path> out;
  for (const auto& dir : xdg_data_dirs()) out.push_back(send_with_entry_path(dir));
  return out;
}

}  // namespace nilvo::platform
