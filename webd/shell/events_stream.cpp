#include "webd/shell/events_stream.hpp"

#include "runtime/clock.hpp"
#include "runtime/timer.hpp"
#include "webd/shell/guards.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

// A batch: at most this many frames, and no more frames once it holds this many bytes.
constexpr std::size_t kBatchFrames = 256;
constexpr std::size_t kBatchBytes = 64 * 1024;
// Writes of a burst are this far apart at least: the frames that come meanwhile (a folder's
// files end faster than that) go out together in one write, so the page and the daemon wake once
// for them. A frame after a quiet spell goes out at once.
constexpr auto kWriteSpacing = std::chrono::milliseconds(10);

// Writes `texts` as text messages, in batches; false when the socket is gone.
asio::awaitable<bool> write_texts(net::WebSocketConn& conn, std::span<const std::string_view> texts) {
  while (!texts.empty()) {
    std::size_t count = 0, bytes = 0;
    while (count < texts.size() && count < kBatchFrames && bytes < kBatchBytes) bytes += texts[count++].size();
    auto writing = conn.write_many(false, texts.first(count));
    if (co_await std::move(writing)) co_return false;
    texts = texts.subspan(count);
  }
  co_return true;
}

// The replay and the pending prompts, as the page is sent them on connecting.
asio::awaitable<bool> write_events(net::WebSocketConn& conn, const std::vector<ProgressEvent>& events) {
  std::vector<std::string> encoded;
  encoded.reserve(events.size());
  for (const auto& event : events) encoded.push_back(encode_ws_event(WsEvent(event)));
  const std::vector<std::string_view> texts(encoded.begin(), encoded.end());
  auto writing = write_texts(conn, texts);
  co_return co_await std::move(writing);
}

bool batch_full(const std::vector<EventFrame>& batch) {
  std::size_t bytes = 0;
  for (const auto& frame : batch) bytes += frame->size();
  return batch.size() >= kBatchFrames || bytes >= kBatchBytes;
}

// Takes the frames already queued behind those in `batch`, without waiting (up to a batch).
void take_queued(runtime::BroadcastReceiver<EventFrame>& events, std::vector<EventFrame>& batch) {
  std::size_t bytes = 0;
  for (const auto& frame : batch) bytes += frame->size();
  while (batch.size() < kBatchFrames && bytes < kBatchBytes) {
    auto next = events.try_recv();
    if (!next) {
      if (next.error().kind == runtime::BroadcastError::lagged) continue;
      break;  // nothing more yet, or closed (the next wait says so)
    }
    bytes += (*next)->size();
    batch.push_back(std::move(*next));
  }
}

// Waits for the next frame, then takes the frames already queued behind it. When the last write
// was less than kWriteSpacing ago and took less than a full batch, it first waits out the rest of
// the spacing and takes what came meanwhile; after a full batch it goes on at once, so a pump
// keeps up with any rate of frames as before. False once every sender is gone and everything
// was read.
asio::awaitable<bool> next_batch(runtime::BroadcastReceiver<EventFrame>& events, std::vector<EventFrame>& batch,
                                 std::optional<runtime::SteadyTime> last_write) {
  batch.clear();
  for (;;) {
    auto receiving = events.recv();
    auto next = co_await std::move(receiving);
    if (next) {
      batch.push_back(std::move(*next));
      break;
    }
    if (next.error().kind != runtime::BroadcastError::lagged) co_return false;  // every sender gone
  }
  take_queued(events, batch);
  if (last_write && !batch_full(batch) && runtime::now() < *last_write + kWriteSpacing) {
    auto pausing = runtime::sleep_until(*last_write + kWriteSpacing);
    co_await std::move(pausing);
    take_queued(events, batch);
  }
  co_return true;
}

asio::awaitable<void> forward(net::WebSocketConn& conn, std::shared_ptr<LiveSessions> live) {
  // Subscribed before the replay: an event sent meanwhile comes twice rather than never.
  auto events = live->subscribe_frames();
  auto replay = live->progress_snapshot();
  const auto recorded = co_await std::move(replay);
  auto replaying = write_events(conn, recorded);
  if (!co_await std::move(replaying)) co_return;
  const auto prompts = live->pending_prompts();
  auto prompting = write_events(conn, prompts);
  if (!co_await std::move(prompting)) co_return;
  std::vector<EventFrame> batch;
  std::vector<std::string_view> texts;
  std::optional<runtime::SteadyTime> last_write;  // of a batch that was not full
  for (;;) {
    auto taking = next_batch(events, batch, last_write);
    if (!co_await std::move(taking)) co_return;
    texts.clear();
    for (const auto& frame : batch) texts.emplace_back(*frame);
    auto writing = conn.write_many(false, texts);
    if (co_await std::move(writing)) co_return;
    last_write = batch_full(batch) ? std::nullopt : std::optional(runtime::now());
  }
}

// Reads until the page closes the socket or the connection breaks.
asio::awaitable<void> drain(net::WebSocketConn& conn) {
  for (;;) {
    auto reading = conn.read();
    auto message = co_await std::move(reading);
    if (!message) co_return;
  }
}

// The refusals of a request that is not a WebSocket opening handshake.
std::optional<net::HttpResponse> handshake_refusal(const net::HttpRequest& req) {
  const auto plain = [](http::status status, std::string_view text) { return net::text_reply(status, text); };
  if (req.method() != http::verb::get) return plain(http::status::method_not_allowed, "Request method must be `GET`");
  if (!http::token_list{req[http::field::connection]}.exists("upgrade")) {
    return plain(http::status::bad_request, "Connection header did not include 'upgrade'");
  }
  if (!boost::beast::iequals(req[http::field::upgrade], "websocket")) {
    return plain(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  if (req[http::field::sec_websocket_version] != "13") {
    return plain(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (req.find(http::field::sec_websocket_key) == req.end()) {
    return plain(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> events_pump(std::unique_ptr<net::WebSocketConn> conn, std::shared_ptr<LiveSessions> live) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = *conn;
  auto racing = forward(socket, std::move(live)) || drain(socket);
  co_await std::move(racing);
}

asio::awaitable<net::Reply> events_handler(const WebdState& state, net::RequestContext& ctx) {
  if (auto refusal = handshake_refusal(ctx.request)) co_return std::move(*refusal);
  static const std::vector<std::string> kNone;
  const auto& allowed = state.allowed_hosts ? *state.allowed_hosts : kNone;
  std::optional<asio::ip::address> peer;
  if (!(ctx.peer.port() == 0 && ctx.peer.address().is_unspecified())) peer = ctx.peer.address();
  const bool origin_sent = ctx.request.find(http::field::origin) != ctx.request.end();
  // The guards let the request through: a token header here is the right one.
  const bool header_client = header_token(ctx.request).has_value();
  if (!is_local_origin(ctx.request, allowed, peer, state.port) || (!origin_sent && !header_client)) {
    co_return net::text_reply(http::status::forbidden, kForeignSocketText);
  }
  net::WsAccept accept;
  accept.settings.max_message = 64 * 1024;  // the page sends nothing of its own
  accept.on_open = [live = state.live](std::unique_ptr<net::WebSocketConn> conn) {
    return events_pump(std::move(conn), live);
  };
  co_return accept;
}

}  // namespace nilvo::webd
