/*
 * Turns the command line into a single request: send files, receive with a code, or nothing.
 * Arguments are walked in order, and the first application link decides the result on its own,
 * while plain paths are sorted by a check the caller can supply. The help and version questions
 * are separate scans over the same arguments and do not affect the request. The Windows splitter
 * stands apart and is not called by the rest.
 */
#include "gui/app/launch.hpp"

#include "core/version.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace nilvo::gui {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_app_link(std::string_view text) {
  // The bare scheme with nothing after it is no link, so the walk over the arguments treats it as
  // a path.
  if (text.size() <= kAppLinkScheme.size()) return false;
  for (std::size_t i = 0; i < kAppLinkScheme.size(); ++i) {
    if (ascii_lower(text[i]) != kAppLinkScheme[i]) return false;
  }
  return true;
}

std::optional<std::string> code_from_link(std::string_view link) {
  if (!is_app_link(link)) return std::nullopt;
  std::string_view rest = link.substr(kAppLinkScheme.size());
  // Cut before splitting, so a "/" inside a query or fragment cannot add pieces.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::vector<std::string_view> pieces;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    // After a trailing slash the rest is empty and the loop ends; doubled slashes give empty
    // pieces, which are skipped above.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::string_view candidate;
  if (pieces.empty()) return std::nullopt;
  if (pieces.size() == 1) {
    candidate = pieces[0];
  } else {
    const std::string_view first = pieces[0];
    if (first != "r" && first != "R" && first != "receive" && first != "Receive") return std::nullopt;
    candidate = pieces[1];
  }
  if (candidate.size() < 26 || candidate.size() > 256) return std::nullopt;
  for (char c : candidate) {
    // One foreign character rejects the whole candidate. Nothing is percent-decoded, so a "%"
    // fails here too.
    if (!code_char(c)) return std::nullopt;
  }
  return std::string(candidate);
}

LaunchRequest launch_request_from_args(const std::vector<std::string>& args,
                                       const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> paths;
  std::vector<std::string> missing;
  for (const auto& arg : args) {
    // A file whose name begins with "-" is skipped as well; written as "./-name" it is taken as a
    // path.
    if (arg.starts_with("-")) continue;
    if (is_app_link(arg)) {
      if (auto code = code_from_link(arg)) return LaunchReceive{std::move(*code)};
      // A link without a usable code still ends the walk, and the paths gathered before it are
      // dropped, as they are for a good link.
      return LaunchNothing{};
    }
    (exists(arg) ? paths : missing).push_back(arg);
  }
  // Missing paths alone still make a send request, so that they can be reported.
  if (paths.empty() && missing.empty()) return LaunchNothing{};
  return LaunchSendFiles{std::move(paths), std::move(missing)};
}

bool asks_for_help(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
}

bool asks_for_version(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-V" || a == "--version"; });
}

std::string launch_version() { return "nilvo_gui " + std::string(core::kProgramVersion) + "\n"; }

std::string_view launch_usage() {
  return "nilvo_gui [<file or folder>...] [nilvo://receive/<code>]\n"
         "\n"
         "The desktop client of nilvo: sends files and folders to another computer under a code, and\n"
         "receives them with the code the sender shows.\n"
         "\n"
         "Arguments:\n"
         "  <file or folder>...      open the Send page with these on the send list (paths that are\n"
         "                           not there are named in a notice)\n"
         "  nilvo://receive/<code>   open the Receive page with this code (a link ends the list)\n"
         "  -h, --help               print this help and exit\n"
         "  -V, --version            print the version and exit\n";
}

LaunchRequest launch_request_from_args(const std::vector<std::string>& args) {
  return launch_request_from_args(args, [](const std::string& path) {
    // The error_code form keeps a failed query from throwing; an unreadable path counts as
    // missing. Symbolic links are followed, so one whose target is gone is missing too.
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
  });
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: quotes toggle, nothing is escaped.
  {
    std::string program;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && blank(c)) {
        break;
      } else {
        program += c;
      }
      ++i;
    }
    // Pushed even when empty, so the result has at least one element and the arguments proper
    // start at index 1.
    out.push_back(std::move(program));
  }
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    // The argument is pushed below whatever it holds, so a lone pair of quotes gives an empty
    // argument.
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        // Backslashes are halved only before a quote. Three and a quote give one backslash and a
        // literal quote; four and a quote give two backslashes, and the quote then toggles.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to toggle below.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote adds one quote and quoting stays on: "a""b" gives a"b.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      // Blanks inside quotes are kept, so an unclosed quote carries the argument to the end of the
      // line.
      if (!quoted && blank(c)) break;
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace nilvo::gui
