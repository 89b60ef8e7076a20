#pragma once
// One daemon per configuration root, whatever address each start asks for: the running marker
// `nilvod-running.lock` in the configuration root (platform/named_mutex.hpp). The daemon that
// holds it publishes there, once it serves, its address as bound and the path of the page it
// opens the browser on (webd/shell/opener_page.hpp). A second start on the same root finds
// them, says where the first one is with the authorized entry URL (as the first start prints
// it, with the token of the token file), opens the browser there when it would have opened it
// for itself, and ends with status 1: it did not start. It touches nothing of the first one's
// (the token file, the staging folder).

#include "platform/named_mutex.hpp"
#include "webd/shell/options.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::webd {

inline constexpr std::string_view kRunningMarkerName = "nilvod-running.lock";

// What the running daemon publishes.
struct RunningDaemon {
  std::string addr;                   // as bound ("127.0.0.1:7777")
  std::filesystem::path opener_page;  // may be empty
  bool operator==(const RunningDaemon&) const = default;
};

// "<addr>\n<opener page>\n"
std::string marker_text(const RunningDaemon& daemon);
// Nothing until the whole text is there (a holder still starting, or still writing).
std::optional<RunningDaemon> parse_marker_text(std::string_view text);

// The outcome of a start's claim on its configuration root.
struct InstanceClaim {
  platform::RunningMarker marker;       // owned(): this process is the root's daemon
  std::optional<RunningDaemon> running;  // another daemon holds the root (addr empty: it did not
                                         // say where within the wait)
};

// Takes the marker of `root` (made private first). When another daemon holds it, waits up to
// `wait` for it to publish where it is, and takes the marker after all when that daemon ends
// meanwhile. A marker that cannot be taken for another reason (no root, a read-only one) leaves
// both fields empty: the start goes on as before there was a marker. Blocking.
InstanceClaim claim_instance(const std::expected<std::filesystem::path, std::string>& root,
                             std::chrono::milliseconds wait);

// The already-running line for `running` ("nilvod: already running at " + the interface URL,
// with where the published token is when there is one, `token_file`; " — opening the browser"
// when `opening`), and the URL to open (the entry URL with the token, else the interface URL).
struct AlreadyRunningNote {
  std::string line;
  std::string url;
};
AlreadyRunningNote already_running_note(const RunningDaemon& running, const std::optional<std::string>& token,
                                        const std::filesystem::path& token_file, bool opening);

}  // namespace nilvo::webd
