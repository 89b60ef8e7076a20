#pragma once
// The command line of nilvod and the address rules that go with it.
//
//   nilvod [--addr 127.0.0.1:7777] [--signal <wss-url>] [--embed-signal [--signal-addr ...]]
//          [--open|--no-open] [--console]
//
// Words are matched exactly; a value option takes the next word whatever it looks like, and is
// dropped when no word follows; unknown words are skipped (the daemon names them on standard
// error); the last occurrence wins. No value is checked here: a bad address shows up when it
// is bound.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:7777";
inline constexpr std::string_view kDefaultSignalAddr = "127.0.0.1:8080";
inline constexpr std::string_view kUsageLine =
    "nilvod [--addr 127.0.0.1:7777] [--signal <wss-url>] [--embed-signal [--signal-addr "
    "127.0.0.1:8080]] [--open|--no-open] [--console]";

struct DaemonOptions {
  std::string addr{kDefaultAddr};
  std::string signal;  // the service's signalling endpoint by default
  bool embed_signal = false;
  std::string signal_addr{kDefaultSignalAddr};
  std::optional<bool> open;  // unset: open only for a loopback `addr`
  bool console = false;      // no console window to keep on this platform; accepted

  DaemonOptions();
  bool operator==(const DaemonOptions&) const = default;
};

struct HelpRequested {
  bool operator==(const HelpRequested&) const = default;
};

// What --help prints after the usage line: every option and the environment the daemon reads.
std::string help_text();

// The words after the program name; the words it skipped go to `skipped` when given.
std::variant<DaemonOptions, HelpRequested> parse_options(std::span<const std::string> words,
                                                          std::vector<std::string>* skipped = nullptr);

// "nilvod: skipped unknown word(s): <w1> <w2>" (each word quoted when it holds a blank).
std::string skipped_words_line(const std::vector<std::string>& skipped);

// The host part of an address text: "[::1]:7777" -> "::1", "localhost:7777" -> "localhost",
// "::1" (unbracketed) -> "".
std::string_view host_without_port(std::string_view text);

// "localhost", "::1", an IPv4 address 127.x.x.x, or the IPv6 address ::1.
bool is_loopback_host(std::string_view addr);

// Whether the browser is opened: `open` when given, else only for a loopback `addr`.
bool should_open_browser(const DaemonOptions& options);

}  // namespace nilvo::webd

namespace nilvo::webd {

// `text` with its port replaced by `bound_port` when the text asks for port 0 (any free port),
// so that printed and opened URLs name the port actually bound; otherwise `text` verbatim.
std::string address_as_bound(std::string_view text, unsigned short bound_port);

}  // namespace nilvo::webd
