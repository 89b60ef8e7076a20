#include "net/http2_server.hpp"

#include "net/http2_body.hpp"
#include "net/http2_tunnel.hpp"
#include "net/websocket_beast.hpp"
#include "runtime/events.hpp"
#include "runtime/time_budget.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string_view>

namespace nilvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxConcurrentStreams = 128;
// The window of a stream whose body a streamed route reads as it arrives: the most of it held
// at once. The connection's window is larger, so a stalled stream leaves room for the others.
constexpr std::int32_t kStreamedBodyWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// After an answer given before the request's body ended, the rest of the body is still taken in
// (and dropped) for so long and up to so much, so the client can finish sending and read the
// answer (some clients take a reset stream as a failed transfer); then the stream is reset.
constexpr std::uint64_t kDrainMax = 16ull << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv header_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Fields that mean something only to an HTTP/1.1 connection.
bool connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

class H2Connection;

// One request stream of the connection.
struct H2Stream {
  HttpRequest request;
  std::string method;
  std::string path;
  std::string protocol;  // :protocol of an extended CONNECT
  std::string authority;
  bool headers_done = false;
  bool body_too_large = false;
  // A head check's refusal: sent instead of dispatching, the body (if any) never taken.
  std::optional<HttpResponse> head_refusal;
  bool dispatched = false;
  bool reset_after_reply = false;  // the peer may still be sending a body nobody reads
  bool reply_sent = false;         // the reply's END_STREAM went out
  // After an early answer: the rest of the body is taken in and dropped (see kDrainMax).
  bool draining = false;
  std::uint64_t drained = 0;
  std::chrono::steady_clock::time_point drain_until = std::chrono::steady_clock::time_point::max();
  bool expired = false;            // reset for running out of time
  std::size_t max_body = 0;        // what the stream's handler takes
  // The request must be complete by then; none once dispatched.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The reply being sent (ordinary requests).
  std::string body;
  std::size_t body_sent = 0;
  // Extended CONNECT: the tunnel, from the request's headers on.
  std::shared_ptr<TunnelState> tunnel;
  // A streamed route's body, read by its handler as it arrives.
  std::shared_ptr<H2BodyReader> body_reader;
};

class H2Connection final : public TunnelCarrier,
                           public H2BodyCarrier,
                           public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const Router> router,
               const HttpServerOptions& options, std::optional<PendingConnections::Permit> permit)
      : socket_(std::move(socket)),
        peer_(peer),
        router_(std::move(router)),
        options_(options),
        permit_(std::move(permit)),
        wake_(socket_.get_executor()),
        deadline_(socket_.get_executor()) {}

  ~H2Connection() override {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(beast::flat_buffer preread);

  // TunnelCarrier
  void tunnel_output_ready(std::int32_t stream_id) override {
    if (dead_) return;
    nghttp2_session_resume_data(session_, stream_id);
    wake();
  }
  void tunnel_consumed(std::int32_t stream_id, std::size_t n) override {
    if (dead_) return;
    nghttp2_session_consume(session_, stream_id, n);
    wake();
  }
  void tunnel_abandoned(std::int32_t stream_id) override {
    if (dead_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    wake();
  }

  // H2BodyCarrier
  void body_consumed(std::int32_t stream_id, std::size_t n) override {
    if (dead_ || n == 0) return;
    nghttp2_session_consume(session_, stream_id, n);
    wake();
  }
  void body_dropped(std::size_t n) override {
    if (dead_ || n == 0) return;
    nghttp2_session_consume_connection(session_, n);
    wake();
  }
  void body_continue(std::int32_t stream_id) override {
    if (dead_ || !stream(stream_id)) return;
    const std::string name = ":status", value = "100";
    const nghttp2_nv nv = header_nv(name, value);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream_id, nullptr, &nv, 1, nullptr);
    wake();
  }

 private:
  bool start_session();
  void wake() { wake_.cancel(); }
  asio::awaitable<void> writer();
  asio::awaitable<void> handle(std::int32_t stream_id);
  asio::awaitable<void> answer_head_refusal(std::int32_t stream_id, RequestContext& ctx, HttpResponse refusal);
  // `open_tunnel`: the reply opens the stream's tunnel (its DATA comes from the tunnel).
  void submit_reply(std::int32_t stream_id, HttpResponse res, bool head_only, bool open_tunnel = false);
  void request_complete(std::int32_t stream_id);
  // A streamed route's request: its handler runs now and reads the body as DATA arrives.
  void start_streamed_body(std::int32_t stream_id, std::optional<std::uint64_t> declared);
  // `n` bytes of a body after an early answer: dropped; the window stays open up to kDrainMax.
  void drain(std::int32_t stream_id, std::size_t n);
  // Ends the draining: the stream is reset once the reply is out.
  void stop_draining(std::int32_t stream_id, H2Stream& s);
  // The request is larger than its handler takes: 413 now, the rest of the body unread.
  void refuse_body(std::int32_t stream_id);
  // The router's head checks on a stream whose fields are in: true when one refused it (it is
  // answered without its body being taken).
  bool screen_head(std::int32_t stream_id, H2Stream& s, bool end_stream);
  // Resets the streams whose requests ran out of time; the next deadline, or max() when none.
  std::chrono::steady_clock::time_point expire_requests();
  // The connection's deadlines (requests, drains, the idle time), beside the reading loop: it
  // ends the connection once it has carried no stream for the idle time.
  asio::awaitable<void> watch();
  // A deadline at `at` came up: the watch re-arms when it is earlier than the one it waits for.
  void deadline_at(std::chrono::steady_clock::time_point at) {
    if (at < deadline_.expiry()) deadline_.cancel();
  }
  void finish();
  // Tells the gate whether a request is being answered (busy) or not (idle, may be shed).
  void note_idle();

  H2Stream* stream(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  // nghttp2 callbacks
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source*, void* self);
  static ssize_t read_tunnel(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* self);

  tcp::socket socket_;
  tcp::endpoint peer_;
  std::shared_ptr<const Router> router_;
  HttpServerOptions options_;
  std::optional<PendingConnections::Permit> permit_;  // until a WebSocket runs on the connection
  runtime::Timer wake_;
  runtime::Timer deadline_;  // the watch's: idle connection, or the next stream deadline
  // Since when the connection has carried no stream and received nothing: without streams it
  // closes `idle_timeout` after that, whatever it served before.
  std::chrono::steady_clock::time_point quiet_since_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Stream> streams_;
  bool dead_ = false;
};

