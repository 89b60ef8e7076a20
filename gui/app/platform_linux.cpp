// The Linux form of the desktop's platform services.
#include "agent/base/listen_port.hpp"
#include "agent/lan/lan_socket.hpp"
#include "core/atomic_file.hpp"
#include "gui/app/icon.hpp"
#include "gui/app/services.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/desktop_theme.hpp"
#include "platform/file_picker.hpp"
#include "platform/firewall.hpp"
#include "platform/known_folders.hpp"
#include "platform/named_mutex.hpp"
#include "platform/notifications.hpp"
#include "platform/settings.hpp"

#include <stb_image_write.h>

#include <optional>
#include <vector>

namespace nilvo::gui {

namespace {

// Write callback for stb_image_write: `context` is the vector that icon_png passes in. It appends,
// so the PNG comes out whole even if the library hands it over in several pieces.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

std::vector<unsigned char> icon_png() {
  const IconImage icon = app_icon_image();
  std::vector<unsigned char> png;
  // Four channels (RGBA) with tightly packed rows: the stride is width * 4 bytes, so a 64 pixel
  // wide icon has 256 bytes per row.
  stbi_write_png_to_func(append_bytes, &png, static_cast<int>(icon.width), static_cast<int>(icon.height), 4,
                         icon.rgba.data(), static_cast<int>(icon.width * 4));
  return png;
}

}  // namespace

// Leaves a file that already holds exactly `bytes` untouched, so repeated starts do not rewrite
// it. A file that is absent or cannot be read counts as changed and goes on to the write, whose
// error is then the one reported.
std::expected<void, std::string> write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
  // The limit is one byte above the wanted size: for 100 new bytes it is 101, so a longer file
  // cannot pass as equal by its first 100 bytes alone.
  if (auto held = core::read_file_text(path, bytes.size() + 1); held && *held == bytes) return {};
  std::error_code ec;
  // A directory that already exists sets no error here, so `ec` stands for a real failure only.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create " + path.parent_path().string() + ": " + ec.message());
  auto written = core::write_file_atomic(path, bytes, core::AtomicWriteOptions{.mode = 0644, .sync = false});
  if (!written) return std::unexpected(written.error().text);
  return {};
}

// Writes the icon first and the desktop entry second; a failed icon returns before the entry is
// touched. Both go through write_if_changed, so a call with nothing new writes nothing.
std::expected<void, std::string> write_app_identity(const std::filesystem::path& data_home,
                                                    const std::filesystem::path& exe) {
  const std::vector<unsigned char> png = icon_png();
  // The view only borrows the bytes of `png`, which must therefore stay alive and unchanged until
  // the call returns.
  auto icon = write_if_changed(platform::desktop_icon_path(data_home),
                               std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  if (!icon) return icon;
  auto text = platform::desktop_entry_text(exe, "nilvo");
  if (!text) return std::unexpected(text.error());
  return write_if_changed(platform::desktop_entry_path(data_home), *text);
}

namespace {

// The desktop client's exception: its peer port (UDP and TCP) and the LAN discovery port (UDP).
platform::ExceptionPorts exception_ports() { return {agent::kDesktopPeerPort, agent::kLanPort}; }

// The running marker is the only state kept between calls; the other methods ask the platform
// layer anew each time, so a changed theme or firewall shows at the next call.
class LinuxPlatform final : public PlatformServices {
 public:
  bool hold_running_marker() override {
    // A repeated call while the marker is held answers true without taking it a second time, which
    // could otherwise look like another client's hold.
    if (marker_ && marker_->owned()) return true;
    const auto dir = platform::xdg_runtime_dir();
    if (!dir) return false;
    auto marker = platform::RunningMarker::take(*dir / "nilvo-gui-running");
    if (!marker.owned()) return false;  // another client holds it: that one shows the presence
    // Moved into the member so that the hold outlasts this call.
    marker_ = std::move(marker);
    return true;
  }

  std::expected<void, std::string> register_app_identity() override {
    const auto exe = executable_path();
    if (!exe) return std::unexpected(std::string("the program's path is unknown"));
    auto data_home = platform::known_folder(platform::KnownFolder::LocalAppData);
    if (!data_home) return std::unexpected(data_home.error());
    return write_app_identity(*data_home, *exe);
  }

  OsTheme read_os_theme() override {
    // Unknown leaves the switch and is reported as OsTheme::Unknown, so the caller decides what to
    // show then.
    switch (platform::desktop_color_scheme()) {
      case platform::ColorScheme::Dark: return OsTheme::Dark;
      case platform::ColorScheme::Light: return OsTheme::Light;
      case platform::ColorScheme::Unknown: break;
    }
    return OsTheme::Unknown;
  }

  // The exception for this program's peer port and LAN discovery, through the firewall the
  // machine runs (platform/firewall.hpp, shared with the daemon).
  FirewallProbe probe_firewall() override {
    // Probe, add and remove all build their backend from the same exception_ports(), so the rule
    // looked for is the one that the other two change. Ports changed in one place only would break
    // that match.
    const platform::FirewallReading reading = platform::read_firewall(*platform::firewall_backend(exception_ports()));
    return FirewallProbe{true, reading.enabled, reading.rule_present,
                         std::string(platform::firewall_kind_name(reading.kind)), agent::kDesktopPeerPort};
  }
  std::expected<void, std::string> remove_firewall_rule() override {
    return platform::firewall_backend(exception_ports())->firewall_rule_remove();
  }
  std::expected<void, std::string> add_firewall_rule() override {
    return platform::firewall_backend(exception_ports())->firewall_rule_add();
  }

  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    return platform::show_desktop_notification(title, body);
  }

  std::optional<std::filesystem::path> executable_path() override { return platform::executable_path(); }
  std::expected<std::vector<std::string>, std::string> pick_paths(bool folders) override {
    return platform::run_file_dialog(folders);
  }

 private:
  std::optional<platform::RunningMarker> marker_;  // held for as long as the services live
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  std::expected<platform::ProcessOutput, std::string> run(const std::vector<std::string>& argv) override {
    return platform::run_capture(argv);
  }
};

}  // namespace

// A platform without a dialog of its own.
std::expected<std::vector<std::string>, std::string> PlatformServices::pick_paths(bool) {
  // Answers with an error and not with an empty list, because take_pick treats an empty list as a
  // cancelled dialog and would show the user nothing.
  return std::unexpected(std::string(platform::kNoFileDialogText));
}

// Each call makes a new object with no marker of its own, so code that relies on
// hold_running_marker must keep and share one object.
std::shared_ptr<PlatformServices> linux_platform_services() { return std::make_shared<LinuxPlatform>(); }
std::shared_ptr<ProcessRunner> system_process_runner() { return std::make_shared<SystemProcessRunner>(); }

}  // namespace nilvo::gui
