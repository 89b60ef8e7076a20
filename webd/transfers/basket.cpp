#include "webd/transfers/basket.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "signal/cells.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/transfers/picked_guard.hpp"
#include "webd/shell/session_table.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

struct HostRemoveReq {
  std::string transfer_id;
  std::uint64_t id = 0;
  static core::JsonResult<HostRemoveReq> read(const core::JsonNode& v) {
    HostRemoveReq r;
    auto ok = core::read_struct(v, {"HostRemoveReq"},
                                {core::required_field("transferId", r.transfer_id), core::required_field("id", r.id)});
    if (!ok) return std::unexpected(ok.error());
    return r;
  }
};

struct HostAddReq {
  std::string transfer_id;
  std::vector<std::string> paths;
  static core::JsonResult<HostAddReq> read(const core::JsonNode& v) {
    HostAddReq r;
    auto ok = core::read_struct(v, {"HostAddReq"},
                                {core::required_field("transferId", r.transfer_id), core::required_field("paths", r.paths)});
    if (!ok) return std::unexpected(ok.error());
    return r;
  }
};

net::HttpResponse no_host() { return net::text_reply(http::status::not_found, kNoHostSessionText); }

// Body, CSRF, then the basket: the checks every basket route runs in this order.
template <class Req, class Work>
net::Handler basket_route(std::shared_ptr<const WebdState> state, Work work) {
  return [state, work](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    auto reading = read_json_body<Req>(ctx);
    auto req = co_await std::move(reading);
    if (!req) co_return std::move(req.error());
    if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
    auto looking = lookup_host_state(state->live, req->transfer_id);
    auto host = co_await std::move(looking);
    if (!host) co_return no_host();
    co_return work(*req, host);
  };
}

// The background job that hashes the basket's new files on the blocking pool.
asio::awaitable<void> hash_pending_files(agent::HostStatePtr host, std::vector<agent::HashJob> new_files) {
  auto running = runtime::run_blocking(
      [host, new_files = std::move(new_files)]() mutable { agent::hash_files(host, std::move(new_files)); });
  co_await std::move(running);
}

}  // namespace

asio::awaitable<agent::HostStatePtr> lookup_host_state(std::shared_ptr<LiveSessions> live, std::string transfer_id) {
  auto looking = lookup_host_catalog(std::move(live), std::move(transfer_id));
  co_return co_await std::move(looking);
}

nlohmann::ordered_json host_files_json(agent::HostState& host) {
  const auto rows = agent::catalog_file_list(host);  // copied under the lock, built after it
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::size_t index = 0;
  for (const auto& r : rows) {
    files.push_back({{"hashEtaMs", r.pending && r.hash_eta_ms >= 1 ? r.hash_eta_ms : 0},
                     {"hashing", r.pending},
                     {"id", r.id},
                     {"index", index++},
                     {"name", r.name},
                     {"relPath", r.rel_path},
                     {"size", r.size}});
  }
  return nlohmann::ordered_json{{"files", std::move(files)}};
}

bool remove_host_file(agent::HostState& host, std::uint64_t id) {
  std::optional<agent::CatalogEntry> removed;  // released after the lock
  {
    std::lock_guard lock(host.entries_mutex);
    auto it = std::find_if(host.entries.begin(), host.entries.end(),
                           [id](const agent::CatalogEntry& e) { return agent::entry_id(e) == id; });
    if (it == host.entries.end()) return false;
    removed = std::move(*it);
    host.entries.erase(it);
  }
  host.raise_changed();
  return true;
}

void clear_host_basket(agent::HostState& host) {
  std::vector<agent::CatalogEntry> files;
  {
    std::lock_guard lock(host.entries_mutex);
    files.swap(host.entries);
  }
  {
    std::lock_guard lock(host.dirs_mutex);
    host.empty_dirs.clear();
  }
  host.raise_changed();
}

std::string plan_size_text(std::uint64_t bytes) {
  const double d = static_cast<double>(bytes);
  if (bytes >= (1ull << 30)) return fmt::format("{:.1f} GB", d / static_cast<double>(1ull << 30));
  if (bytes >= (1ull << 20)) return fmt::format("{:.1f} MB", d / static_cast<double>(1ull << 20));
  return fmt::format("{:.0f} KB", d / 1024.0);
}

void drop_oversize_files(agent::HostState& host, std::vector<std::string>& notices) {
  const auto plan = signal::session_cell_get();
  if (!plan || plan->max_bytes == 0) return;
  for (const auto& [name, size] : agent::retain_catalog_entries(host, plan->max_bytes)) {
    notices.push_back(fmt::format("{} ({}) exceeds your {} plan limit ({}) — upgrade at {}", name,
                                  plan_size_text(size), plan->plan, plan_size_text(plan->max_bytes), kPricingPage));
  }
}

agent::BuildResult add_host_paths(agent::HostState& host, const std::vector<std::string>& paths) {
  agent::BuildResult out;
  for (const auto& path : paths) {
    auto built = agent::build_catalog(host, path);
    if (!built) {
      out.skipped.push_back(path + ": " + built.error());
      continue;
    }
    std::move(built->jobs.begin(), built->jobs.end(), std::back_inserter(out.jobs));
    std::move(built->skipped.begin(), built->skipped.end(), std::back_inserter(out.skipped));
  }
  drop_oversize_files(host, out.skipped);
  return out;
}

void add_basket_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto post = http::verb::post;
  routes.add(post, "/api/host/files", {
      basket_route<EndReq>(state, [](const EndReq&, agent::HostStatePtr& host) -> net::Reply {
        return net::json_reply(http::status::ok, host_files_json(*host));
      }),
      BodyKind::Json});
  routes.add(post, "/api/host/remove", {
      basket_route<HostRemoveReq>(state, [](const HostRemoveReq& req, agent::HostStatePtr& host) -> net::Reply {
        remove_host_file(*host, req.id);
        return net::empty_reply(http::status::ok);
      }),
      BodyKind::Json});
  routes.add(post, "/api/host/clear", {
      basket_route<EndReq>(state, [](const EndReq&, agent::HostStatePtr& host) -> net::Reply {
        clear_host_basket(*host);
        return net::empty_reply(http::status::ok);
      }),
      BodyKind::Json});
  routes.add(post, "/api/host/add", {
      [state](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
        auto reading = read_json_body<HostAddReq>(ctx);
        auto req = co_await std::move(reading);
        if (!req) co_return std::move(req.error());
        if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
        // Every path is checked before the basket is looked up or anything added.
        if (auto refused = require_picked_paths(*state->picked_paths, req->paths))
          co_return net::text_reply(http::status::forbidden, std::string(kUnpickedHostText) + *refused);
        auto looking = lookup_host_state(state->live, req->transfer_id);
        auto host = co_await std::move(looking);
        if (!host) co_return no_host();
        // The walk reads folders and file metadata: the blocking pool.
        auto walking = runtime::run_blocking([host, paths = std::move(req->paths)] { return add_host_paths(*host, paths); });
        auto added = co_await std::move(walking);
        if (!added.jobs.empty()) {
          runtime::spawn_detached(co_await asio::this_coro::executor, hash_pending_files(host, std::move(added.jobs)));
        }
        co_return net::json_reply(http::status::ok, nlohmann::ordered_json{{"ok", true}, {"skipped", added.skipped}});
      },
      BodyKind::Json});
}

}  // namespace nilvo::webd
