// Where the bearer token may go: the trusted-hosts list rule (NILVO_SIGNAL_TRUSTED_HOSTS) on
// input text, and the trust check of a hub URL from the input against a fixed list. A trusted
// URL is a loopback one or a wss:// one; a wss:// URL whose host is listed is trusted; list
// entries are trimmed, lower-cased and never empty.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_check.hpp"
#include "signal/trust.hpp"

namespace {

using nilvo::fuzz::check;

bool loopback_host(std::string host) {
  std::erase(host, '[');
  std::erase(host, ']');
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// The variable is set once: every new value set would stay allocated in the C library.
const std::vector<std::string>& env_hosts() {
  static const std::vector<std::string> hosts = [] {
    constexpr const char* kList = " Hub.Test,trusted.example ,\xE2\x80\x83x.y.z\xE2\x80\x83,,";
    ::setenv("NILVO_SIGNAL_TRUSTED_HOSTS", kList, 1);
    return nilvo::signal::parse_trusted_hosts(kList);
  }();
  return hosts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& env = env_hosts();
  FuzzedDataProvider in(data, size);
  const std::string hosts = in.ConsumeRandomLengthString(128);
  const std::string url = in.ConsumeRemainingBytesAsString();
  const auto listed = nilvo::signal::parse_trusted_hosts(hosts);
  for (const auto& h : listed) {
    check(!h.empty() && h.find(',') == std::string::npos);
    check(std::none_of(h.begin(), h.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  }
  const bool trusted = nilvo::signal::is_trusted_signal_url(url);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    check(!trusted);
    return 0;
  }
  const std::string host(parsed->encoded_host());
  if (trusted) check(parsed->scheme() == "wss" || loopback_host(host));
  std::string key = host;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool env_listed = std::find(env.begin(), env.end(), key) != env.end();
  if (parsed->has_authority() && parsed->scheme() == "wss" && !host.empty() && env_listed &&
      host.front() != '[')
    check(trusted);
  (void)nilvo::signal::redacted_url(*parsed);
  return 0;
}
