#include "net/http_server.hpp"

#include "net/http2_server.hpp"
#include "net/request_framing.hpp"
#include "net/websocket_beast.hpp"
#include "platform/descriptors.hpp"
#include "runtime/events.hpp"
#include "runtime/executor.hpp"
#include "runtime/time_budget.hpp"
#include "runtime/clock.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace nilvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO;
}

// Reads until the buffer holds the HTTP/2 preface or cannot be its start. True: HTTP/2.
asio::awaitable<std::expected<bool, error_code>> sniff_h2(beast::tcp_stream& stream,
                                                          beast::flat_buffer& buf) {
  for (;;) {
    auto data = buf.cdata();
    std::string_view have(static_cast<const char*>(data.data()), data.size());
    std::size_t n = std::min(have.size(), kH2Preface.size());
    if (have.substr(0, n) != kH2Preface.substr(0, n)) co_return false;
    if (n == kH2Preface.size()) co_return true;
    auto [ec, got] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
    if (ec) co_return std::unexpected(ec);
    buf.commit(got);
  }
}

asio::awaitable<Reply> dispatch_safely(const Router& router, RequestContext& ctx) {
  try {
    co_return co_await router.dispatch(ctx);
  } catch (const std::exception& e) {
    runtime::emit("http", runtime::EventLevel::error, std::string("http: handler failed: ") + e.what());
  }
  co_return text_reply(http::status::internal_server_error, "internal error");
}

bool quiet_end(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset;
}

// Answers a request that cannot be served and ends the connection.
asio::awaitable<void> refuse(beast::tcp_stream& stream, HttpResponse res, const HttpServerOptions& options) {
  res.keep_alive(false);
  stream.expires_after(options.body_timeout);
  co_await http::async_write(stream, res, kTuple);
}

// The refusal of a request head that could not be read.
HttpResponse head_refusal(const error_code& ec) {
  if (ec == http::error::header_limit) return text_reply(http::status::request_header_fields_too_large, "request too large");
  return text_reply(http::status::bad_request, "bad request");
}

// What went wrong with a request body as the parser or the socket reports it.
BodyError body_error_of(const error_code& ec) {
  return ec == http::error::body_limit   ? BodyError::too_large
         : ec == beast::error::timeout   ? BodyError::timed_out
         : ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
                   ec == http::error::bad_transfer_encoding
             ? BodyError::malformed
             : BodyError::cut;
}

using HeadParser = http::request_parser<http::string_body>;

struct IdleWatch {
  bool read_done = false;
  bool fired = false;
};