int H2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Connection*>(self);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto [it, fresh] = c->streams_.try_emplace(frame->hd.stream_id);
    if (fresh) {
      it->second.deadline = runtime::now() + c->options_.header_timeout;
      c->deadline_at(it->second.deadline);
    }
  }
  return 0;
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                            void* self) {
  auto* c = static_cast<H2Connection*>(self);
  auto* s = c->stream(frame->hd.stream_id);
  if (!s || s->headers_done) return 0;  // trailers are not used
  auto n = view(name, namelen);
  auto v = view(value, valuelen);
  if (n == ":method") s->method = v;
  else if (n == ":path") s->path = v;
  else if (n == ":protocol") s->protocol = v;
  else if (n == ":authority") s->authority = v;
  else if (!n.starts_with(':')) {
    // No exception may unwind through nghttp2: a field Beast cannot hold (name or value near
    // 64 KiB) resets the stream.
    try {
      s->request.insert(beast::string_view(n.data(), n.size()), beast::string_view(v.data(), v.size()));
    } catch (const std::exception&) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Connection*>(self);
  const auto id = frame->hd.stream_id;
  auto* s = c->stream(id);
  if (!s) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
    s->headers_done = true;
    try {
      // Beast refuses verb::unknown as a method: a method it does not know is kept as text.
      if (const auto verb = http::string_to_verb(s->method); verb != http::verb::unknown)
        s->request.method(verb);
      else
        s->request.method_string(s->method);
      s->request.target(s->path);
      s->request.version(20);
      if (!s->authority.empty() && s->request[http::field::host].empty()) s->request.set(http::field::host, s->authority);
      // The WebSocket checks read :protocol as the Upgrade field.
      if (!s->protocol.empty()) s->request.set(http::field::upgrade, s->protocol);
    } catch (const std::exception&) {
      // A request head Beast cannot hold; nothing may unwind through nghttp2.
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      s->dispatched = true;
      c->wake();
      return 0;
    }
    if (c->screen_head(id, *s, end_stream)) return 0;
    if (s->request.method() == http::verb::connect && !s->protocol.empty()) {
      s->tunnel = std::make_shared<TunnelState>(c->socket_.get_executor(), c->weak_from_this(), id);
      if (end_stream) s->tunnel->on_peer_end();
      c->request_complete(id);  // the tunnel's bytes follow as DATA
      return 0;
    }
    if (!end_stream) {
      auto limit = c->router_->body_limit(s->request.method(), s->path, c->options_.max_body);
      const bool streamed = limit && c->router_->streams_body(s->request.method(), s->path);
      s->max_body = limit.value_or(0);
      // A request that takes no body should have ended with its fields: it gets no more time.
      s->deadline = s->max_body == 0 ? s->deadline : runtime::now() + c->options_.body_timeout;
      c->deadline_at(s->deadline);
      std::uint64_t declared = 0;
      auto cl = s->request[http::field::content_length];
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
      const bool has_length = !cl.empty() && ec == std::errc{} && p == cl.data() + cl.size();
      // A handler that would not run answers (404, 405) without the body.
      if (!limit) s->reset_after_reply = true;
      else if (has_length && declared > s->max_body) {
        c->refuse_body(id);
        return 0;
      }
      if (!limit) {
        c->request_complete(id);
        return 0;
      }
      if (streamed) {
        c->start_streamed_body(id, has_length ? std::optional<std::uint64_t>(declared) : std::nullopt);
        return 0;
      }
    }
  }
  if (end_stream && s->body_reader) s->body_reader->on_end();
  if (end_stream && s->tunnel) s->tunnel->on_peer_end();
  if (end_stream && !s->tunnel) c->request_complete(id);
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* self) {
  auto* c = static_cast<H2Connection*>(self);
  auto* s = c->stream(stream_id);
  if (s && s->tunnel) {
    s->tunnel->on_data(data, len);  // consumed as the tunnel's reader takes it
    return 0;
  }
  if (s && s->draining) {
    c->drain(stream_id, len);
    return 0;
  }
  if (s && s->body_reader) {
    s->body_reader->on_data(data, len);  // consumed as the handler reads it
    return 0;
  }
  nghttp2_session_consume(session, stream_id, len);
  if (!s || s->dispatched) return 0;  // refused or answered already: the body is dropped
  if (s->request.body().size() + len > s->max_body) {
    c->refuse_body(stream_id);
    return 0;
  }
  s->request.body().append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* self) {
  auto* c = static_cast<H2Connection*>(self);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end()) return 0;
  if (it->second.tunnel) it->second.tunnel->on_close();
  if (it->second.body_reader) it->second.body_reader->on_close();
  c->streams_.erase(it);
  c->note_idle();
  if (c->streams_.empty()) {
    // The idle time runs from here, whatever the connection served (the watch may wait with no
    // deadline while every stream is being answered).
    c->quiet_since_ = runtime::now();
    c->deadline_at(c->quiet_since_ + c->options_.idle_timeout);
  }
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Connection*>(self);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* s = c->stream(frame->hd.stream_id);
  if (s) s->reply_sent = true;
  // The reply is out: ask the peer to stop sending the request body (RFC 9113, 8.1).
  if (s && s->reset_after_reply) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

