#include "webd/shell/instance.hpp"

#include "core/atomic_file.hpp"
#include "runtime/clock.hpp"
#include "webd/shell/listener.hpp"

#include <thread>

namespace nilvo::webd {

namespace fs = std::filesystem;

std::string marker_text(const RunningDaemon& daemon) {
  return daemon.addr + "\n" + daemon.opener_page.string() + "\n";
}

std::optional<RunningDaemon> parse_marker_text(std::string_view text) {
  const auto first = text.find('\n');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const auto second = text.find('\n', first + 1);
  if (second == std::string_view::npos || second + 1 != text.size()) return std::nullopt;
  return RunningDaemon{std::string(text.substr(0, first)), fs::path(text.substr(first + 1, second - first - 1))};
}

InstanceClaim claim_instance(const std::expected<fs::path, std::string>& root, std::chrono::milliseconds wait) {
  InstanceClaim claim;
  if (!root || !core::ensure_private_dir(*root)) return claim;
  const fs::path lock = *root / kRunningMarkerName;
  const auto until = runtime::now() + wait;
  for (;;) {
    claim.marker = platform::RunningMarker::take(lock);
    if (!claim.marker.held_elsewhere()) return claim;  // ours, or no marker to be had
    if (auto text = platform::running_marker_text(lock)) {
      if (auto running = parse_marker_text(*text)) {
        claim.running = std::move(*running);
        return claim;
      }
    }
    if (runtime::now() >= until) {
      claim.running = RunningDaemon{};
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

AlreadyRunningNote already_running_note(const RunningDaemon& running, const std::optional<std::string>& token,
                                        const std::filesystem::path& token_file, bool opening) {
  AlreadyRunningNote note;
  note.url = token ? entry_url(running.addr, *token) : interface_url(running.addr);
  // The line names the address and where its token is, never the token (a log holds no secret).
  note.line = "nilvod: already running at " + interface_url(running.addr);
  if (token) note.line += " (the token of its entry point is in " + token_file.string() + ")";
  if (opening) note.line += " \xE2\x80\x94 opening the browser";
  return note;
}

}  // namespace nilvo::webd