// The body of a streamed route over HTTP/1.1, read from the connection as the handler asks. Runs
// on the connection's strand (the idle timer and the read share it). A body of a declared
// length goes straight from the socket into the handler's buffer, as much per system call as
// that buffer takes (after what the connection's buffer already holds); a chunked body goes
// through the parser.
class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(beast::tcp_stream& stream, beast::flat_buffer& buf, HeadParser&& head, std::uint64_t cap,
                  std::chrono::seconds idle)
      : stream_(stream), buf_(buf), parser_(std::move(head)), idle_(idle) {
    parser_.body_limit(cap);
    if (auto n = parser_.content_length(); n && !parser_.chunked()) declared_ = *n;
    auto expect = parser_.get()[http::field::expect];
    expect_continue_ = beast::iequals(expect, "100-continue") && !parser_.is_done();
  }

  std::optional<std::uint64_t> declared() const override { return declared_; }
  std::uint64_t received() const override { return received_; }
  bool finished() const override { return declared_ ? received_ == *declared_ : parser_.is_done(); }

  asio::awaitable<std::expected<std::size_t, BodyError>> read(std::span<char> into) override {
    if (failed_) co_return std::unexpected(*failed_);
    if (finished() || into.empty()) co_return 0;
    if (expect_continue_) {
      // The client waits for this before it sends the body: a handler that refuses first
      // never asks, so the body is never sent.
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(idle_);
      auto [cec, cn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      (void)cn;
      if (cec) co_return fail(cec);
    }
    if (declared_) {
      auto counted = read_counted(into.first(static_cast<std::size_t>(
          std::min<std::uint64_t>(into.size(), *declared_ - received_))));
      co_return co_await std::move(counted);
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = into.data();
      body.size = into.size();
      // Room for as much as the handler takes (the parser reads at most 64 KiB at a time).
      buf_.reserve(std::min<std::size_t>(into.size(), kChunkedRead));
      IdleArm watch(stream_, idle_);
      stream_.expires_never();
      auto [ec, n] = co_await http::async_read_some(stream_, buf_, parser_, kTuple);
      (void)n;
      if (watch.disarm()) ec = beast::error::timeout;
      std::size_t got = into.size() - body.size;
      body.data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      received_ += got;
      if (ec) {
        auto failure = fail(ec);
        if (got != 0) co_return got;  // the failure comes with the next read
        co_return failure;
      }
      if (got != 0 || parser_.is_done()) co_return got;
    }
  }

 private:
  static constexpr std::size_t kChunkedRead = 64 * 1024;

  // The idle limit of one read: it cancels the read but leaves the connection open for the
  // handler's answer (the stream's own expiry would close it).
  class IdleArm {
   public:
    IdleArm(beast::tcp_stream& stream, std::chrono::seconds idle)
        : watch_(std::make_shared<IdleWatch>()), timer_(stream.get_executor(), idle) {
      timer_.async_wait([watch = watch_, socket = &stream.socket()](const error_code& tec) {
        if (tec || watch->read_done) return;
        watch->fired = true;
        error_code ignored;
        socket->cancel(ignored);
      });
    }
    // True when the limit fired first.
    bool disarm() {
      watch_->read_done = true;
      timer_.cancel();
      return watch_->fired;
    }

   private:
    std::shared_ptr<IdleWatch> watch_;
    runtime::Timer timer_;
  };

  // At most `into.size()` bytes (never past the declared end): first what the connection's
  // buffer holds beyond the head, then one read of the socket.
  asio::awaitable<std::expected<std::size_t, BodyError>> read_counted(std::span<char> into) {
    if (buf_.size() != 0) {
      const std::size_t n = std::min(into.size(), buf_.size());
      std::memcpy(into.data(), buf_.data().data(), n);
      buf_.consume(n);
      received_ += n;
      co_return n;
    }
    for (;;) {
      IdleArm watch(stream_, idle_);
      stream_.expires_never();
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
      if (watch.disarm()) ec = beast::error::timeout;
      received_ += n;
      if (ec) {
        auto failure = fail(ec);
        if (n != 0) co_return n;
        co_return failure;
      }
      if (n != 0) co_return n;
    }
  }

  std::unexpected<BodyError> fail(const error_code& ec) {
    failed_ = body_error_of(ec);
    return std::unexpected(*failed_);
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body> parser_;
  std::chrono::seconds idle_;
  std::optional<std::uint64_t> declared_;  // a body of a declared length (not chunked)
  std::uint64_t received_ = 0;
  bool expect_continue_ = false;
  std::optional<BodyError> failed_;
};

struct ReadRequest {
  HttpRequest request;
  std::unique_ptr<Http1BodyReader> body;  // a streamed route's body, still to be read
  // The answer of a head check that refused the request: sent instead of dispatching, its body
  // never read.
  std::optional<Reply> refusal;
};

// Reads the next request: its fields within the header time; then the router's head checks,
// whose refusal ends the reading there; then as much body as its handler takes, refusing a
// larger declared length before reading any of it. A streamed route's body is left for its
// handler to read through the reader. `unread_body` is set when a body follows that no handler
// will read (a refusal, 404, 405): it is left unread and the connection closes after the reply.
// An error that is not a quiet end of the connection was answered already.
asio::awaitable<std::expected<ReadRequest, error_code>> read_request(beast::tcp_stream& stream,
                                                                     beast::flat_buffer& buf, bool keep_alive_wait,
                                                                     const asio::ip::tcp::endpoint& peer,
                                                                     const Router& router,
                                                                     const HttpServerOptions& options,
                                                                     bool& unread_body) {
  unread_body = false;
  if (keep_alive_wait) {
    if (buf.size() == 0) {
      stream.expires_after(options.idle_timeout);
      auto [ec, got] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
      if (ec) co_return std::unexpected(ec);
      buf.commit(got);
    }
    stream.expires_after(options.header_timeout);
  }
  HeadParser parser;
  parser.header_limit(static_cast<std::uint32_t>(options.max_header));
  parser.body_limit(boost::none);  // the declared length is checked against the handler's limit below
  auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
  (void)n;
  if (ec) {
    if (!quiet_end(ec)) co_await refuse(stream, head_refusal(ec), options);
    co_return std::unexpected(ec);
  }
  if (!trusted_request_framing(parser.get())) {
    co_await refuse(stream, text_reply(http::status::bad_request, "bad request"), options);
    co_return std::unexpected(make_error_code(http::error::bad_transfer_encoding));
  }
  {
    RequestContext head_ctx{parser.get(), peer, false, {}, {}, {}, nullptr};
    head_ctx.body_follows = !parser.is_done();
    auto screening = router.screen(head_ctx);
    if (auto refused = co_await std::move(screening)) {
      unread_body = head_ctx.body_follows;
      ReadRequest out{parser.release(), nullptr, std::move(*refused)};
      co_return out;
    }
  }
  const auto& head = parser.get();
  const bool streamed = router.streams_body(head.method(), head.target());
  if (!parser.is_done() || streamed) {
    auto limit = router.body_limit(head.method(), head.target(), options.max_body);
    auto declared = parser.content_length();
    if (!limit) {
      unread_body = true;
    } else if (declared ? *declared > *limit : (*limit == 0 && !parser.is_done())) {
      co_await refuse(stream, body_refusal(BodyError::too_large), options);
      co_return std::unexpected(make_error_code(http::error::body_limit));
    } else if (streamed) {
      HttpRequest fields(head.base());
      auto body = std::make_unique<Http1BodyReader>(stream, buf, std::move(parser), *limit, options.body_idle_timeout);
      co_return ReadRequest{std::move(fields), std::move(body), std::nullopt};
    } else {
      parser.body_limit(static_cast<std::uint64_t>(*limit));
      // Room for large reads: the parser reads what the buffer has room for (at most 64 KiB).
      constexpr std::uint64_t kRead = 64 * 1024;
      buf.reserve(buf.size() + static_cast<std::size_t>(std::min<std::uint64_t>(declared.value_or(kRead), kRead)));
      stream.expires_after(options.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buf, parser, kTuple);
      (void)bn;
      if (bec) {
        if (!quiet_end(bec)) co_await refuse(stream, body_refusal(body_error_of(bec)), options);
        co_return std::unexpected(bec);
      }
    }
  }
  co_return ReadRequest{parser.release(), nullptr, std::nullopt};
}

// How long, how much and through how large a buffer a connection whose request body was left
// unread takes in (and drops) what the client still sends after the reply.
struct Linger {
  std::chrono::milliseconds time;
  std::size_t max_bytes;
  std::size_t sink;
};
// After a handler answered early (an upload it refused part-way).
constexpr Linger kLingerAnswered{std::chrono::seconds(2), 16ull * 1024 * 1024, 64 * 1024};
// After a head check refused the request: the client may have sent a body it was never asked
// for (a held body, a flood of them); a little of it is dropped, through a small buffer.
constexpr Linger kLingerRefused{std::chrono::seconds(2), 256 * 1024, 8 * 1024};

// After a reply to a request whose body was left partly unread: stop sending, then take in
// (and drop) what the client still sends for a short while, so closing the socket does not
// reset the connection before the client has read the reply.
asio::awaitable<void> linger_unread(beast::tcp_stream& stream, Linger linger) {
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::vector<char> sink(linger.sink);
  stream.expires_after(linger.time);
  for (std::size_t drained = 0; drained < linger.max_bytes;) {
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += got;
  }
}

// Writes a streamed reply: the head, then each chunk once the one before is written. True when
// the whole body went out.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, StreamedReply& reply, const HttpServerOptions& options) {
  http::response<http::empty_body> head{reply.head.result(), reply.head.version()};
  for (const auto& field : reply.head) head.set(field.name_string(), field.value());
  head.keep_alive(reply.head.keep_alive());
  http::response_serializer<http::empty_body> serializer{head};
  stream.expires_after(options.body_timeout);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, kTuple);
  (void)hn;
  if (hec) co_return false;
  while (true) {
    auto asking = reply.next();
    auto chunk = co_await std::move(asking);
    if (!chunk) co_return false;
    if (!*chunk) co_return true;
    if ((*chunk)->empty()) continue;
    stream.expires_after(options.body_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(**chunk), kTuple);
    (void)wn;
    if (wec) co_return false;
  }
}