ssize_t H2Connection::read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* data_flags, nghttp2_data_source*, void* self) {
  auto* s = static_cast<H2Connection*>(self)->stream(stream_id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = std::min(length, s->body.size() - s->body_sent);
  std::memcpy(buf, s->body.data() + s->body_sent, n);
  s->body_sent += n;
  if (s->body_sent == s->body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t H2Connection::read_tunnel(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* data_flags, nghttp2_data_source*, void* self) {
  auto* s = static_cast<H2Connection*>(self)->stream(stream_id);
  if (!s || !s->tunnel) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  bool eof = false;
  auto n = s->tunnel->take_output(buf, length, eof);
  if (!n) return NGHTTP2_ERR_DEFERRED;
  if (eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(*n);
}

bool H2Connection::start_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Window updates follow what the tunnels' readers consume, not what arrives.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

void H2Connection::request_complete(std::int32_t stream_id) {
  auto* s = stream(stream_id);
  if (!s || s->dispatched) return;
  s->dispatched = true;
  s->deadline = std::chrono::steady_clock::time_point::max();
  note_idle();
  asio::co_spawn(socket_.get_executor(), handle(stream_id), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      runtime::emit("http", runtime::EventLevel::error, std::string("http2: stream task failed: ") + ex.what());
    }
  });
}

void H2Connection::start_streamed_body(std::int32_t stream_id, std::optional<std::uint64_t> declared) {
  auto* s = stream(stream_id);
  if (!s || s->dispatched) return;
  const bool expect_continue = beast::iequals(s->request[http::field::expect], "100-continue");
  s->body_reader = std::make_shared<H2BodyReader>(socket_.get_executor(), weak_from_this(), stream_id, declared,
                                                  s->max_body, options_.body_idle_timeout, expect_continue);
  // The reader's window: the most of the body held while the handler has not read it.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream_id, kStreamedBodyWindow);
  request_complete(stream_id);
}

void H2Connection::drain(std::int32_t stream_id, std::size_t n) {
  auto* s = stream(stream_id);
  if (!s) return;
  s->drained += n;
  if (s->drained <= kDrainMax) {
    nghttp2_session_consume(session_, stream_id, n);
    wake();
    return;
  }
  nghttp2_session_consume_connection(session_, n);
  stop_draining(stream_id, *s);
}

void H2Connection::stop_draining(std::int32_t stream_id, H2Stream& s) {
  s.draining = false;
  s.drain_until = std::chrono::steady_clock::time_point::max();
  s.reset_after_reply = true;
  if (s.reply_sent) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
  wake();
}

bool H2Connection::screen_head(std::int32_t stream_id, H2Stream& s, bool end_stream) {
  RequestContext ctx{s.request, peer_, true, {}, {}, {}, nullptr};
  ctx.body_follows = !end_stream;
  auto refusal = router_->check(ctx);
  if (!refusal) {
    // Past the head checks: a connection that only had to pass them leaves the pending count.
    if (options_.pending_until_head_checked && router_->has_head_checks()) permit_.reset();
    // A request that passed the checks: the connection leaves its server's admission budget.
    runtime::leave_budget(socket_.get_executor());
    return false;
  }
  s.head_refusal = std::move(*refusal);
  s.reset_after_reply = !end_stream;  // the peer is asked to stop sending the body
  request_complete(stream_id);
  return true;
}

void H2Connection::refuse_body(std::int32_t stream_id) {
  auto* s = stream(stream_id);
  if (!s || s->dispatched) return;
  s->body_too_large = true;
  s->reset_after_reply = true;
  s->request.body().clear();
  s->request.body().shrink_to_fit();
  request_complete(stream_id);
}

std::chrono::steady_clock::time_point H2Connection::expire_requests() {
  const auto now = runtime::now();
  auto next = std::chrono::steady_clock::time_point::max();
  bool expired = false;
  bool carrying = false;  // a stream still in time, or being served
  for (auto& [id, s] : streams_) {
    if (s.expired) continue;
    if (s.draining && s.drain_until <= now) stop_draining(id, s);
    if (s.draining) next = std::min(next, s.drain_until);
    if (!s.dispatched && s.deadline <= now) {
      s.dispatched = s.expired = true;  // nothing more is taken for it
      s.deadline = std::chrono::steady_clock::time_point::max();
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      expired = true;
      continue;
    }
    carrying = true;
    if (!s.dispatched) next = std::min(next, s.deadline);
  }
  // A connection whose only requests ran out of time has nothing left to serve.
  if (expired && !carrying) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  if (expired) wake();
  return next;
}

void H2Connection::submit_reply(std::int32_t stream_id, HttpResponse res, bool head_only, bool open_tunnel) {
  auto* s = stream(stream_id);
  if (!s || dead_) return;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(res.result_int()));
  for (const auto& f : res) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (connection_specific(name)) continue;
    fields.emplace_back(std::move(name), std::string(f.value()));
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : fields) nva.push_back(header_nv(k, v));
  s->body = head_only ? std::string() : std::move(res.body());
  s->body_sent = 0;
  if (open_tunnel && s->tunnel) {
    nghttp2_data_provider prd{};
    prd.read_callback = read_tunnel;
    nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), &prd);
  } else if (s->body.empty()) {
    nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider prd{};
    prd.read_callback = read_body;
    nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), &prd);
  }
  wake();
}

