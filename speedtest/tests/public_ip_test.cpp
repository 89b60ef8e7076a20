// The public-address lookup against an echo server of our own on 127.0.0.1: whatever the status,
// the trimmed body is the answer when it is 1 to 63 bytes.
#include "speedtest/public_ip.hpp"
#include "speedtest/settings.hpp"

#include "net/http_reply.hpp"
#include "net/http_server.hpp"
#include "net/router.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nilvo::speedtest {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// What the echo server answers next.
struct Answer {
  std::mutex mutex;
  http::status status = http::status::ok;
  std::string body;
  unsigned requests = 0;
};

asio::awaitable<net::Reply> echo(http::status status, std::string body) {
  co_return net::Reply(net::text_reply(status, body));
}

class EchoServer {
 public:
  EchoServer() : rt_(runtime::Runtime::Options{2}) {
    auto router = std::make_shared<net::Router>();
    router->route(http::verb::get, "/", [answer = answer_](net::RequestContext&) {
      std::lock_guard lock(answer->mutex);
      ++answer->requests;
      return echo(answer->status, answer->body);
    });
    asio::ip::tcp::acceptor acceptor(rt_.context(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    rt_.spawn_detached(net::serve_http(std::move(acceptor), router));
    rt_.start();
  }
  ~EchoServer() {
    rt_.stop();
    rt_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<Answer> answer() const { return answer_; }

 private:
  std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
  runtime::Runtime rt_;
  std::uint16_t port_ = 0;
};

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
  EchoServer server;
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
    {
      auto a = server.answer();
      std::lock_guard lock(a->mutex);
      a->status = c.status;
      a->body = c.body;
    }
    auto got = rt.block_on(public_ip_lookup(net::make_curl_http_client(), quick()));
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(server.answer()->requests, std::size(cases)) << "one request a lookup, no retries";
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
