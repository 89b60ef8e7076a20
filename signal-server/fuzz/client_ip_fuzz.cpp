// The client address behind the hub's trusted proxies, from a request's forwarding headers, and
// the proxy ranges of the hub's settings. Lines of the input: a range, then x-forwarded-for and
// x-real-ip values, then a second x-forwarded-for field line and a second x-real-ip line.
// Without trust in forwarding headers the answer is the peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "signal-server/client_ip.hpp"
#include "signal-server/hub_config.hpp"

using namespace nilvo;
namespace ip = boost::asio::ip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 5) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::vector<signal_server::AddressRange> proxies;
  if (auto r = signal_server::parse_address_range(lines[0])) {
    if (r->prefix > (r->v6 ? 128u : 32u)) std::abort();
    proxies.push_back(*r);
  }
  proxies.push_back(*signal_server::parse_address_range("127.0.0.0/8"));
  proxies.push_back(*signal_server::parse_address_range("::1"));
  net::HttpRequest req;
  if (lines.size() > 1) req.set("x-forwarded-for", lines[1]);
  if (lines.size() > 2) req.set("x-real-ip", lines[2]);
  if (lines.size() > 3) req.insert("x-forwarded-for", lines[3]);
  if (lines.size() > 4) req.insert("x-real-ip", lines[4]);
  const auto peer = ip::make_address("127.0.0.1");
  for (bool trust : {false, true}) {
    const auto got = signal_server::client_ip(peer, req, trust, proxies);
    if (!trust && got != peer) std::abort();
  }
  return 0;
}
