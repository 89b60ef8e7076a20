#pragma once
// What the record is given instead of reaching for the machine itself, so that every frame step
// and view runs in a test with a headless ImGui context: the runtime (its executor and clock),
// the HTTP client, the process runner, the platform services and the repaint signal.

#include "gui/app/repaint.hpp"
#include "net/http_client.hpp"
#include "platform/firewall.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

enum class OsTheme : std::uint8_t { Unknown, Dark, Light };

// The firewall's report at start (the start-up thread asks for it once): whether it drops what
// it was not told about, whether this program's exception is there, which firewall manages the
// rules ("nftables", "firewalld", "ufw") and the peer port the exception opens.
struct FirewallProbe {
  bool probed = true;
  bool enabled = false;
  bool rule_present = false;
  std::string firewall{};
  std::uint16_t port = 0;
};

// The desktop's services that differ by platform (the Linux form in platform_linux.cpp, a fake
// in the tests' support).
class PlatformServices {
 public:
  virtual ~PlatformServices() = default;
  // The presence marker of a running client ($XDG_RUNTIME_DIR/nilvo-gui-running), held while
  // the services live; false when this process could not take it (no runtime folder, or another
  // client holds it and shows the presence): start-up goes on either way.
  virtual bool hold_running_marker() = 0;
  // The launcher entry that names the program as the handler of nilvo:// links (and its icon).
  virtual std::expected<void, std::string> register_app_identity() = 0;
  // The desktop's colour scheme as its settings portal reports it; blocking (call it on the
  // blocking pool).
  virtual OsTheme read_os_theme() = 0;
  // The firewall (on or not) and this program's rule (there or not); blocking (the start-up
  // thread calls it once).
  virtual FirewallProbe probe_firewall() = 0;
  // Adds this program's rule behind the system's elevation prompt, then checks that it is
  // there; blocking (a plain thread of its own calls it).
  virtual std::expected<void, std::string> add_firewall_rule() = 0;
  // Removes it the same way, then checks that it is gone; blocking.
  virtual std::expected<void, std::string> remove_firewall_rule() = 0;
  // A system notification (org.freedesktop.Notifications); blocking (call it on the pool).
  virtual std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) = 0;
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  // The desktop's file dialog (`folders` false: one or more files) or folder dialog (one folder);
  // blocking (call it on the pool). The chosen paths, none when cancelled; the error when no
  // dialog could be shown.
  virtual std::expected<std::vector<std::string>, std::string> pick_paths(bool folders);
};

// One program run to its end (argv[0] on PATH); blocking.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual std::expected<platform::ProcessOutput, std::string> run(const std::vector<std::string>& argv) = 0;
};

std::shared_ptr<PlatformServices> linux_platform_services();
// The Linux form of the application identity: the launcher entry for `exe` and the icon below
// `data_home`, each written only when its bytes changed.
std::expected<void, std::string> write_app_identity(const std::filesystem::path& data_home,
                                                    const std::filesystem::path& exe);
std::shared_ptr<ProcessRunner> system_process_runner();
// Replaces `path` with `bytes` (core's atomic writer, 0644: readable by the desktop), creating
// its folder, unless it holds them already (a launcher that watches the folder sees no change).
std::expected<void, std::string> write_if_changed(const std::filesystem::path& path, std::string_view bytes);

class TagTasks;  // gui/app/tag_ui.hpp

struct AppServices {
  // Owned by the record: dropping the record stops its tasks.
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<ProcessRunner> processes;
  std::shared_ptr<PlatformServices> platform;
  std::shared_ptr<RepaintSignal> repaint;
  // The tag service's tasks; none: the live ones on `runtime` (when there is one).
  std::shared_ptr<TagTasks> tag_tasks;
  // The clock the record reads (a test's VirtualClock); none: the runtime's, else the real one.
  runtime::Clock* clock_override = nullptr;

  runtime::Clock& clock() const {
    if (clock_override != nullptr) return *clock_override;
    return runtime ? runtime->clock() : runtime::real_clock();
  }
};

}  // namespace nilvo::gui
