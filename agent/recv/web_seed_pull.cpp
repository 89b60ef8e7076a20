#include "agent/recv/web_seed_pull.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "agent/base/say.hpp"
#include "agent/base/settings.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::expected<std::uint64_t, std::string>> pull(WebSeedPullInputs& in) {
  const auto& m = in.manifest;
  const char* suffix_text = "; skipping this seed for the rest of the transfer";
  std::string suffix = in.ejected ? suffix_text : "";
  // 1. Layer check.
  if (!in.chunk_values || in.chunk_values->size() != static_cast<std::uint64_t>(m.chunk_count))
    co_return std::unexpected(std::string("web-seed: cv layer length does not match the manifest"));
  // 2. Ejected seed.
  if (in.ejected && seed_ejected(*in.ejected, in.url)) co_return std::uint64_t{0};
  // 3. Client settings.
  net::HttpClientOptions opts;
  opts.connect_timeout = std::chrono::seconds(5);
  opts.timeout = std::chrono::seconds(60);
  opts.follow_redirects = false;
  // 4. Seed check.
  if (!web_seed_allow_local()) {
    std::expected<std::optional<SeedPin>, std::string> checked;
    try {
      auto url = in.url;
      auto resolver = in.resolver;
      auto check_job = [url, resolver] { return web_seed_url_check(url, resolver); };
      checked = co_await runtime::run_blocking(std::move(check_job));
    } catch (const std::exception& e) {
      co_return std::unexpected(fmt::format("web-seed: resolver task failed: {}", e.what()));
    }
    if (!checked) co_return std::unexpected(checked.error());
    if (*checked) opts.resolve.push_back(seed_resolve_entry(**checked));
  }
  // 5. Client.
  auto client = in.client ? in.client : net::make_curl_http_client();
  if (!client) co_return std::unexpected(std::string("web-seed client: cannot create the client"));
  // 6. The pass.
  auto pass = std::make_shared<SeedPass>();
  pass->url = in.url;
  pass->client = client;
  pass->client_options = opts;
  pass->size = static_cast<std::uint64_t>(m.size);
  pass->chunk_size = static_cast<std::uint64_t>(m.chunk_size);
  pass->chunk_count = static_cast<std::uint64_t>(m.chunk_count);
  pass->cvs = in.chunk_values;
  pass->target = in.target;
  pass->timings = in.timings;
  std::optional<std::chrono::milliseconds> pull_time;
  std::uint64_t queued_for_default = 0;
  for (std::uint64_t i = 0; i < pass->chunk_count; ++i) queued_for_default += in.target.is_marked(i) ? 0 : 1;
  if (auto env = web_seed_pull_deadline()) {
    if (*env) pull_time = std::chrono::duration_cast<std::chrono::milliseconds>(**env);
  } else {
    pull_time = default_pull_time(queued_for_default);
  }
  std::uint64_t q = prepare_seed_pass(*pass, pull_time, kSeedWorkers);
  // 7. Workers, awaited in start order.
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Task<void>> workers;
  for (std::size_t i = 0; i < pass->workers; ++i) workers.push_back(runtime::spawn(ex, web_seed_fetch(pass)));
  for (auto& w : workers) {
    auto joined = co_await w.join();
    (void)joined;
  }
  // 8. Flush.
  if (in.flush) {
    auto flush = in.flush;
    auto flush_job = [flush] { flush(); };
    co_await runtime::run_blocking(std::move(flush_job));
  }
  // 9. Result.
  std::uint64_t p = pass->pulled.load();
  {
    std::lock_guard lock(pass->local_error_mutex);
    if (pass->local_error) co_return std::unexpected(*pass->local_error);
  }
  std::optional<SeedOutcome> outcome;
  {
    std::lock_guard lock(pass->outcome_mutex);
    outcome = pass->outcome;
  }
  if (outcome) {
    switch (outcome->kind) {
      case SeedOutcomeKind::Failed:
        if (in.ejected) eject_seed(*in.ejected, in.url);
        say(fmt::format("[receiver] web-seed: ejecting seed after {}/{} chunk(s): {} — the sender delivers the rest{}",
                         p, q, outcome->reason, suffix));
        break;
      case SeedOutcomeKind::Deadline: {
        std::string tail;
        if (p == 0) {
          if (in.ejected) eject_seed(*in.ejected, in.url);
          tail = suffix;
        }
        say(fmt::format("[receiver] web-seed: pull deadline ({}) reached after {}/{} chunk(s) — proceeding; the sender "
                         "delivers the rest (NILVO_WEBSEED_PULL_SECS){}",
                         pull_time ? format_pull_time(*pull_time) : std::string("none"), p, q, tail));
        break;
      }
      case SeedOutcomeKind::BadData:
        if (in.ejected) eject_seed(*in.ejected, in.url);
        co_return std::unexpected(outcome->reason + suffix);
    }
  }
  co_return p;
}

}  // namespace

std::string format_pull_time(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> web_seed_pull(WebSeedPullInputs in) {
  auto result = co_await pull(in);
  // 10. Report.
  if (!result) {
    say(fmt::format("[receiver] web-seed for {}: {}", in.manifest.name, result.error()));
  } else if (*result > 0) {
    say(fmt::format("[receiver] web-seed: pulled {}/{} chunk(s) of {}", *result, in.manifest.chunk_count,
                     in.manifest.name));
  }
  co_return result;
}

}  // namespace nilvo::agent