asio::awaitable<void> H2Connection::answer_head_refusal(std::int32_t stream_id, RequestContext& ctx,
                                                       HttpResponse refusal) {
  Reply answer = text_reply(http::status::internal_server_error, "internal error");
  try {
    auto answering = router_->answer_refusal(ctx, std::move(refusal));
    answer = co_await std::move(answering);
  } catch (const std::exception& e) {
    runtime::emit("http", runtime::EventLevel::error, std::string("http: handler failed: ") + e.what());
  }
  auto* res = std::get_if<HttpResponse>(&answer);
  const bool head_only = ctx.request.method() == http::verb::head;
  submit_reply(stream_id, res ? std::move(*res) : text_reply(http::status::internal_server_error, "internal error"),
               head_only);
}

asio::awaitable<void> H2Connection::handle(std::int32_t stream_id) {
  auto self = shared_from_this();
  auto* s = stream(stream_id);
  if (!s) co_return;
  if (s->body_too_large) {
    submit_reply(stream_id, body_refusal(BodyError::too_large), false);
    co_return;
  }
  HttpRequest req = s->request;  // the stream may close while the handler runs
  auto tunnel = s->tunnel;
  auto body = s->body_reader;
  const bool head_only = req.method() == http::verb::head;
  RequestContext ctx{req, peer_, true, {}, {}, {}, body.get()};
  ctx.head_checked = true;  // on the stream's fields, as they came in
  if (s->head_refusal) {
    HttpResponse refusal = std::move(*s->head_refusal);
    s->head_refusal.reset();
    auto refusing = answer_head_refusal(stream_id, ctx, std::move(refusal));
    co_await std::move(refusing);
    co_return;
  }
  Reply reply = text_reply(http::status::internal_server_error, "internal error");
  try {
    auto dispatching = router_->dispatch(ctx);
    reply = co_await std::move(dispatching);
  } catch (const std::exception& e) {
    runtime::emit("http", runtime::EventLevel::error, std::string("http: handler failed: ") + e.what());
  }
  if (body) {
    // A handler that answered before the body ended: the rest is taken in and dropped for a
    // while, so the client can read the answer; a body that failed (or that a client waiting
    // for "100 Continue" never sends) is cut off once the reply is out.
    auto* open = stream(stream_id);
    const bool unfinished = open && !body->finished();
    if (unfinished && (body->failed() || body->continue_pending())) {
      open->reset_after_reply = true;
    } else if (unfinished) {
      open->draining = true;
      open->drain_until = runtime::now() + kDrainTime;
    }
    body->release(unfinished && open->draining);
    if (open && open->draining) deadline_at(open->drain_until);  // the watch takes the drain's end
  }
  if (auto* accept = std::get_if<WsAccept>(&reply)) {
    if (!tunnel) {
      submit_reply(stream_id, text_reply(http::status::bad_request, "websocket: extended CONNECT required"), false);
      co_return;
    }
    if (auto refusal = websocket_handshake_refusal(req, true)) {
      submit_reply(stream_id, std::move(*refusal), false);
      co_return;
    }
    if (dead_ || tunnel->closed()) co_return;
    submit_reply(stream_id, HttpResponse{http::status::ok, 11}, false, true);
    // The stream is open: WebSocket framing runs inside it. Beast opens the server side by
    // answering an HTTP/1.1 upgrade; that answer is not sent (the 200 above is the answer).
    tunnel->discard_http_head();
    WsStream<Http2Tunnel> ws{Http2Tunnel(tunnel)};
    apply_ws_settings(ws, accept->settings, options_.handshake_timeout);
    HttpRequest upgrade{http::verb::get, req.target(), 11};
    upgrade.set(http::field::host, req[http::field::host].empty() ? beast::string_view("localhost") : req[http::field::host]);
    upgrade.set(http::field::connection, "upgrade");
    upgrade.set(http::field::upgrade, "websocket");
    upgrade.set(http::field::sec_websocket_version, "13");
    upgrade.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
    auto [ec] = co_await ws.async_accept(upgrade, kTuple);
    if (ec) co_return;
    permit_.reset();  // the connection carries a WebSocket session from here on
    auto session = accept->on_open(std::make_unique<BeastWsConn<Http2Tunnel>>(std::move(ws)));
    co_await std::move(session);
    co_return;
  }
  if (auto* streamed = std::get_if<StreamedReply>(&reply)) {
    // Gathered into one body here; a failure part-way resets the stream.
    HttpResponse whole = std::move(streamed->head);
    whole.body().clear();
    while (!head_only) {
      auto asking = streamed->next();
      auto chunk = co_await std::move(asking);
      if (!chunk) {
        reply = text_reply(http::status::internal_server_error, "internal error");
        whole = std::move(std::get<HttpResponse>(reply));
        break;
      }
      if (!*chunk) break;
      whole.body() += **chunk;
    }
    reply = std::move(whole);
  }
  auto& res = std::get<HttpResponse>(reply);
  submit_reply(stream_id, std::move(res), head_only);
}