// The socket the pending-connection gate may shut to make room, while the connection owns it.
using ShedTarget = std::shared_ptr<asio::ip::tcp::socket*>;

// Lets the gate close this connection while it waits for a request (PendingConnections): the
// socket is shut from the connection's own executor, and only while `target` still points at it.
ShedTarget shed_hook(beast::tcp_stream& stream, std::optional<PendingConnections::Permit>& permit) {
  auto target = std::make_shared<asio::ip::tcp::socket*>(&stream.socket());
  if (permit) {
    permit->on_shed([ex = stream.get_executor(), target] {
      asio::post(ex, [target] {
        if (!*target) return;
        error_code ignored;
        (*target)->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        (*target)->cancel(ignored);
      });
    });
  }
  return target;
}

// Sends a head check's refusal and ends the connection; what the client still sends of a body
// is dropped for a moment (the connection stays sheddable meanwhile).
asio::awaitable<void> send_refusal(beast::tcp_stream& stream, unsigned version, Reply& reply, bool unread_body,
                                   const HttpServerOptions& options,
                                   std::optional<PendingConnections::Permit>& permit) {
  auto* res = std::get_if<HttpResponse>(&reply);
  HttpResponse fallback = text_reply(http::status::internal_server_error, "internal error");
  if (res == nullptr) res = &fallback;  // a layer turned the refusal into something else
  res->version(version);
  res->keep_alive(false);
  stream.expires_after(options.body_timeout);
  auto [wec, wn] = co_await http::async_write(stream, *res, kTuple);
  (void)wn;
  // A reply that closes the connection ends its write with end_of_stream.
  if ((wec && wec != http::error::end_of_stream) || !unread_body) co_return;
  if (permit) permit->lingering();
  auto lingering = linger_unread(stream, kLingerRefused);
  co_await std::move(lingering);
}

