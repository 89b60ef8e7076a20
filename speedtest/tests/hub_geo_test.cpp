// The hub's location lookup: which hubs are trusted with the token, the lookup's URL and the
// label of a reply, and the request itself against a stand-in hub on 127.0.0.1.
#include "speedtest/hub_geo.hpp"

#include "runtime/runtime.hpp"
#include "speedtest/tests/support/http_stub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace nilvo::speedtest {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::HttpStub;

TEST(HubGeo, BaseUrlLabelAndTrust) {
  struct Case {
    const char* signal;
    std::optional<std::string> url;
  } cases[] = {
      {" wss://hub.example:8443/ws// ", "https://hub.example:8443/geo?ip=1.2.3.4"},
      {"ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000/geo?ip=1.2.3.4"},
      {"ws://127.8.9.1:9000/ws", "http://127.8.9.1:9000/geo?ip=1.2.3.4"},
      {"ws://localhost:9000/ws/", "http://localhost:9000/geo?ip=1.2.3.4"},
      {"ws://[::1]:9000/ws", "http://[::1]:9000/geo?ip=1.2.3.4"},
      {"wss://hub.example/base", "https://hub.example/base/geo?ip=1.2.3.4"},
      {"https://hub.example", "https://hub.example/geo?ip=1.2.3.4"},
      {"wss://h/ws?x=1#f", "https://h/ws/geo?ip=1.2.3.4"},  // query and fragment dropped
      {"ws://hub.example/ws", std::nullopt},  // plain http to another host: the token stays home
      {"ws://128.0.0.1/ws", std::nullopt},
      {"ws://[::2]/ws", std::nullopt},
      {"ws://localhost.example/ws", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_geo_url(c.signal, "1.2.3.4"), c.url) << c.signal;
  EXPECT_EQ(hub_geo_url("wss://h/ws", "1.2.3.4&x=1 #"), "https://h/geo?ip=1.2.3.4%26x=1%20%23");

  EXPECT_EQ(geo_label_from_body(R"({"city":"Lyon","country":"France"})"), "Lyon, France");
  EXPECT_EQ(geo_label_from_body(R"({"city":null,"country":"France"})"), "France");
  EXPECT_EQ(geo_label_from_body(R"({"city":3,"country":"France"})"), "France");
  EXPECT_EQ(geo_label_from_body(R"({"city":"Lyon"})"), std::nullopt);
  EXPECT_EQ(geo_label_from_body(R"({"city":"Lyon","country":7})"), std::nullopt);
  EXPECT_EQ(geo_label_from_body(R"(["France"])"), std::nullopt);
  EXPECT_EQ(geo_label_from_body("<html>"), std::nullopt);
}

TEST(HubGeo, AsksTheHubWithTheBearerToken) {
  HttpStub hub({"/geo"});
  hub.set("/geo", {http::status::ok, R"({"city":"Lyon","country":"France"})"});
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  const std::string signal = "ws" + hub.url().substr(4) + "/ws";
  auto with = [](std::optional<std::string> token) -> TokenSource {
    return [token]() -> asio::awaitable<std::optional<std::string>> { co_return token; };
  };
  EXPECT_EQ(rt.block_on(hub_geo_label(signal, "203.0.113.7", with(std::nullopt))), std::nullopt);
  EXPECT_EQ(rt.block_on(hub_geo_label(signal, "203.0.113.7", TokenSource{})), std::nullopt);
  EXPECT_EQ(hub.requests("/geo"), 0u) << "no token, no request";
  EXPECT_EQ(rt.block_on(hub_geo_label(signal, "203.0.113.7", with("tok"))), "Lyon, France");
  EXPECT_EQ(hub.last_request("/geo").authorization, "Bearer tok");
  EXPECT_EQ(hub.last_request("/geo").target, "/geo?ip=203.0.113.7");
  // Whatever the status, the body is read.
  hub.set("/geo", {http::status::service_unavailable, R"({"country":"France"})"});
  EXPECT_EQ(rt.block_on(hub_geo_label(signal, "203.0.113.7", with("tok"))), "France");

  // A hub that does not answer within the lookup's 6 seconds: nothing.
  hub.set("/geo", {http::status::ok, R"({"country":"France"})", std::chrono::seconds(8)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(hub_geo_label(signal, "1.1.1.1", with("tok"))), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

}  // namespace
}  // namespace nilvo::speedtest
