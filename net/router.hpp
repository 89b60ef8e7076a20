#pragma once
// Method and path routing for our HTTP servers.
//
//   Router r;
//   r.route(http::verb::get, "/tag/resolve/{tag}", handler);
//
// Patterns are literal segments and single-segment parameters in braces; a parameter matches
// exactly one non-empty segment and reaches the handler percent-decoded. No path is rewritten
// (no trailing-slash redirect). Dispatch: no pattern matches -> 404 with an empty body; the
// path matches but the method has no handler -> 405 with an `Allow` header naming the path's
// methods; a GET handler also serves HEAD (its reply's body is dropped, its length kept).
// Layers wrap every request, the 404 and 405 answers included: each gets the request and the
// rest of the stack, and may answer itself or pass the request on (the first added is the
// outermost). The table is filled before serving and read-only afterwards.
//
// Request bodies: a handler may name the largest body it takes; the server reads no more and
// refuses a larger declared length before reading any of it. A handler that names none takes
// up to the server's `max_body`. A route added with `route_streamed` takes its body as a stream
// instead: the handler runs once the fields are in and reads the body through `ctx.body` (see
// net/body_reader.hpp), at most `cap` bytes (a larger declared length is refused with 413
// before the handler runs), over HTTP/1.1 and HTTP/2 alike.
//
// Head checks (`check_head`) judge a request by its line and fields alone: the server runs them
// as soon as the head is in, before it reads any byte of the body, and a request that one of
// them answers is answered (through the layers, like every reply) and its connection closed
// without its body being read. Access rules belong there, so that a request that may not be
// served costs no body. A request dispatched without a server (tests) meets them in `dispatch`.

#include "net/body_reader.hpp"
#include "net/http_reply.hpp"
#include "net/websocket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nilvo::net {

struct RequestContext {
  const HttpRequest& request;
  boost::asio::ip::tcp::endpoint peer;         // the TCP peer of the connection
  bool http2 = false;                          // came over HTTP/2 (extended CONNECT for WebSocket)
  std::map<std::string, std::string> params;   // path parameters, percent-decoded
  std::string_view path;                       // the target before "?"
  std::string_view query;                      // the target after "?", raw ("" when none)
  BodyReader* body = nullptr;                  // the body of a streamed route (set for those only)
  // A body follows the head: a declared length above zero, chunked coding, or (HTTP/2) DATA
  // frames still to come. Set by the server before the head checks run.
  bool body_follows = false;
  bool head_checked = false;                   // the head checks have run (set by `screen`)
};

// A reply whose body is sent chunk by chunk as `next` gives them (a large stored object): the
// head's status and fields go first (its Content-Length set by the handler; its body unused),
// then each chunk; `next` is asked for the next chunk only once the previous one is written.
// nullopt ends the body; an error cuts the connection off. The server drops the reply (and
// `next` with what it holds) when the body ended or the transfer broke off. Over HTTP/2 the
// chunks are gathered and sent as one body.
struct StreamedReply {
  using Next = std::function<boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>()>;
  HttpResponse head;
  Next next;
};

// What a handler answers: a reply, the acceptance of a WebSocket, or a streamed reply.
using Reply = std::variant<HttpResponse, WsAccept, StreamedReply>;

using Handler = std::function<boost::asio::awaitable<Reply>(RequestContext&)>;
// A request layer: the request and the rest of the stack (call it to pass the request on).
using Layer = std::function<boost::asio::awaitable<Reply>(RequestContext&, const Handler& next)>;
// A head check: an answer refuses the request (or answers it in the check's place), nothing
// lets it go on. It sees the request's fields, `path`, `query`, `peer` and `body_follows`, never
// a body, and must not wait.
using HeadCheck = std::function<std::optional<HttpResponse>(const RequestContext&)>;

class Router {
 public:
  // Adds one endpoint; a second handler for the same method and pattern replaces the first.
  // `max_body`: the largest request body the handler takes (0: none); unset: the server's.
  Router& route(http::verb method, std::string_view pattern, Handler handler,
                std::optional<std::size_t> max_body = std::nullopt);
  // Adds one endpoint that takes its body as a stream of at most `cap` bytes.
  Router& route_streamed(http::verb method, std::string_view pattern, Handler handler, std::uint64_t cap);
  // Adds a layer inside those added before.
  Router& wrap(Layer layer);
  // Adds a head check after those added before (the first that answers decides).
  Router& check_head(HeadCheck check);

  // Runs the head checks on `ctx` (once: a second call answers nothing), after filling its
  // `path` and `query`: the refusal of the first that refuses, as it made it; nothing when the
  // request may go on to its body and its handler. Never waits.
  std::optional<HttpResponse> check(RequestContext& ctx) const;
  // A head check's refusal passed through the layers, as a handler's reply would be.
  boost::asio::awaitable<Reply> answer_refusal(RequestContext& ctx, HttpResponse refusal) const;
  // check, then answer_refusal: the answer to send instead of reading the body, or nothing.
  boost::asio::awaitable<std::optional<Reply>> screen(RequestContext& ctx) const;
  bool has_head_checks() const { return !head_checks_.empty(); }

  // The largest request body the handler reached by `method` and `target` takes: its own limit,
  // or `fallback` when it named none; nullopt when no handler would run (404, 405, bad path).
  std::optional<std::size_t> body_limit(http::verb method, std::string_view target,
                                        std::size_t fallback) const;

  // Whether the handler reached by `method` and `target` takes its body as a stream.
  bool streams_body(http::verb method, std::string_view target) const;

  // Runs the head checks when the server has not (`screen`), then the matching handler (or
  // makes the 404/405 reply), inside the layers.
  boost::asio::awaitable<Reply> dispatch(RequestContext& ctx) const;

  // The `Allow` text of a pattern's methods, e.g. "GET, HEAD, POST"; for tests and 405s.
  static std::string allow_text(const std::vector<http::verb>& methods);

 private:
  struct Endpoint {
    Handler handler;
    std::optional<std::size_t> max_body;
    bool streamed = false;
  };
  struct Entry {
    std::vector<std::string> segments;  // "{name}" marks a parameter
    std::map<http::verb, Endpoint> handlers;
  };
  const Endpoint* find(http::verb method, std::string_view target) const;
  const Entry* match(std::string_view path, std::map<std::string, std::string>& params,
                     bool& bad_escape) const;
  // The endpoint that serves `method` on `e` (HEAD falls back to GET), or nullptr.
  static const Endpoint* endpoint(const Entry& e, http::verb method);
  // The layers from `first` inward, around `innermost`.
  boost::asio::awaitable<Reply> run_layers(std::size_t first, RequestContext& ctx, const Handler& innermost) const;
  boost::asio::awaitable<Reply> dispatch_routes(RequestContext& ctx) const;
  std::vector<Entry> entries_;
  std::vector<Layer> layers_;
  std::vector<HeadCheck> head_checks_;
};

}  // namespace nilvo::net