// The 101 of an accepted upgrade, then its session to the end.
// Under an admission budget, the waiting work of `ex`'s lane takes turns by the address `a`.
void key_by_address(const asio::any_io_executor& ex, const asio::ip::address& a) {
  const std::size_t key = std::hash<asio::ip::address>{}(a);
  runtime::set_budget_key(ex, key == 0 ? 1 : key);
}

asio::awaitable<void> run_websocket(beast::tcp_stream stream, const HttpRequest& req, const WsAccept& accept,
                                    const HttpServerOptions& options,
                                    std::optional<PendingConnections::Permit>& permit, WsHomeFn home = {}) {
  auto accepting = accept_beast_websocket(std::move(stream), req, accept.settings, options.handshake_timeout, std::move(home));
  auto conn = co_await std::move(accepting);
  if (!conn) co_return;
  permit.reset();  // a WebSocket session from here on
  auto session = accept.on_open(std::move(*conn));
  co_await std::move(session);
}

// Runs the WebSocket of an accepted upgrade. With a session executor the connection first moves
// to a strand of it, so that a flood of connections that never get this far (their accepts,
// their unfinished requests, their sheds) does not stand in the queue of every relayed message;
// this task waits there for the session's end. With WsAccept::home_when_used it moves there only
// once in use (its handler moves it), so a flood of sockets that upgrade and stay silent does not
// stand there either.
asio::awaitable<void> open_websocket(beast::tcp_stream stream, const HttpRequest& req, const WsAccept& accept,
                                     const HttpServerOptions& options,
                                     std::optional<PendingConnections::Permit>& permit) {
  // A session's home may be a lane of an admission budget (until its join): its waiting work
  // takes turns by its address too.
  error_code pec;
  const auto remote = stream.socket().remote_endpoint(pec);
  const auto peer = pec ? std::optional<asio::ip::address>() : remote.address();
  // Where it opens, and with WsAccept::home_when_used where it moves once in use.
  WsHomeFn later;
  asio::any_io_executor home;
  if (accept.home_when_used && options.session_executor) {
    later = [next = options.session_executor, peer] {
      const asio::any_io_executor to = next();
      if (!to) return asio::any_io_executor();
      auto strand = runtime::make_strand_of(to);
      if (peer) key_by_address(strand, *peer);
      return strand;
    };
    // Until then on a fresh home among the connections (under an admission budget, a lane that
    // counts again, as a connection that has not sent a whole request does); else where it is.
    if (options.connection_executor) home = options.connection_executor();
  } else if (options.session_executor) {
    home = options.session_executor();
  }
  if (!home) {
    auto running = run_websocket(std::move(stream), req, accept, options, permit, std::move(later));
    co_await std::move(running);
    co_return;
  }
  auto strand = runtime::make_strand_of(home);
  if (peer) key_by_address(strand, *peer);
  auto socket = stream.release_socket();
  if (!rehome(socket, strand)) {
    auto running = run_websocket(beast::tcp_stream(std::move(socket)), req, accept, options, permit, std::move(later));
    co_await std::move(running);
    co_return;
  }
  auto running = asio::co_spawn(
      strand, run_websocket(beast::tcp_stream(std::move(socket)), req, accept, options, permit, std::move(later)),
      asio::use_awaitable);
  co_await std::move(running);
}

