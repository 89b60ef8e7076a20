// The public-address lookup against an echo server of our own on 127.0.0.1: whatever the status,
// the trimmed body is the answer when it is 1 to 63 bytes.
#include "speedtest/public_ip.hpp"
#include "speedtest/settings.hpp"

#include "runtime/runtime.hpp"
#include "speedtest/tests/support/http_stub.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace nilvo::speedtest {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::HttpStub;

struct UrlSetting {
  explicit UrlSetting(const std::string& url) { ::setenv("NILVO_PUBLIC_IP_URL", url.c_str(), 1); }
  ~UrlSetting() { ::unsetenv("NILVO_PUBLIC_IP_URL"); }
};

net::HttpClientOptions quick() {
  net::HttpClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.connect_timeout = std::chrono::seconds(5);
  return o;
}

TEST(PublicIpLookup, AnswersFromTheEchoServer) {
  HttpStub server({"/"});
  UrlSetting setting(server.url());
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  const std::string ipv6 = "2001:0db8:85a3:0000:0000:8a2e:0370:7334";  // 39 characters
  ASSERT_EQ(ipv6.size(), 39u);
  struct Case {
    const char* name;
    http::status status;
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"trailing line break", http::status::ok, "198.51.100.23\n", "198.51.100.23"},
      {"longest IPv6", http::status::ok, ipv6 + "\r\n", ipv6},
      {"white space only", http::status::ok, " \t\r\n ", std::nullopt},
      {"empty body", http::status::ok, "", std::nullopt},
      {"63 bytes", http::status::ok, std::string(63, 'a'), std::string(63, 'a')},
      {"64 bytes", http::status::ok, std::string(64, 'a'), std::nullopt},
      {"64 bytes after trimming", http::status::ok, "  " + std::string(64, 'b') + "\n", std::nullopt},
      {"an HTML page", http::status::ok, "<html><body>" + std::string(200, 'x') + "</body></html>", std::nullopt},
      {"error status, short body", http::status::service_unavailable, "busy", "busy"},
      {"Unicode white space trimmed", http::status::ok, "\xC2\xA0" "203.0.113.9\xE3\x80\x80", "203.0.113.9"},
      {"invalid UTF-8 replaced", http::status::ok, "1.2.3.4\xFF", "1.2.3.4\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    server.set("/", {c.status, c.body});
    auto got = rt.block_on(public_ip_lookup(net::make_curl_http_client(), quick()));
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(server.requests("/"), std::size(cases)) << "one request a lookup, no retries";
}

// The address lookup keeps only an answer that reads as an IP address.
TEST(PublicIpLookup, TheAddressLookupKeepsOnlyAnAddress) {
  HttpStub server({"/"});
  UrlSetting setting(server.url());
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"198.51.100.23\n", "198.51.100.23"}, {"2001:db8::7\r\n", "2001:db8::7"}, {"busy", std::nullopt},
      {"198.51.100", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    server.set("/", {http::status::ok, body});
    EXPECT_EQ(rt.block_on(public_address_lookup(net::make_curl_http_client(), std::chrono::seconds(5))), want) << body;
  }
  EXPECT_EQ(rt.block_on(public_address_lookup(nullptr, std::chrono::seconds(5))), std::nullopt);
}

TEST(PublicIpLookup, NoAnswerIsNoAddress) {
  // A port nothing listens on: the connection is refused.
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  UrlSetting setting("http://127.0.0.1:" + std::to_string(port));
  runtime::Runtime rt{runtime::Runtime::Options{1}};
  EXPECT_EQ(rt.block_on(public_ip_lookup(net::make_curl_http_client(), quick())), std::nullopt);
}

TEST(PublicIpLookup, UrlSetting) {
  ::unsetenv("NILVO_PUBLIC_IP_URL");
  EXPECT_EQ(public_ip_url_setting(), kDefaultPublicIpUrl);
  {
    UrlSetting blank("  ");
    EXPECT_EQ(public_ip_url_setting(), kDefaultPublicIpUrl);
  }
  UrlSetting set(" https://echo.example.test ");
  EXPECT_EQ(public_ip_url_setting(), "https://echo.example.test");
}

}  // namespace
}  // namespace nilvo::speedtest
