#include "webd/shell/options.hpp"

#include "settings/app_settings.hpp"

#include <boost/asio/ip/address.hpp>

namespace nilvo::webd {

DaemonOptions::DaemonOptions() : signal(settings::kDefaultSignalUrl) {}

std::variant<DaemonOptions, HelpRequested> parse_options(std::span<const std::string> words) {
  DaemonOptions o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") return HelpRequested{};
    std::string* value_of = nullptr;
    if (w == "--addr") value_of = &o.addr;
    else if (w == "--signal") value_of = &o.signal;
    else if (w == "--signal-addr") value_of = &o.signal_addr;
    if (value_of != nullptr) {
      if (i + 1 < words.size()) *value_of = words[++i];
      continue;
    }
    if (w == "--embed-signal") o.embed_signal = true;
    else if (w == "--console") o.console = true;
    else if (w == "--open") o.open = true;
    else if (w == "--no-open") o.open = false;
  }
  return o;
}

std::string_view host_without_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    text.remove_prefix(1);
    return text.substr(0, text.find(']'));
  }
  return text.substr(0, text.find(':'));
}

bool is_loopback_host(std::string_view addr) {
  const std::string_view host = host_without_port(addr);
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
  if (port.empty() || port.find_first_not_of('0') != std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + std::to_string(bound_port);
}

}  // namespace nilvo::webd
