#pragma once
// Opening the user's web browser on a URL or a local page (Linux stand-in for "cmd /c start").
//
// The program is NILVO_BROWSER_CMD when set and not empty (read at every call; the value
// "none" opens nothing, which tests and headless machines use), else "xdg-open". It is looked
// up on PATH and started directly with the URL as its only argument (no shell, so nothing in
// the URL is interpreted), standard input from /dev/null, only descriptors 0, 1 and 2
// (platform/descriptors.hpp), and not waited for: a background thread reaps it when it ends.
// Its command line is readable by every user of the machine: a URL that carries a secret is
// put in a private file of the caller's, opened with open_browser_file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::platform {

enum class BrowserLaunch { Started, Skipped };

// Only "http://" and "https://" URLs are opened. Errors: "not a web URL", or
// "start <program>: <system error>".
std::expected<BrowserLaunch, std::string> open_browser(std::string_view url);
// The same program for a "mailto:" link (the user's mail program takes it). Errors: "not a mail
// link", or as open_browser's.
std::expected<BrowserLaunch, std::string> open_mail_link(std::string_view link);

// "file://" + the absolute path `file`, every byte but the unreserved characters and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& file);

// Opens the local file `file` (a page of the caller's) as its file_uri. Errors as open_browser's,
// and "not an absolute path".
std::expected<BrowserLaunch, std::string> open_browser_file(const std::filesystem::path& file);

// Starts `argv` (argv[0] looked up on PATH) with standard input from /dev/null and reaps it in
// the background. Error: "start <program>: <system error>".
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace nilvo::platform