asio::awaitable<void> H2Connection::writer() {
  auto self = shared_from_this();
  std::string out;
  runtime::Timer stall(socket_.get_executor());
  while (!dead_) {
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        dead_ = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out.size() >= 64 * 1024) break;
    }
    if (!out.empty()) {
      // A peer that takes nothing for so long is gone (or never reads): the connection ends.
      using namespace asio::experimental::awaitable_operators;
      stall.expires_after(std::chrono::duration_cast<runtime::Timer::duration>(options_.body_timeout));
      auto writing = asio::async_write(socket_, asio::buffer(out), kTuple);
      auto timing = stall.async_wait(kTuple);
      auto done = co_await (std::move(writing) || std::move(timing));
      if (done.index() == 1 || std::get<0>(std::get<0>(done))) dead_ = true;
      continue;
    }
    if (dead_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
    wake_.expires_at(runtime::Timer::time_point::max());
    co_await wake_.async_wait(kTuple);
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

void H2Connection::note_idle() {
  if (!permit_) return;
  permit_->idle(std::none_of(streams_.begin(), streams_.end(),
                             [](const auto& kv) { return kv.second.dispatched && !kv.second.expired; }));
}

void H2Connection::finish() {
  dead_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    if (s.tunnel) s.tunnel->on_close();
    if (s.body_reader) s.body_reader->on_close();
  }
  wake();
  deadline_.cancel();  // the watch ends
}

