#pragma once
// Test support: a real hub on a loopback port, and a small WebSocket client that can bind its
// own 127.x.y.z source address and wait for messages with a time-out.

#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace nilvo::signal_server::testing {

// Sets environment variables for the life of the object (restores them after).
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars);
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TestHub {
 public:
  explicit TestHub(HubConfig config = test_config(), HubServices services = {});
  // On `clock` (a runtime::VirtualClock lets a test pass hours of the hub's timers in moments).
  TestHub(HubConfig config, HubServices services, std::shared_ptr<runtime::Clock> clock);
  ~TestHub();
  static HubConfig test_config();

  std::uint16_t port() const { return port_; }
  HubState& state() { return *router_.state; }
  const HubHandle& handle() { return router_.state; }
  runtime::Runtime& runtime() { return rt_; }

 private:
  runtime::Runtime rt_;
  HubRouter router_;
  std::uint16_t port_ = 0;
};

struct ClientMessage {
  bool binary = false;
  std::string data;
};

class WsClient {
 public:
  // Connects from `source` (e.g. "127.0.0.2") to the hub's /ws; `headers` are added to the
  // upgrade request.
  WsClient(std::uint16_t port, const std::string& source = "127.0.0.1",
           std::map<std::string, std::string> headers = {});
  ~WsClient();

  bool ok() const { return ok_; }
  // The handshake's HTTP status when it was refused (0 when it succeeded).
  int refused_status() const { return refused_status_; }
  std::string refused_body() const { return refused_body_; }

  void send(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping();
  // The next message, or nullopt after `timeout`, or when the connection ended.
  std::optional<ClientMessage> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // True once the hub closed the connection (waits up to `timeout`).
  bool closed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  bool got_pong() const { return pongs_ > 0; }
  void close();
  // Reads the raw byte stream and never answers the hub's closing handshake (as a client that
  // stopped caring would): true once the hub hung up within `timeout`. Use it last.
  bool hung_up_unanswered(std::chrono::milliseconds timeout);

 private:
  void start_read();
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::deque<ClientMessage> inbox_;
  bool reading_ = false;
  bool ended_ = false;
  bool ok_ = false;
  int refused_status_ = 0;
  std::string refused_body_;
  int pongs_ = 0;
};

// {"type":"join","code":code,"role":role,"payload":{"code":code,"role":role,...extra}}
std::string join_text(const std::string& code, const std::string& role, const std::string& extra = "");
// {"type":"peerJoined","code":code}
std::string peer_joined_text(const std::string& code);

// A sender and a receiver joined under `code` (from the given sources); `joined`: each saw its
// peerJoined as its first message.
struct JoinedPair {
  WsClient sender;
  WsClient receiver;
  bool joined = false;
  JoinedPair(std::uint16_t port, const std::string& code, const std::string& src_s = "127.0.0.1",
             const std::string& src_r = "127.0.0.1");
};

}  // namespace nilvo::signal_server::testing