asio::awaitable<void> serve_http1(beast::tcp_stream& stream, beast::flat_buffer buf,
                                  boost::asio::ip::tcp::endpoint peer,
                                  std::shared_ptr<const Router> router,
                                  const HttpServerOptions& options,
                                  std::optional<PendingConnections::Permit>& permit, const ShedTarget& target) {
  // The first request's time runs from the accept (set by the caller).
  for (bool keep_alive_wait = false;; keep_alive_wait = true) {
    bool unread_body = false;
    if (permit) permit->idle(true);
    auto reading = read_request(stream, buf, keep_alive_wait, peer, *router, options, unread_body);
    auto got = co_await std::move(reading);
    if (!got) break;
    if (permit) permit->idle(false);
    if (got->refusal) {
      auto refusing = send_refusal(stream, got->request.version(), *got->refusal, unread_body, options, permit);
      co_await std::move(refusing);
      break;
    }
    // Past the head checks: a connection that only had to pass them leaves the pending count.
    if (options.pending_until_head_checked && router->has_head_checks()) permit.reset();
    // A whole request that passed the checks: the connection is served as a client from here
    // on, not counted against its server's admission budget (when it has one).
    runtime::leave_budget(stream.get_executor());
    HttpRequest req = std::move(got->request);
    RequestContext ctx{req, peer, false, {}, {}, {}, got->body.get()};
    ctx.head_checked = true;
    auto dispatching = dispatch_safely(*router, ctx);
    Reply reply = co_await std::move(dispatching);
    if (got->body && !got->body->finished()) {
      // The handler answered before the body ended: the connection cannot carry another request.
      unread_body = true;
      if (auto* res = std::get_if<HttpResponse>(&reply)) {
        res->version(req.version());
        res->keep_alive(false);
        stream.expires_after(options.body_timeout);
        auto [wec, wn] = co_await http::async_write(stream, *res, kTuple);
        (void)wec;
        (void)wn;
        auto lingering = linger_unread(stream, kLingerAnswered);
        co_await std::move(lingering);
        co_return;
      }
    }
    if (auto* accept = std::get_if<WsAccept>(&reply)) {
      if (auto refusal = websocket_handshake_refusal(req, false)) {
        refusal->keep_alive(false);
        stream.expires_after(options.body_timeout);
        co_await http::async_write(stream, *refusal, kTuple);
        break;
      }
      stream.expires_never();
      *target = nullptr;  // the socket moves to the WebSocket
      // Named: GCC 12 destroys temporaries inside a co_await operand twice.
      auto opening = open_websocket(std::move(stream), req, *accept, options, permit);
      co_await std::move(opening);
      co_return;
    }
    if (auto* streamed = std::get_if<StreamedReply>(&reply)) {
      streamed->head.version(req.version());
      streamed->head.keep_alive(req.keep_alive() && !unread_body);
      auto writing = write_streamed(stream, *streamed, options);
      bool whole = co_await std::move(writing);
      if (!whole || !streamed->head.keep_alive()) break;
      continue;
    }
    auto& res = std::get<HttpResponse>(reply);
    res.version(req.version());
    res.keep_alive(req.keep_alive() && !unread_body);
    stream.expires_after(options.body_timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve_http_connection(asio::ip::tcp::socket socket,
                                            std::shared_ptr<const Router> router,
                                            HttpServerOptions options,
                                            std::optional<PendingConnections::Permit> permit) {
  error_code pec;
  auto peer = socket.remote_endpoint(pec);
  if (pec) co_return;
  socket.set_option(asio::ip::tcp::no_delay(true), pec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  stream.expires_after(options.header_timeout);  // the first request, from the accept on
  const auto target = shed_hook(stream, permit);
  struct Disown {
    const ShedTarget& target;
    ~Disown() { *target = nullptr; }
  } disown{target};
  if (options.http2) {
    auto h2 = co_await sniff_h2(stream, buf);
    if (!h2) co_return;
    if (*h2) {
      stream.expires_never();
      *target = nullptr;  // the HTTP/2 connection takes the socket (and the hook)
      auto serving = serve_http2(stream.release_socket(), std::move(buf), peer, std::move(router), options,
                                 std::move(permit));
      co_await std::move(serving);
      co_return;
    }
  }
  auto serving = serve_http1(stream, std::move(buf), peer, std::move(router), options, permit, target);
  co_await std::move(serving);
}

namespace {

// A connection of serve_http, counted by its gate for as long as it lives.
asio::awaitable<void> serve_counted(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                    HttpServerOptions options, std::optional<PendingConnections::Permit> permit,
                                    [[maybe_unused]] PendingConnections::Live live) {
  auto serving = serve_http_connection(std::move(socket), std::move(router), std::move(options), std::move(permit));
  co_await std::move(serving);
}

// Connections taken from the listen queue per wake-up of the accept loop. One accept per
// wake-up costs a trip through the scheduler (a thread woken, the loop resumed) for every
// connection, which bounds a burst's accept rate by those wake-ups rather than by work: the
// queue overflows and clients wait out SYN retransmissions of 1 s, 3 s, 7 s.
constexpr std::size_t kAcceptBatch = 512;
// How often a connection waiting for room at the total asks the gate again.
constexpr std::chrono::milliseconds kRoomPoll{10};

void log_connection_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    runtime::emit("http", runtime::EventLevel::error, std::string("http: connection task failed: ") + ex.what());
  }
}

// What an admitted connection is served with.
struct Serving {
  std::shared_ptr<const Router> router;
  HttpServerOptions options;
  std::shared_ptr<PendingConnections> gate;

  void spawn(asio::ip::tcp::socket socket, const asio::any_io_executor& strand, PendingConnections::Permit permit) const {
    asio::co_spawn(strand, serve_counted(std::move(socket), router, options, std::move(permit), gate->enter()),
                   log_connection_failure);
  }
};

// Connections accepted while the total is full, held unread until a place comes to them or
// their header time ends, so that the accept loop goes on meanwhile: a newcomer behind a flood
// is reached at once, not after every connection queued before it. Those whose address holds
// its share of the total (PendingConnections::Refused::share) wait behind the others, and
// give their place in the room to them when it is full.
class WaitingRoom : public std::enable_shared_from_this<WaitingRoom> {
 public:
  enum class Placed { held, refused, full };

  WaitingRoom(std::shared_ptr<const Serving> serving, asio::any_io_executor ex)
      : serving_(std::move(serving)), ex_(std::move(ex)),
        bound_(serving_->options.pending.waiting != 0 ? serving_->options.pending.waiting
                                                      : serving_->options.pending.total) {}

  // held: `socket` is the room's now. refused: the room is full and `socket` has no claim on
  // it (close it). full: the room is full of connections that come first.
  Placed place(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand, const asio::ip::address& peer,
               bool has_share) {
    std::lock_guard lock(mu_);
    if (light_.size() + heavy_.size() >= bound_) {
      if (has_share) return Placed::refused;
      if (heavy_.empty()) return Placed::full;
      heavy_.pop_front();  // closes
    }
    (has_share ? heavy_ : light_)
        .push_back(Waiter{std::move(socket), strand, peer,
                          runtime::now() + std::chrono::duration_cast<runtime::Timer::duration>(serving_->options.header_timeout)});
    if (!running_) {
      running_ = true;
      asio::co_spawn(ex_, run(shared_from_this()), asio::detached);
    }
    return Placed::held;
  }

 private:
  struct Waiter {
    asio::ip::tcp::socket socket;
    asio::any_io_executor strand;
    asio::ip::address peer;
    runtime::Timer::time_point until;
  };
  struct Admitted {
    Waiter waiter;
    PendingConnections::Permit permit;
  };

  static asio::awaitable<void> run(std::shared_ptr<WaitingRoom> self) {
    for (;;) {
      runtime::Timer pause(self->ex_, kRoomPoll);
      co_await pause.async_wait(kTuple);
      std::vector<Admitted> admitted;
      bool emptied = false;
      {
        std::lock_guard lock(self->mu_);
        self->take(self->light_, admitted);
        self->take(self->heavy_, admitted);
        emptied = self->light_.empty() && self->heavy_.empty();
        if (emptied) self->running_ = false;  // the next one placed starts the room again
      }
      for (auto& a : admitted) self->serving_->spawn(std::move(a.waiter.socket), a.waiter.strand, std::move(a.permit));
      if (emptied) co_return;
    }
  }

  // Admits from the front of `queue` while places come; a connection whose header time ended,
  // or whose address has reached its limit, is closed.
  void take(std::deque<Waiter>& queue, std::vector<Admitted>& admitted) {
    const auto now = runtime::now();
    while (!queue.empty()) {
      auto& front = queue.front();
      if (now >= front.until) {
        queue.pop_front();
        continue;
      }
      auto permit = serving_->gate->admit(front.peer);
      if (permit) {
        admitted.push_back(Admitted{std::move(front), std::move(*permit)});
        queue.pop_front();
        continue;
      }
      if (permit.error() == PendingConnections::Refused::per_address) {
        queue.pop_front();
        continue;
      }
      if (permit.error() == PendingConnections::Refused::share && &queue == &light_) {
        heavy_.push_back(std::move(front));
        queue.pop_front();
        continue;
      }
      return;
    }
  }

  std::shared_ptr<const Serving> serving_;
  asio::any_io_executor ex_;
  std::size_t bound_;
  std::mutex mu_;
  std::deque<Waiter> light_, heavy_;
  bool running_ = false;
};

class Acceptor {
 public:
  Acceptor(asio::ip::tcp::acceptor& listener, std::shared_ptr<const Router> router, HttpServerOptions options)
      : listener_(listener) {
    auto gate = std::make_shared<PendingConnections>(options.pending);
    serving_ = std::make_shared<const Serving>(Serving{std::move(router), std::move(options), std::move(gate)});
    room_ = std::make_shared<WaitingRoom>(serving_, listener_.get_executor());
    error_code ec;
    listener_.non_blocking(true, ec);
    batch_ = !ec;  // without it a synchronous accept could block the loop
  }

  // Where the next connection lives.
  asio::any_io_executor next_strand() const {
    const auto& options = serving_->options;
    asio::any_io_executor home = options.connection_executor ? options.connection_executor() : asio::any_io_executor();
    return runtime::make_strand_of(home ? home : listener_.get_executor());
  }

  // Takes the connections already queued behind the one just accepted, up to the batch.
  asio::awaitable<void> drain() {
    for (std::size_t n = 1; batch_ && n < kAcceptBatch; ++n) {
      auto strand = next_strand();
      asio::ip::tcp::socket socket(strand);
      error_code ec;
      listener_.accept(socket, ec);
      if (ec) co_return;  // would_block: the queue is empty; anything else the next async accept reports
      auto starting = start(std::move(socket), strand);
      co_await std::move(starting);
    }
  }

  // Serves `socket` once the gate admits it. While the total is full, the connection waits in
  // the room; while the room is full of connections that come first, accepting pauses (the rest
  // wait in the listen queue) for up to the header time; over the address's limit, or after
  // that, the connection closes unread.
  asio::awaitable<void> start(asio::ip::tcp::socket socket, asio::any_io_executor strand) {
    error_code pec;
    auto peer = socket.remote_endpoint(pec);
    if (pec) co_return;
    (void)platform::close_on_exec(socket.native_handle());  // accepted sockets are not, from Asio
    // Under an admission budget, the connection's waiting work takes turns by its address.
    key_by_address(strand, peer.address());
    auto& gate = *serving_->gate;
    for (auto waited = std::chrono::milliseconds(0);; waited += kRoomPoll) {
      auto permit = gate.admit(peer.address());
      if (permit) {
        serving_->spawn(std::move(socket), strand, std::move(*permit));
        co_return;
      }
      // Over the limits: `socket` closes unread.
      if (permit.error() == PendingConnections::Refused::per_address || waited >= serving_->options.header_timeout) {
        co_return;
      }
      const auto placed =
          room_->place(socket, strand, peer.address(), permit.error() == PendingConnections::Refused::share);
      if (placed != WaitingRoom::Placed::full) co_return;
      runtime::Timer pause(listener_.get_executor(), kRoomPoll);
      co_await pause.async_wait(kTuple);
    }
  }

 private:
  asio::ip::tcp::acceptor& listener_;
  std::shared_ptr<const Serving> serving_;
  std::shared_ptr<WaitingRoom> room_;
  bool batch_ = false;
};

}  // namespace

asio::awaitable<void> serve_http(asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                                 HttpServerOptions options) {
  Acceptor acceptor(listener, std::move(router), std::move(options));
  for (;;) {
    auto strand = acceptor.next_strand();
    auto [ec, socket] = co_await listener.async_accept(strand, kTuple);
    if (ec) {
      if (!transient_accept_error(ec)) co_return;
      runtime::Timer pause(listener.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto starting = acceptor.start(std::move(socket), strand);
    co_await std::move(starting);
    auto draining = acceptor.drain();
    co_await std::move(draining);
  }
}

}  // namespace nilvo::net
