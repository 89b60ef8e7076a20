/*
 * Turns command-line words into DaemonOptions, composes the help and skipped-word texts, and
 * answers questions about address text. parse_options stores values unchecked; should_open_browser
 * later combines the open choice with is_loopback_host, which relies on host_without_port to cut
 * the port off. address_as_bound works on the same kind of text once the real port is known. The
 * functions share no state.
 */
#include "webd/shell/options.hpp"

#include "settings/app_settings.hpp"

#include <boost/asio/ip/address.hpp>

namespace nilvo::webd {

DaemonOptions::DaemonOptions() : signal(settings::kDefaultSignalUrl) {}

std::string help_text() {
  // The result starts with the usage line and has no final line break. Defaults come from the
  // constants, so the text follows a change to them.
  std::string out(kUsageLine);
  out += "\n\n"
         "The local web daemon of nilvo: serves the web page on this computer and runs the transfers,\n"
         "storage and tag work the page asks for. It prints the page's address on standard error, its\n"
         "access token left out (the token is in the file webd-token of the profile folder), and opens the\n"
         "browser on the page with the token.\n"
         "\n"
         "Options:\n"
         "  --addr <host:port>         where the page is served (default ";
  out += kDefaultAddr;
  out += "); port 0 takes a free port.\n"
         "                             A name or address other than this computer's own needs\n"
         "                             NILVO_WEBD_ALLOWED_HOSTS.\n"
         "  --signal <url>             the hub (signalling server) transfers meet on\n"
         "                             (default ";
  out += settings::kDefaultSignalUrl;
  out += ")\n"
         "  --embed-signal             run a hub inside this daemon and meet on it\n"
         "  --signal-addr <host:port>  where the embedded hub listens (default ";
  out += kDefaultSignalAddr;
  out += "; only with\n"
         "                             --embed-signal)\n"
         "  --open                     open the browser on the page\n"
         "  --no-open                  do not open the browser (without either: opened only when --addr\n"
         "                             is this computer's own address)\n"
         "  --console                  keep the console window (accepted; there is none to keep here)\n"
         "  -h, --help                 print this help and exit\n"
         "\n"
         "One daemon runs per profile: a second start says where the running one is and ends.\n"
         "Words it does not know are skipped, and named on standard error.\n"
         "\n"
         "Environment:\n"
         "  NILVO_WEBD_TOKEN           a fixed access token for the page (else a new one each start)\n"
         "  NILVO_WEBD_ALLOWED_HOSTS   host names the page may be reached by (comma-separated)\n"
         "  NILVO_CONFIG_ROOT          the folder of the profile (settings, keys, the running daemon's files)";
  return out;
}

std::string skipped_words_line(const std::vector<std::string>& skipped) {
  std::string out = "nilvod: skipped unknown word(s):";
  for (const auto& w : skipped) {
    out += ' ';
    // Quotes keep an empty word visible and show where a word with blanks ends: the words a and "b
    // c" are listed as a "b c".
    if (w.empty() || w.find_first_of(" \t") != std::string::npos) out += '"' + w + '"';
    else out += w;
  }
  return out;
}

std::variant<DaemonOptions, HelpRequested> parse_options(std::span<const std::string> words,
                                                          std::vector<std::string>* skipped) {
  DaemonOptions o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Help ends parsing at once and discards the options read so far. It counts only where an
    // option is expected: in "--addr -h" the -h is taken as the address.
    if (w == "-h" || w == "--help") return HelpRequested{};
    std::string* value_of = nullptr;
    if (w == "--addr") value_of = &o.addr;
    else if (w == "--signal") value_of = &o.signal;
    else if (w == "--signal-addr") value_of = &o.signal_addr;
    if (value_of != nullptr) {
      // The extra increment consumes the value so the loop does not read it as an option. When the
      // option is the last word, the field keeps its default or earlier value.
      if (i + 1 < words.size()) *value_of = words[++i];
      continue;
    }
    if (w == "--embed-signal") o.embed_signal = true;
    else if (w == "--console") o.console = true;
    else if (w == "--open") o.open = true;
    else if (w == "--no-open") o.open = false;
    else if (skipped != nullptr) skipped->push_back(w);
  }
  return o;
}

// The result is a view into `text` and must not outlive it. Without a closing bracket, everything
// after the opening one is returned.
std::string_view host_without_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    text.remove_prefix(1);
    return text.substr(0, text.find(']'));
  }
  return text.substr(0, text.find(':'));
}

bool is_loopback_host(std::string_view addr) {
  const std::string_view host = host_without_port(addr);
  // localhost has to be matched as text, because make_address parses only numeric addresses and
  // looks up no names. Any other name ends in the error branch below and counts as not loopback.
  if (host == "::1" || host == "localhost" || host == "127.0.0.1") return true;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool should_open_browser(const DaemonOptions& options) {
  return options.open.value_or(is_loopback_host(options.addr));
}

}  // namespace nilvo::webd

namespace nilvo::webd {

std::string address_as_bound(std::string_view text, unsigned short bound_port) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  // Any run of zeros, also after one plus sign, counts as port 0. For "[::1]" the last colon lies
  // inside the brackets and leaves "1]", which is not all zeros, so the text stays as it is.
  if (port.empty() || port.find_first_not_of('0') != std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + std::to_string(bound_port);
}

}  // namespace nilvo::webd
