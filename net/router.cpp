#include "net/router.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>

namespace nilvo::net {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

Router& Router::route(http::verb method, std::string_view pattern, Handler handler,
                      std::optional<std::size_t> max_body) {
  std::vector<std::string> segs;
  for (auto s : split_path(pattern)) segs.emplace_back(s);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.segments == segs; });
  if (it == entries_.end()) {
    entries_.push_back(Entry{std::move(segs), {}});
    it = std::prev(entries_.end());
  }
  it->handlers[method] = Endpoint{std::move(handler), max_body};
  return *this;
}

Router& Router::route_streamed(http::verb method, std::string_view pattern, Handler handler, std::uint64_t cap) {
  route(method, pattern, std::move(handler), static_cast<std::size_t>(cap));
  std::vector<std::string> segs;
  for (auto s : split_path(pattern)) segs.emplace_back(s);
  for (auto& e : entries_) {
    if (e.segments == segs) e.handlers[method].streamed = true;
  }
  return *this;
}

const Router::Endpoint* Router::endpoint(const Entry& e, http::verb method) {
  auto h = e.handlers.find(method);
  if (h == e.handlers.end() && method == http::verb::head) h = e.handlers.find(http::verb::get);
  return h == e.handlers.end() ? nullptr : &h->second;
}

const Router::Endpoint* Router::find(http::verb method, std::string_view target) const {
  std::map<std::string, std::string> params;
  bool bad_escape = false;
  const Entry* e = match(target.substr(0, target.find('?')), params, bad_escape);
  if (e == nullptr || bad_escape) return nullptr;
  return endpoint(*e, method);
}

std::optional<std::size_t> Router::body_limit(http::verb method, std::string_view target,
                                              std::size_t fallback) const {
  const Endpoint* ep = find(method, target);
  if (ep == nullptr) return std::nullopt;
  return ep->max_body.value_or(fallback);
}

bool Router::streams_body(http::verb method, std::string_view target) const {
  const Endpoint* ep = find(method, target);
  return ep != nullptr && ep->streamed;
}

const Router::Entry* Router::match(std::string_view path, std::map<std::string, std::string>& params,
                                   bool& bad_escape) const {
  auto segs = split_path(path);
  if (segs.empty()) return nullptr;
  for (const auto& e : entries_) {
    if (e.segments.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (is_param(e.segments[i])) {
        ok = !segs[i].empty();
      } else {
        ok = e.segments[i] == segs[i];
      }
    }
    if (!ok) continue;
    params.clear();
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (!is_param(e.segments[i])) continue;
      auto pct = boost::urls::make_pct_string_view(segs[i]);
      if (!pct) {
        bad_escape = true;
        return &e;
      }
      std::string name = e.segments[i].substr(1, e.segments[i].size() - 2);
      params[name] = pct->decode();
    }
    return &e;
  }
  return nullptr;
}

std::string Router::allow_text(const std::vector<http::verb>& methods) {
  std::vector<std::string> names;
  for (auto m : methods) {
    names.emplace_back(http::to_string(m));
    if (m == http::verb::get) names.emplace_back("HEAD");
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

Router& Router::wrap(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

Router& Router::check_head(HeadCheck check) {
  head_checks_.push_back(std::move(check));
  return *this;
}

namespace {

void split_target(RequestContext& ctx) {
  std::string_view target = ctx.request.target();
  auto q = target.find('?');
  ctx.path = target.substr(0, q);
  ctx.query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace

std::optional<HttpResponse> Router::check(RequestContext& ctx) const {
  if (ctx.head_checked) return std::nullopt;
  ctx.head_checked = true;
  split_target(ctx);
  for (const auto& check : head_checks_) {
    if (auto answer = check(ctx)) return answer;
  }
  return std::nullopt;
}

boost::asio::awaitable<Reply> Router::answer_refusal(RequestContext& ctx, HttpResponse refusal) const {
  // The refusal meets the layers as a handler's reply would (their headers, their logging).
  const Handler inner = [&refusal](RequestContext&) -> boost::asio::awaitable<Reply> { co_return std::move(refusal); };
  auto running = run_layers(0, ctx, inner);
  co_return co_await std::move(running);
}

boost::asio::awaitable<std::optional<Reply>> Router::screen(RequestContext& ctx) const {
  auto refusal = check(ctx);
  if (!refusal) co_return std::nullopt;
  auto answering = answer_refusal(ctx, std::move(*refusal));
  Reply reply = co_await std::move(answering);
  co_return reply;
}

boost::asio::awaitable<Reply> Router::dispatch(RequestContext& ctx) const {
  auto screening = screen(ctx);
  if (auto refused = co_await std::move(screening)) co_return std::move(*refused);
  split_target(ctx);
  const Handler routes = [this](RequestContext& c) { return dispatch_routes(c); };
  auto running = run_layers(0, ctx, routes);
  co_return co_await std::move(running);
}

boost::asio::awaitable<Reply> Router::run_layers(std::size_t first, RequestContext& ctx,
                                                 const Handler& innermost) const {
  if (first == layers_.size()) {
    auto inner = innermost(ctx);
    co_return co_await std::move(inner);
  }
  const Handler next = [this, first, &innermost](RequestContext& c) { return run_layers(first + 1, c, innermost); };
  auto layer = layers_[first](ctx, next);
  co_return co_await std::move(layer);
}

boost::asio::awaitable<Reply> Router::dispatch_routes(RequestContext& ctx) const {
  bool bad_escape = false;
  const Entry* e = match(ctx.path, ctx.params, bad_escape);
  if (e == nullptr) co_return empty_reply(http::status::not_found);
  if (bad_escape) co_return text_reply(http::status::bad_request, "malformed path parameter");
  http::verb method = ctx.request.method();
  bool head = method == http::verb::head && !e->handlers.contains(http::verb::head);
  const Endpoint* h = endpoint(*e, method);
  if (h == nullptr) {
    std::vector<http::verb> methods;
    for (const auto& [m, _] : e->handlers) methods.push_back(m);
    HttpResponse res = empty_reply(http::status::method_not_allowed);
    res.set(http::field::allow, allow_text(methods));
    co_return res;
  }
  // A streamed route whose body the server collected (HTTP/2, a direct call) reads it from memory.
  std::optional<MemoryBodyReader> collected;
  if (h->streamed && ctx.body == nullptr) {
    collected.emplace(ctx.request.body(), h->max_body.value_or(0));
    ctx.body = &*collected;
  }
  auto handling = h->handler(ctx);
  Reply reply = co_await std::move(handling);
  if (collected) ctx.body = nullptr;
  if (head) {
    if (auto* res = std::get_if<HttpResponse>(&reply)) {
      auto length = res->body().size();
      res->body().clear();
      res->content_length(length);
    } else if (auto* streamed = std::get_if<StreamedReply>(&reply)) {
      HttpResponse head = std::move(streamed->head);  // the body is never asked for
      head.body().clear();
      reply = std::move(head);
    }
  }
  co_return reply;
}

}  // namespace nilvo::net
