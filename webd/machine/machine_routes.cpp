/*
 * Answers the requests for pairing codes, network interfaces and the diagnostics ledger.
 * add_machine_routes binds each path to a coroutine handler; the public helpers
 * gencode_style_words and interfaces_json hold the parsing and formatting, apart from the HTTP
 * work. Ledger reads and deletion are handed to the blocking pool while the handler waits, whereas
 * codes and interfaces are produced directly in the handler. Clearing is the one route here that
 * changes stored data, so it alone needs the shared state, for its CSRF token.
 */
#include "webd/machine/machine_routes.hpp"

#include "agent/runner/ledger_files.hpp"
#include "agent/session/diagnostics_log.hpp"
#include "core/code.hpp"
#include "runtime/blocking_pool.hpp"
#include "webd/shell/csrf.hpp"

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

// Without this header a cache could answer a later request with an earlier code or an outdated
// list.
net::HttpResponse no_store(net::HttpResponse reply) {
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

}  // namespace

// Decodes one "&"-separated pair at a time, so a repeated `style` is noticed here, however
// parse_query treats repeated keys. "a=1&style=words" gives true, "style=Words" gives false, and
// "style=words&style=words" is refused although both values agree.
std::expected<bool, std::string> gencode_style_words(std::string_view query) {
  std::optional<std::string> style;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // The last pair has no "&" and must empty the query explicitly: npos + 1 wraps to 0, so substr
    // would return the same text and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto decoded = net::parse_query(pair);
    if (!decoded) return std::unexpected(decoded.error());
    auto it = decoded->find("style");
    if (it == decoded->end()) continue;
    if (style) return std::unexpected(std::string("duplicate field `style`"));
    style = it->second;
  }
  // An absent `style` leaves the optional empty, which compares unequal to "words", so the answer
  // is false.
  return style == "words";
}

nlohmann::json interfaces_json(const std::vector<agent::LocalInterface>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) {
    list.push_back(nlohmann::json{{"name", e.name},
                                  {"ip", e.addr.to_string()},
                                  {"index", e.index ? nlohmann::json(*e.index) : nlohmann::json(nullptr)},
                                  {"reachable", e.usable},
                                  {"virtual", e.is_virtual}});
  }
  return nlohmann::json{{"interfaces", std::move(list)}};
}

namespace {

asio::awaitable<net::Reply> gencode_handler(net::RequestContext& ctx) {
  auto words = gencode_style_words(ctx.query);
  // Covers a query that cannot be decoded as well as a doubled `style`; no code is generated for
  // either.
  if (!words) co_return net::query_refusal(words.error());
  const std::string code = *words ? core::gen_word_code() : core::gen_pairing_code();
  co_return no_store(net::json_reply(http::status::ok, nlohmann::json{{"code", code}}));
}

asio::awaitable<net::Reply> interfaces_handler(net::RequestContext&) {
  co_return no_store(net::json_reply(http::status::ok, interfaces_json(agent::list_interfaces())));
}

asio::awaitable<net::Reply> diagnostics_handler(net::RequestContext&) {
  // Segments are read and decrypted: the blocking pool, not a runtime worker.
  auto loading = runtime::run_blocking([] { return agent::ledger_load(); });
  const agent::LedgerStatus status = co_await std::move(loading);
  co_return no_store(net::json_reply(http::status::ok, agent::ledger_summary_json(status, agent::diagnostics_enabled())));
}

// The state is taken by value, so the coroutine holds its own share of it while it waits for the
// pool.
asio::awaitable<net::Reply> diagnostics_clear_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  auto clearing = runtime::run_blocking([] { return agent::ledger_clear(); });
  auto removed = co_await std::move(clearing);
  if (!removed) co_return net::text_reply(http::status::internal_server_error, removed.error());
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}, {"removed", *removed}});
}

}  // namespace

void add_machine_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto get = http::verb::get;
  routes.add(get, "/api/gencode", {gencode_handler});
  routes.add(get, "/api/interfaces", {interfaces_handler});
  routes.add(get, "/api/diagnostics", {diagnostics_handler});
  routes.add(http::verb::post, "/api/diagnostics/clear",
             {[state](net::RequestContext& ctx) { return diagnostics_clear_handler(state, ctx); }});
}

}  // namespace nilvo::webd
