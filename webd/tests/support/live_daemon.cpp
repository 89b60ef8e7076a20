/*
 * Runs the webd router on a loopback port inside the calling process and speaks to it over real
 * sockets. The LiveDaemon constructor completes the state, builds the router from it and queues
 * the server before the runtime's threads start. Each request then uses an io_context and a
 * connection of its own, so calls share just the port and the state's tokens. EventsClient keeps
 * one WebSocket instead, and its calls drive that socket's io_context on the caller's thread.
 */
#include "live_daemon.hpp"
#include "webd/daemon/daemon.hpp"

#include "net/http_server.hpp"
#include "webd/daemon/router.hpp"
#include "webd/shell/tokens.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

namespace nilvo::webd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

LiveDaemon::LiveDaemon(std::function<void(WebdState&)> fill, std::size_t workers)
    : rt_(runtime::Runtime::Options{.worker_threads = workers}) {
  state_ = make_webd_state();
  state_.csrf_token = random_token();
  state_.local_token = std::make_shared<const std::string>(random_token());
  state_.page_cookie = std::make_shared<const std::string>(random_token());
  state_.signal_url = "ws://127.0.0.1:1/ws";
  state_.download_dir = "/tmp/downloads";
  // Port 0 makes the kernel choose a free port. Binding comes this early so that `fill` and the
  // router see the real number in the state.
  asio::ip::tcp::acceptor listener(rt_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = listener.local_endpoint().port();
  state_.port = port_;
  // Runs after the defaults, so it can replace any of them. get() and post() read the tokens from
  // the state at each call and so follow a replaced one.
  if (fill) fill(state_);
  auto router = build_router(state_);
  server_.emplace(rt_.spawn(net::serve_http(std::move(listener), router, net::HttpServerOptions{})));
  rt_.start();
}

LiveDaemon::~LiveDaemon() {
  if (server_) server_->abort();
}

Reply LiveDaemon::request(http::verb method, const std::string& target, const Headers& headers,
                          const std::string& body) const {
  Reply out;
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  for (const auto& [name, value] : headers) req.set(name, value);
  // An empty POST still gets a Content-Length of 0 from prepare_payload; other methods without a
  // body send no length.
  if (!body.empty() || method == http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 64u << 20 is 67108864 bytes (64 MiB); a longer body fails the read, and the reply keeps status
  // 0.
  parser.body_limit(64u << 20);
  // A HEAD reply can announce a length without sending a body; the parser would otherwise wait for
  // those bytes.
  if (method == http::verb::head) parser.skip(true);
  bool ok = false;
  // Set once, so connecting, writing and reading share the 30 seconds. tcp_stream applies its time
  // limit to asynchronous operations only, hence the handler chain inside a blocking call.
  stream.expires_after(std::chrono::seconds(30));
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      if (wec) return;
      http::async_read(stream, buf, parser, [&](beast::error_code rec, std::size_t) { ok = !rec; });
    });
  });
  // Returns once no handler is left, after the read or the first failed step, so the references to
  // locals held by the handlers stay valid.
  io.run();
  if (!ok) return out;
  auto res = parser.release();
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(name, std::string(field.value()));
  }
  out.body = res.body();
  return out;
}

Reply LiveDaemon::get(const std::string& target) const {
  return request(http::verb::get, target, {{"x-nilvo-token", token()}});
}

Reply LiveDaemon::post(const std::string& target, const std::string& json, bool with_csrf) const {
  Headers h{{"x-nilvo-token", token()}, {"content-type", "application/json"}};
  if (with_csrf) h.emplace_back("x-nilvo-csrf", csrf());
  return request(http::verb::post, target, h, json);
}

EventsClient::EventsClient(unsigned short port, const Headers& headers) {
  ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Must be set before the handshake, which calls it while building the upgrade request. The host
  // is left out here because handshake() takes it as an argument.
  ws_.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
    for (const auto& [name, value] : headers) {
      if (name != "host") req.set(name, value);
    }
  }));
  std::string host = "127.0.0.1:" + std::to_string(port);
  for (const auto& [name, value] : headers) {
    if (name == "host") host = value;
  }
  beast::websocket::response_type res;
  beast::error_code ec;
  // With the error_code overload a refused upgrade does not throw, and `res` still holds the
  // refusal's status and body.
  ws_.handshake(res, host, "/api/events", ec);
  status_ = static_cast<int>(res.result_int());
  refusal_ = res.body();
}

std::optional<std::string> EventsClient::next(int timeout_ms) {
  // Blocking socket reads ignore receive time-outs here: read asynchronously for at most the
  // given time. After a time-out the socket is given up (a test that waited in vain fails).
  beast::flat_buffer buf;
  std::optional<std::string> out;
  bool done = false;
  ws_.async_read(buf, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (!ec) out = beast::buffers_to_string(buf.data());
  });
  // An io_context that ran out of work stays stopped; without the restart a second next() would
  // return without reading.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(timeout_ms));
  // The pending read still refers to `buf`, `out` and `done` in this frame. Closing the socket
  // cancels it, and the second run lets its handler finish before they go away.
  if (!done) {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    io_.restart();
    io_.run();
  }
  return out;
}

void EventsClient::close() {
  beast::error_code ec;
  ws_.close(beast::websocket::close_code::normal, ec);
}

}  // namespace nilvo::webd::testing
