/*
 * Runs a hub inside the test process and talks to it through a client that a single test thread
 * can drive. The hub works on its runtime's threads, whereas a WsClient writes synchronously and
 * reads through an io_context that turns only inside next(), closed(), hung_up_unanswered() and
 * the destructor. After a ping(), a test therefore has to wait in next() or closed() before
 * got_pong() can turn true. start_read() keeps one read going and fills inbox_, and next() empties
 * it from the front.
 */
#include "hub_fixture.hpp"

#include "net/http_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace nilvo::signal_server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
  for (auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // Copied at once, since the setenv that follows may invalidate the pointer from getenv.
    // Nullopt records "was not set", which the destructor restores with unsetenv instead of an
    // empty value.
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

HubConfig TestHub::test_config() {
  HubConfig c;
  c.relay_addr.reset();
  return c;
}

TestHub::TestHub(HubConfig config, HubServices services) : TestHub(std::move(config), std::move(services), nullptr) {}

TestHub::TestHub(HubConfig config, HubServices services, std::shared_ptr<runtime::Clock> clock)
    : rt_(runtime::Runtime::Options{4}, std::move(clock)) {
  auto options = hub_server_options();
  // Raises a configured 0 to one second, and has to come before config is moved into hub_router.
  options.body_idle_timeout = std::chrono::seconds(std::max<std::uint64_t>(1, config.http_body_idle_secs));
  auto built = hub_router(std::move(config), std::move(services), rt_.context().get_executor());
  if (!built) throw std::runtime_error(built.error());
  router_ = std::move(*built);
  tcp::acceptor acceptor(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  rt_.spawn_detached(net::serve_http(std::move(acceptor), router_.router, options));
  rt_.start();
}

TestHub::~TestHub() {
  // The workers have to be finished before router_ is destroyed, which happens ahead of rt_
  // because members go in reverse order.
  rt_.stop();
  rt_.join();
}

WsClient::WsClient(std::uint16_t port, const std::string& source, std::map<std::string, std::string> headers)
    : ws_(io_) {
  boost::system::error_code ec;
  auto& sock = ws_.next_layer();
  sock.open(tcp::v4(), ec);
  sock.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (!ec) sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // ok_ stays false and refused_status_ stays 0 here, which tells a failed connection from a
  // refused handshake.
  if (ec) return;
  // As the program's own clients do (signal/dial.cpp): a message is not held back for the
  // acknowledgement of the one before it.
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  ws_.read_message_max(8 * 1024 * 1024);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs_;
  });
  websocket::response_type res;
  ws_.handshake(res, "127.0.0.1", "/ws", ec);
  if (ec) {
    refused_status_ = static_cast<int>(res.result_int());
    refused_body_ = res.body();
    return;
  }
  ok_ = true;
}

WsClient::~WsClient() {
  boost::system::error_code ec;
  // Closing cancels a pending read; the short run lets its handler finish while the members it
  // writes to still exist.
  ws_.next_layer().close(ec);
  io_.run_for(std::chrono::milliseconds(10));
}

void WsClient::send(const std::string& text) {
  ws_.text(true);
  boost::system::error_code ec;
  ws_.write(asio::buffer(text), ec);
}

void WsClient::send_binary(const std::string& bytes) {
  ws_.binary(true);
  boost::system::error_code ec;
  ws_.write(asio::buffer(bytes), ec);
}

void WsClient::ping() {
  boost::system::error_code ec;
  ws_.ping({}, ec);
}

void WsClient::start_read() {
  if (reading_ || ended_) return;
  reading_ = true;
  ws_.async_read(buf_, [this](boost::system::error_code ec, std::size_t) {
    reading_ = false;
    if (ec) {
      ended_ = true;
      return;
    }
    // got_text() describes the message just read, so it is taken before start_read() begins
    // another. buf_ must be emptied too, or the next message would be appended to this one.
    inbox_.push_back(ClientMessage{!ws_.got_text(), beast::buffers_to_string(buf_.data())});
    buf_.consume(buf_.size());
    start_read();
  });
}

std::optional<ClientMessage> WsClient::next(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (inbox_.empty() && !ended_ && std::chrono::steady_clock::now() < end) {
    start_read();
    // An io_context that ran out of work stays stopped, and its run calls return at once until it
    // is restarted.
    io_.restart();
    // One handler at a time: a message that came is given at once. Running out a slice of 5 ms
    // (its read, once done, starts the next one) held a pair that keeps a window of messages in
    // flight to one window per slice, whatever the hub's pace.
    io_.run_one_for(std::chrono::milliseconds(5));
  }
  if (inbox_.empty()) return std::nullopt;
  auto m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

std::optional<std::string> WsClient::next_text(std::chrono::milliseconds timeout) {
  auto m = next(timeout);
  if (!m) return std::nullopt;
  return m->data;
}

// Messages that arrive meanwhile stay in inbox_ for next(). A read error of any kind counts as
// closed, including one caused by this client's own close().
bool WsClient::closed(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!ended_ && std::chrono::steady_clock::now() < end) {
    start_read();
    io_.restart();
    io_.run_for(std::chrono::milliseconds(5));
  }
  return ended_;
}

void WsClient::close() {
  boost::system::error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws_.next_layer().close(ec);
}

bool WsClient::hung_up_unanswered(std::chrono::milliseconds timeout) {
  std::array<char, 4096> bytes{};
  bool reading = true;  // a read is outstanding
  bool gone = false;    // it ended with the hub's hang-up
  bool stopping = false;
  std::function<void()> read_raw = [&] {
    // Goes round the WebSocket layer, so a close frame is read as plain bytes and gets no reply.
    ws_.next_layer().async_read_some(asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
      if (!ec) return read_raw();
      reading = false;
      gone = !stopping;
    });
  };
  read_raw();
  io_.restart();
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (reading && std::chrono::steady_clock::now() < end) io_.run_for(std::chrono::milliseconds(5));
  // Set before cancel() so that the aborted read is not taken for a hang-up. The loop after it
  // must see that handler finish, because it refers to locals of this call.
  stopping = true;
  boost::system::error_code ec;
  ws_.next_layer().cancel(ec);
  while (reading) io_.run_for(std::chrono::milliseconds(5));
  ended_ = true;
  return gone;
}

std::string join_text(const std::string& code, const std::string& role, const std::string& extra) {
  // code and role are pasted in unescaped; extra has to start with a comma, as in ,"x":1 to
  // continue the payload object.
  return R"({"type":"join","code":")" + code + R"(","role":")" + role + R"(","payload":{"code":")" + code +
         R"(","role":")" + role + "\"" + extra + "}}";
}

std::string peer_joined_text(const std::string& code) { return R"({"type":"peerJoined","code":")" + code + "\"}"; }

JoinedPair::JoinedPair(std::uint16_t port, const std::string& code, const std::string& src_s, const std::string& src_r)
    : sender(port, src_s), receiver(port, src_r) {
  sender.send(join_text(code, "sender"));
  receiver.send(join_text(code, "receiver"));
  const auto s = sender.next_text();
  const auto r = receiver.next_text();
  joined = s == peer_joined_text(code) && r == peer_joined_text(code);
}

}  // namespace nilvo::signal_server::testing