asio::awaitable<void> H2Connection::watch() {
  auto self = shared_from_this();
  const auto idle_time = std::chrono::duration_cast<runtime::Timer::duration>(options_.idle_timeout);
  while (!dead_) {
    // Without open streams the connection may idle only so long; with streams, each request
    // must be complete by its deadline (none while every stream is being answered).
    auto next = expire_requests();
    note_idle();
    if (dead_) break;
    deadline_.expires_at(streams_.empty() ? quiet_since_ + idle_time : next);
    co_await deadline_.async_wait(kTuple);  // due, or cancelled to be armed again
    if (dead_) break;
    if (streams_.empty() && runtime::now() >= quiet_since_ + idle_time) {
      // Idle: the reading loop ends the connection. Cancelling the read loses nothing now.
      dead_ = true;
      error_code ignored;
      socket_.cancel(ignored);
      wake();
      break;
    }
  }
}

asio::awaitable<void> H2Connection::run(beast::flat_buffer preread) {
  auto self = shared_from_this();
  // A frame that never reaches its end (the server's runtime stopped under it) still ends every
  // stream: a tunnel's pending read holds its WebSocket session, whose frame holds this
  // connection, and nothing else would ever let go of either.
  struct Finisher {
    H2Connection* c;
    ~Finisher() {
      if (!c->dead_) c->finish();
    }
  } finisher{this};
  if (!start_session()) co_return;
  // While no request is being answered the gate may close the connection to make room.
  if (permit_) {
    permit_->on_shed([weak = weak_from_this(), ex = socket_.get_executor()] {
      asio::post(ex, [weak] {
        auto c = weak.lock();
        if (!c) return;
        error_code ignored;
        c->socket_.cancel(ignored);
        c->finish();
      });
    });
  }
  quiet_since_ = runtime::now();
  asio::co_spawn(socket_.get_executor(), writer(), asio::detached);
  asio::co_spawn(socket_.get_executor(), watch(), asio::detached);
  auto feed = [this](const void* data, std::size_t n) {
    auto rv = nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data), n);
    wake();
    return rv >= 0;
  };
  bool ok = feed(preread.cdata().data(), preread.size());
  std::vector<char> buf(64 * 1024);
  // The reading loop only reads: a read raced by a timer could lose the bytes it took (the
  // deadlines are the watch's, which cancels the read only to end the connection).
  while (ok && !dead_ && nghttp2_session_want_read(session_)) {
    note_idle();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kTuple);
    if (ec || dead_) break;
    quiet_since_ = runtime::now();
    ok = feed(buf.data(), n);
  }
  finish();  // the writer ends and shuts the socket
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, beast::flat_buffer preread, tcp::endpoint peer,
                                  std::shared_ptr<const Router> router, const HttpServerOptions& options,
                                  std::optional<PendingConnections::Permit> permit) {
  auto conn = std::make_shared<H2Connection>(std::move(socket), peer, std::move(router), options, std::move(permit));
  auto running = conn->run(std::move(preread));
  co_await std::move(running);
}

}  // namespace nilvo::net
