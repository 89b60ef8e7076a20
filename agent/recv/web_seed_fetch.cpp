/*
 * Pulls the missing chunks of one file from a seed with a set of cooperating coroutines.
 * prepare_seed_pass must run first: it fills the queue and sets the limits that the workers read
 * without a lock. Each web_seed_fetch worker then takes an index, requests its range through
 * attempt with retries, verifies the bytes, and writes and marks the chunk. Trouble with the seed
 * goes to seed_outcome and trouble with local storage to set_local_error; both set the stop flag,
 * which the other workers notice between steps.
 */
#include "agent/recv/web_seed_fetch.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "runtime/blocking_pool.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct AttemptOk {};
// The same range may be asked for again; the text ends up in the failure reason if the retries run
// out.
struct AttemptRetry {
  std::string text;
};
struct AttemptFatal {
  std::string text;
};
// The whole pass ran out of time, as opposed to one range using up its own budget, which is an
// AttemptRetry.
struct AttemptDeadline {};
using Attempt = std::variant<AttemptOk, AttemptRetry, AttemptFatal, AttemptDeadline>;

bool deadline_passed(const SeedPass& p, Clock::time_point now) { return p.deadline && now >= *p.deadline; }

// A request that never reached the server: connection refused, unreachable, connect time-out,
// name not resolved.
bool is_connect_failure(const std::string& text) {
  // Matches the wording of the client's error texts, so a change there alters which errors are
  // fatal. A match ends the pass without a retry.
  return text.starts_with("Failed to connect") || text.find("Couldn't connect") != std::string::npos ||
         text.starts_with("Connection timed out after") || text.starts_with("Could not resolve") ||
         text.starts_with("Couldn't resolve");
}

// Records the duration of a good range and says whether it was slow: above
// max(4 x the window's median, 5000 ms) once the window holds at least 4 durations.
bool record_latency(SeedPass& p, std::uint64_t ms) {
  // The new duration is judged before it joins the window, so it does not influence its own limit.
  // With 1000, 1200, 1500 and 2000 ms recorded, the median taken is sorted[2] = 1500 and the limit
  // 6000, so 6500 ms is slow.
  std::lock_guard lock(p.window_mutex);
  bool slow = false;
  if (p.latency_ms.size() >= 4) {
    std::vector<std::uint64_t> sorted(p.latency_ms.begin(), p.latency_ms.end());
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t median = sorted[sorted.size() / 2];
    slow = ms > std::max<std::uint64_t>(4 * median, 5000);
  }
  if (p.latency_ms.size() >= kSeedLatencyWindow) p.latency_ms.pop_front();
  p.latency_ms.push_back(ms);
  return slow;
}

// Makes one request and sorts the result into the four cases. `out` and `slow` are set only on
// AttemptOk. `len` must not be 0, because the Range header names an inclusive last byte: offset
// 100 and length 50 ask for bytes=100-149.
asio::awaitable<Attempt> attempt(SeedPass& p, std::uint64_t offset, std::uint64_t len,
                                 Clock::time_point budget_end, std::vector<std::uint8_t>& out,
                                 bool& slow) {
  auto now = runtime::now();
  if (deadline_passed(p, now)) co_return AttemptDeadline{};
  auto end = budget_end;
  if (p.deadline && *p.deadline < end) end = *p.deadline;
  auto budget_secs = std::chrono::duration_cast<std::chrono::seconds>(p.timings.range_budget).count();
  std::string timeout_text = fmt::format("no complete answer within {} s", budget_secs);
  if (end <= now) co_return AttemptRetry{timeout_text};
  auto limit = std::chrono::duration_cast<milliseconds>(end - now);

  net::HttpClientRequest req;
  req.url = p.url;
  req.headers.emplace_back("Range", fmt::format("bytes={}-{}", offset, offset + len - 1));
  net::HttpClientOptions opts = p.client_options;
  opts.timeout = std::min(opts.timeout, limit);
  opts.max_body = static_cast<std::size_t>(len);
  // A redirect could lead to a host whose addresses were not checked. With following off, a 3xx
  // answer reaches the status test below and is fatal.
  opts.follow_redirects = false;
  auto start = runtime::now();
  auto reply = co_await net::async_fetch(p.client, std::move(req), std::move(opts));
  auto finished = runtime::now();
  if (!reply) {
    const auto& err = reply.error();
    bool timed_out = finished - start >= limit || err.text.starts_with("Operation timed out");
    if (timed_out) {
      // The limit came from either the range budget or the pass deadline, so the clock decides
      // which of the two is reported.
      if (deadline_passed(p, finished)) co_return AttemptDeadline{};
      co_return AttemptRetry{timeout_text};
    }
    if (err.stage == net::HttpClientError::Stage::Body) {
      if (err.text.starts_with("response body exceeds"))
        co_return AttemptFatal{"body exceeds the requested range"};
      co_return AttemptRetry{fmt::format("read failed mid-body: {}", err.text)};
    }
    std::string text = fmt::format("request failed: {}", err.text);
    if (is_connect_failure(err.text)) co_return AttemptFatal{std::move(text)};
    co_return AttemptRetry{std::move(text)};
  }
  long status = reply->status;
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
    co_return AttemptRetry{fmt::format("http {}", status)};
  // A 200 means the server ignored the Range header; it is refused even if its body would have
  // fitted.
  if (status != 206) co_return AttemptFatal{fmt::format("http {} (not a usable Range server)", status)};
  const auto& body = reply->body;
  if (body.size() > len) co_return AttemptFatal{"body exceeds the requested range"};
  if (body.size() < len) co_return AttemptRetry{fmt::format("short body {}/{}", body.size(), len)};
  out.assign(body.begin(), body.end());
  auto ms = std::chrono::duration_cast<milliseconds>(finished - start).count();
  slow = record_latency(p, static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
  co_return AttemptOk{};
}

// Hands out each queued index once. A failed chunk is not put back, because its failure ends the
// pass.
std::optional<std::uint64_t> next_index(SeedPass& p) {
  std::lock_guard lock(p.queue->mutex);
  if (p.queue->indices.empty()) return std::nullopt;
  auto i = p.queue->indices.front();
  p.queue->indices.pop_front();
  return i;
}

void set_local_error(SeedPass& p, std::string text) {
  {
    std::lock_guard lock(p.local_error_mutex);
    p.local_error = std::move(text);
  }
  // Set after the text is stored, so whoever sees the flag can already find the error.
  p.stop.store(true);
}

}  // namespace

