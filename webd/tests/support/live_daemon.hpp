#pragma once
// The daemon's router over a state of its own, served on 127.0.0.1 with a free port, inside
// the test process (its own runtime), with blocking clients for HTTP and the events socket.

#include "net/http_reply.hpp"
#include "runtime/runtime.hpp"
#include "webd/shell/state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::webd::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;  // 0: the exchange failed
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class LiveDaemon {
 public:
  // `fill` may change the state before the router is built (texts, hooks).
  // `workers`: the daemon runtime's threads (the load tests give it more).
  explicit LiveDaemon(std::function<void(WebdState&)> fill = {}, std::size_t workers = 4);
  ~LiveDaemon();

  unsigned short port() const { return port_; }
  const WebdState& state() const { return state_; }
  const std::string& token() const { return *state_.local_token; }
  const std::string& csrf() const { return state_.csrf_token; }
  // The Cookie header's value of the page (what the entry URL's 303 sets).
  std::string cookie() const { return "nilvo_local=" + *state_.page_cookie; }
  runtime::Runtime& rt() { return rt_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One request on a fresh connection. Host is 127.0.0.1:port unless `headers` names one.
  Reply request(net::http::verb method, const std::string& target, const Headers& headers = {},
                const std::string& body = {}) const;
  // With the access-token header (and, for POST and DELETE, the CSRF header and a JSON body).
  Reply get(const std::string& target) const;
  Reply post(const std::string& target, const std::string& json, bool with_csrf = true) const;

 private:
  runtime::Runtime rt_;
  WebdState state_;
  unsigned short port_ = 0;
  std::optional<runtime::Task<void>> server_;
};

// A blocking client of GET /api/events with a receive time limit.
class EventsClient {
 public:
  EventsClient(unsigned short port, const Headers& headers);
  // The handshake's outcome: 101 on success, else the refusal's status (body in `refusal`).
  int status() const { return status_; }
  const std::string& refusal() const { return refusal_; }
  // The next text message, or nullopt when the socket ended (or nothing came within
  // `timeout_ms`; the socket is closed then).
  std::optional<std::string> next(int timeout_ms = 5000);
  void close();

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  int status_ = 0;
  std::string refusal_;
};

}  // namespace nilvo::webd::testing
