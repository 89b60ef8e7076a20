#pragma once
// The command line of nilvo_gui: paths of files and folders to send, or an application link
// "nilvo://" with a code to receive. On Linux the arguments come as the system gives them
// (argv); the Windows rule that splits one command-line text into arguments is kept as a
// tested function for the day the program builds there.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nilvo::gui {

struct LaunchNothing {
  bool operator==(const LaunchNothing&) const = default;
};
struct LaunchSendFiles {
  std::vector<std::string> paths;  // command-line order
  std::vector<std::string> missing{};  // paths that are not there (each gets a notice)
  bool operator==(const LaunchSendFiles&) const = default;
};
struct LaunchReceive {
  std::string code;
  bool operator==(const LaunchReceive&) const = default;
};
using LaunchRequest = std::variant<LaunchNothing, LaunchSendFiles, LaunchReceive>;

inline constexpr std::string_view kAppLinkScheme = "nilvo://";

// More than 8 bytes, the first 8 equal to "nilvo://" ignoring ASCII case.
bool is_app_link(std::string_view text);

// The receive code an application link carries: the text after the scheme up to "?" or "#",
// split at "/" without empty pieces; one piece is the candidate; with two or more the first must
// be "r", "R", "receive" or "Receive" and the second is the candidate. The candidate is a code
// when it has 26 to 256 bytes of ASCII letters, digits, "-" and "_".
std::optional<std::string> code_from_link(std::string_view link);

// What the arguments after the program name ask for: options ("-...") are skipped, a link ends
// the walk (Receive with its code, or Nothing), other arguments are kept when `exists` says the
// path is there, else noted as missing; a path, kept or missing, makes SendFiles.
LaunchRequest launch_request_from_args(const std::vector<std::string>& args,
                                       const std::function<bool(const std::string&)>& exists);
// The same with the file system's answer (metadata can be read).
LaunchRequest launch_request_from_args(const std::vector<std::string>& args);

// "-h" or "--help" among the arguments: the program prints its usage (launch_usage) and ends
// instead of opening the window.
bool asks_for_help(const std::vector<std::string>& args);
std::string_view launch_usage();
// "-V" or "--version" among the arguments (and no help asked): the program prints its version
// line (launch_version, "nilvo_gui 0.27.2") and ends instead of opening the window.
bool asks_for_version(const std::vector<std::string>& args);
std::string launch_version();

// The Microsoft C runtime's split of a command-line text: blanks separate arguments outside
// quotes; a quote toggles quoting; "" inside quotes is a literal quote; 2n backslashes before a
// quote give n and a toggle, 2n+1 give n and a literal quote; other backslashes are literal; the
// first argument (the program) ends at the first blank outside quotes and takes quotes alone.
std::vector<std::string> split_windows_command_line(std::string_view line);

}  // namespace nilvo::gui