std::chrono::milliseconds default_pull_time(std::uint64_t queued) {
  // Comparing before multiplying keeps a huge count from overflowing. 100 chunks give 25000 ms,
  // raised to 30000; 400 give 100000; anything above 1200 gives 300000.
  std::uint64_t ms = queued > 300000 / 250 ? 300000 : queued * 250;
  return milliseconds(std::clamp<std::uint64_t>(ms, 30000, 300000));
}

std::uint64_t prepare_seed_pass(SeedPass& pass, std::optional<std::chrono::milliseconds> pull_time,
                                std::size_t workers) {
  {
    std::lock_guard lock(pass.queue->mutex);
    pass.queue->indices.clear();
    for (std::uint64_t i = 0; i < pass.chunk_count; ++i) {
      if (!pass.target.is_marked(i)) pass.queue->indices.push_back(i);
    }
  }
  if (pull_time) pass.deadline = runtime::now() + *pull_time;
  pass.workers = std::clamp<std::size_t>(workers, 1, 32);
  // 8 workers give 16; a single worker gives 3, not 2.
  pass.degraded_threshold = static_cast<std::uint32_t>(std::max<std::size_t>(2 * pass.workers, 3));
  std::lock_guard lock(pass.queue->mutex);
  return pass.queue->indices.size();
}

std::shared_ptr<SeedQueue> seed_queue() { return std::make_shared<SeedQueue>(); }

void seed_outcome(SeedPass& pass, SeedOutcome outcome) {
  {
    std::lock_guard lock(pass.outcome_mutex);
    if (!pass.outcome) pass.outcome = std::move(outcome);
  }
  pass.stop.store(true);
}

