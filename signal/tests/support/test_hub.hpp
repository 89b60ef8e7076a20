#pragma once
// A scripted WebSocket server on 127.0.0.1 for the client's tests (plain or TLS), and a
// self-signed certificate for it.

#include "signal/hub_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};
// A self-signed P-256 certificate for 127.0.0.1 (IP SAN) and "localhost".
TestCert make_test_cert();

// One accepted connection.
class TestSession {
 public:
  explicit TestSession(HubSocket socket,
                       boost::beast::http::request<boost::beast::http::string_body> request);

  const boost::beast::http::request<boost::beast::http::string_body>& request() const {
    return request_;
  }
  // The next data message; ping/pong/close are counted, not returned.
  boost::asio::awaitable<std::expected<WsMessage, boost::system::error_code>> read();
  // (Views: no temporaries with destructors in a co_await operand under GCC 12.)
  boost::asio::awaitable<boost::system::error_code> send_text(std::string_view text);
  boost::asio::awaitable<boost::system::error_code> send_binary(std::string_view bytes);
  boost::asio::awaitable<boost::system::error_code> close();
  void drop();  // closes the TCP connection without a closing handshake

  std::vector<std::chrono::steady_clock::time_point> pings() const;
  bool got_close() const { return got_close_->load(); }

 private:
  std::unique_ptr<HubSocket> socket_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> pings_;
  std::shared_ptr<std::mutex> pings_mutex_;
  std::shared_ptr<std::atomic<bool>> got_close_;
};

class TestHub {
 public:
  // Listens on 127.0.0.1 (an ephemeral port); TLS when `tls` is given.
  TestHub(boost::asio::any_io_executor ex, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/ws") const;

  // Accepts one connection. With `refuse_status`, answers its upgrade with that HTTP status
  // and returns nullptr.
  boost::asio::awaitable<std::shared_ptr<TestSession>> accept(unsigned refuse_status = 0);

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
};

std::shared_ptr<boost::asio::ssl::context> make_server_tls(const TestCert& cert);

}  // namespace nilvo::signal::testing
