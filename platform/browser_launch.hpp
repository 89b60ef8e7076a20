#pragma once
// Opening the user's web browser on a URL (Linux stand-in for "cmd /c start").
//
// The program is NILVO_BROWSER_CMD when set and not empty (read at every call; the value
// "none" opens nothing, which tests and headless machines use), else "xdg-open". It is looked
// up on PATH and started directly with the URL as its only argument (no shell, so nothing in
// the URL is interpreted), standard input from /dev/null, and not waited for: a background
// thread reaps it when it ends.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::platform {

enum class BrowserLaunch { Started, Skipped };

// Only "http://" and "https://" URLs are opened. Errors: "not a web URL", or
// "start <program>: <system error>".
std::expected<BrowserLaunch, std::string> open_browser(std::string_view url);

// Starts `argv` (argv[0] looked up on PATH) with standard input from /dev/null and reaps it in
// the background. Error: "start <program>: <system error>".
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace nilvo::platform