asio::awaitable<void> web_seed_fetch(SeedPassPtr pass) {
  SeedPass& p = *pass;
  std::uint32_t my_troubled = 0;
  std::vector<std::uint8_t> buf;
  for (;;) {
    if (p.stop.load()) co_return;
    auto idx = next_index(p);
    if (!idx) co_return;
    std::uint64_t index = *idx;
    // The chunk may have been marked since the queue was filled.
    if (p.target.is_marked(index)) continue;
    std::uint64_t offset = index * p.chunk_size;
    // Only the last chunk may be shorter: size 10 with chunks of 4 makes 3 chunks, and index 2
    // gets 10 - 8 = 2 bytes. An empty file with one chunk gets 0, which is marked below without a
    // request.
    std::uint64_t len = index + 1 < p.chunk_count ? p.chunk_size
                        : index < p.chunk_count   ? p.size - offset
                                                  : 0;
    if (len == 0) {
      auto mark_job = [&] { return p.target.mark(index); };
      auto marked = co_await runtime::run_blocking(std::move(mark_job));
      (void)marked;
      continue;
    }
    std::uint32_t retries = 0;
    bool slow = false;
    // Set once per chunk, so all its attempts and pauses share this budget.
    auto budget_end = runtime::now() + p.timings.range_budget;
    for (;;) {
      auto result = co_await attempt(p, offset, len, budget_end, buf, slow);
      if (std::holds_alternative<AttemptOk>(result)) break;
      if (std::holds_alternative<AttemptDeadline>(result)) {
        seed_outcome(p, SeedOutcome{SeedOutcomeKind::Deadline, {}});
        co_return;
      }
      if (auto* fatal = std::get_if<AttemptFatal>(&result)) {
        seed_outcome(p, SeedOutcome{SeedOutcomeKind::Failed, fmt::format("chunk {}: {}", index, fatal->text)});
        co_return;
      }
      // Retryable.
      const std::string& last = std::get<AttemptRetry>(result).text;
      // Another worker has already reported, so this one leaves without an outcome of its own.
      if (p.stop.load()) co_return;
      auto now = runtime::now();
      if (deadline_passed(p, now)) {
        seed_outcome(p, SeedOutcome{SeedOutcomeKind::Deadline, {}});
        co_return;
      }
      std::string give_up;
      // Three retries make four requests at most. The bound must match the size of retry_pause,
      // which is indexed by `retries` below.
      if (retries >= 3) {
        give_up = "retries exhausted";
      } else {
        auto pause = p.timings.retry_pause[retries];
        // A pause that would use up the remaining time is not started: the range budget then ends
        // in Failed, the pass deadline in Deadline.
        if (budget_end - now <= pause) {
          give_up = "range budget spent";
        } else if (p.deadline && *p.deadline - now <= pause) {
          seed_outcome(p, SeedOutcome{SeedOutcomeKind::Deadline, {}});
          co_return;
        }
        if (give_up.empty()) {
          ++retries;
          co_await runtime::sleep_for(pause);
          continue;
        }
      }
      seed_outcome(p, SeedOutcome{SeedOutcomeKind::Failed,
                                      fmt::format("chunk {}: {} ({} after {} retries)", index, last, give_up, retries)});
      co_return;
    }

    // Authenticate the bytes against the announced chaining value.
    const auto& cvs = *p.cvs;
    if (index >= cvs.size()) {
      seed_outcome(p, SeedOutcome{SeedOutcomeKind::BadData,
                                      fmt::format("web-seed served chunk {} failing its authenticated hash — ejecting seed", index)});
      co_return;
    }
    const core::Hash32& expected = cvs[index];
    // The offset is needed because a BLAKE3 chaining value depends on the position of the bytes in
    // the file, not only on their content.
    auto verify_job = [&] { return core::verify_subtree_cv(buf, offset, expected); };
    bool good = co_await runtime::run_blocking(std::move(verify_job));
    if (!good) {
      seed_outcome(p, SeedOutcome{SeedOutcomeKind::BadData,
                                      fmt::format("web-seed served chunk {} failing its authenticated hash — ejecting seed", index)});
      co_return;
    }

    // Store: partial file first, then the journal.
    std::optional<std::string> store_error;
    try {
      auto store_job = [&]() -> std::optional<std::string> {
        // The order matters for resuming: a stop between the two steps leaves a written but
        // unmarked chunk, which is just pulled again. Marking first could leave a marked chunk
        // without its bytes. A failed write returns before the mark.
        if (auto w = p.target.write(offset, buf); !w) return fmt::format("web-seed write chunk {}: {}", index, w.error());
        if (auto m = p.target.mark(index); !m) return fmt::format("web-seed journal mark {}: {}", index, m.error());
        return std::nullopt;
      };
      store_error = co_await runtime::run_blocking(std::move(store_job));
    } catch (const std::exception& e) {
      store_error = fmt::format("web-seed io task: {}", e.what());
    }
    if (store_error) {
      // Kept apart from the outcome, since a storage error says nothing about the seed.
      set_local_error(p, std::move(*store_error));
      co_return;
    }
    p.pulled.fetch_add(1);

    bool troubled = retries > 0 || slow;
    if (troubled) {
      ++my_troubled;
      std::uint32_t n = p.troubled.fetch_add(1) + 1;
      // Trips on this worker's third troubled range in a row, or when the shared count reaches the
      // threshold. The chunk at hand is already stored and counted in `pulled` by then.
      if (my_troubled > 2 || n >= p.degraded_threshold) {
        seed_outcome(p, SeedOutcome{SeedOutcomeKind::Failed,
                                        fmt::format("degraded seed: {} consecutive troubled range(s) on one worker, {} across "
                                                    "the seed (last: chunk {}, {} retries, slow={})",
                                                    my_troubled, n, index, retries, slow ? "true" : "false")});
        co_return;
      }
    } else {
      my_troubled = 0;
      // One clean range from any worker restarts the shared count, while the other workers keep
      // their own streaks.
      p.troubled.store(0);
    }
  }
}

}  // namespace nilvo::agent
