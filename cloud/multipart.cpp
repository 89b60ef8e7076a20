/*
 * Uploads one file in parts over HTTPS and can take up an earlier upload again. https_upload gets
 * a token, asks fetch_resume_plan whether a stored upload can go on, and otherwise opens a new one
 * with init_upload. Parts the server does not hold yet are queued in Shared, and several
 * part_worker coroutines draw from that queue through an atomic index. The completion request goes
 * out only after all workers have ended without a failure. A failed send leaves the resume entry
 * in place for the next attempt.
 */
#include "cloud/multipart.hpp"

#include "cloud/settings.hpp"
#include "core/env.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>

namespace nilvo::cloud {

namespace {

// The part sizes a plan may use, both ends included: 1 MiB to 64 MiB. The lower bound is also the
// smallest limit max_part_size asks for.
constexpr std::uint64_t kMinPart = 1048576;
constexpr std::uint64_t kMaxPart = 67108864;

void debug(bool on, std::string text) {
  if (on) runtime::emit("cloud", runtime::EventLevel::notice, std::move(text));
}

nlohmann::json upload_id_body(const std::string& id) { return nlohmann::json{{"uploadId", id}}; }

// Returns the first header of that name, ignoring case as HTTP requires. Comparing lengths first
// keeps a mere prefix from matching. The view points into the reply, which must outlive it.
std::optional<std::string_view> header(const net::HttpClientResponse& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), name.size()) == 0) return v;
  }
  return std::nullopt;
}

// What one upload's parts share. The workers hold it by shared pointer and may run on for a
// moment after the upload that made them was stopped (a cancelled job): it keeps its own copies
// of the client and the source, and `stopped` ends every worker before its next part.
struct Shared {
  CloudClient client;
  UploadSource source;
  std::atomic<bool> stopped{false};
  std::string token;
  UploadPlan plan;
  std::uint64_t size = 0;
  // Starts at the bytes the server already holds and grows as parts are accepted.
  std::atomic<std::uint64_t> done{0};
  ProgressFn progress;
  std::mutex progress_mutex;  // calls never overlap
  // Filled before the workers start and not changed afterwards, so they read it without a lock.
  std::vector<std::uint32_t> to_send;
  // Index into to_send, not a part number. It runs past the end once the queue is empty, which is
  // how workers see they are done.
  std::atomic<std::size_t> next{0};
  std::mutex failures_mutex;
  std::vector<CloudError> failures;  // in the order the parts finished

  void add_done(std::uint64_t n) {
    // fetch_add returns the value before the addition, so `n` is added again to get the new total.
    auto now = done.fetch_add(n) + n;
    if (!progress || stopped) return;
    std::lock_guard lock(progress_mutex);
    progress(now, size);
  }
};

// Sends part `n`, repeating it while the server answers that it is busy. A transport error or
// another kind of refusal ends it at once.
boost::asio::awaitable<CloudResult<void>> upload_part(Shared& s, std::uint32_t n) {
  const auto& client = s.client;
  const std::uint64_t offset = static_cast<std::uint64_t>(n) * s.plan.part_size;
  // The last part may be short: for 10 MiB in 4 MiB parts, part 2 starts at 8 MiB and has 2 MiB.
  // The subtraction cannot wrap, because a validated plan has no part starting at or past the end.
  const std::uint64_t length = std::min(s.plan.part_size, s.size - offset);
  auto reading = read_range(s.source.file, offset, length);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(CloudError::message(fmt::format("read {}: {}", *s.source.display, bytes.error().text)));
  const std::string route = fmt::format("/upload/part?id={}&n={}", cloud_path_encode(s.plan.upload_id), n);
  // Taken after the read, so time spent on the disk does not count against the retry window.
  const auto started = runtime::now();
  const std::uint64_t window = busy_retry_window();
  std::uint64_t refusals = 0;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    // Built anew on each pass because sending consumes the request; the bytes read above serve all
    // attempts.
    auto request = cloud_request(client, "PUT", route);
    with_declared_size(request, length);
    request.body = *bytes;
    auto sending = send_with_token(client, s.token, std::move(request), request_options(client),
                                   fmt::format("upload part {}", n));
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (is_success(*reply)) {
      s.add_done(length);
      co_return CloudResult<void>{};
    }
    // Only a reply carrying this header is worth repeating. Without it, an unsuccessful status is
    // final.
    if (!header(*reply, "x-nilvo-busy")) co_return std::unexpected(cloud_error_from_response(*reply));
    ++refusals;
    auto delay = busy_delay(refusals, busy_hint(*reply));
    auto wait = with_jitter(delay, rng() % 50);
    auto elapsed = runtime::now() - started;
    // Gives up before a wait that would overrun the window: with a window of 60 s, 58 s gone and a
    // 3 s wait, no further attempt is made.
    if (elapsed + wait > std::chrono::seconds(window)) {
      co_return std::unexpected(CloudError::message(fmt::format(
          "{}: server busy \xE2\x80\x94 part {} was refused {} times over {} s (NILVO_CLOUD_BUSY_RETRY_SECS raises the window)",
          reply->status, n, refusals, window)));
    }
    auto sleeping = runtime::sleep_for(wait);
    co_await std::move(sleeping);
  }
}

boost::asio::awaitable<void> part_worker(std::shared_ptr<Shared> s) {
  for (;;) {
    if (s->stopped) co_return;
    // The atomic step gives each index to exactly one worker.
    auto i = s->next.fetch_add(1);
    if (i >= s->to_send.size()) co_return;
    auto sending = upload_part(*s, s->to_send[i]);
    auto r = co_await std::move(sending);
    // A failed part does not end the worker: the error is recorded and the next part is taken, so
    // the rest of the queue is still tried.
    if (!r) {
      std::lock_guard lock(s->failures_mutex);
      s->failures.push_back(std::move(r.error()));
    }
  }
}

// Resume continues with the stored plan, StartOver goes straight to a new upload, and Abandon
// first tells the server to drop the stored one.
enum class StoredPlan { Resume, StartOver, Abandon };

// The resume check: the hub's plan for the stored upload of `path`, when it can go on.
boost::asio::awaitable<std::pair<StoredPlan, std::optional<UploadPlan>>> fetch_resume_plan(
    const CloudClient& client, const std::string& token, const std::string& path, std::uint64_t size,
    std::optional<std::int64_t> mtime, bool dbg) {
  auto store = load_cloud_state();
  auto it = store.uploads.find(path);
  // A stored upload counts only for the same size and, when the modification time is known, the
  // same time; otherwise its parts could belong to different contents.
  if (it == store.uploads.end() || it->second.size != size || (mtime && it->second.mtime != *mtime))
    co_return std::pair{StoredPlan::StartOver, std::optional<UploadPlan>{}};
  auto request = cloud_request(client, "GET", "/upload/status?id=" + cloud_path_encode(it->second.upload_id));
  auto sending = send_with_token(client, token, std::move(request), request_options(client));
  auto reply = co_await std::move(sending);
  // No answer says nothing about the stored upload, so its entry is not removed here. A new upload
  // that starts well saves its own entry for this path.
  if (!reply) co_return std::pair{StoredPlan::StartOver, std::optional<UploadPlan>{}};
  if (!is_success(*reply)) {
    forget_resume_entry(path);
    co_return std::pair{StoredPlan::StartOver, std::optional<UploadPlan>{}};
  }
  // Separates two cases: a body that is not JSON at all just starts over, while JSON that is not a
  // usable plan leads to Abandon.
  auto node = core::parse_json_strict(reply->body);
  if (!node) co_return std::pair{StoredPlan::StartOver, std::optional<UploadPlan>{}};
  auto plan = parse_upload_plan(reply->body);
  if (!plan) {
    debug(dbg, fmt::format("resume: unreadable status plan ({}); starting over", plan.error().text_with_path()));
    co_return std::pair{StoredPlan::Abandon, std::optional<UploadPlan>{}};
  }
  // Checked against the size of the local file, so a plan made for another size is not continued.
  if (auto ok = validate_upload_plan(size, plan->part_size, plan->part_count); !ok) {
    debug(dbg, fmt::format("resume: refused stored plan ({}); starting over", ok.error()));
    co_return std::pair{StoredPlan::Abandon, std::optional<UploadPlan>{}};
  }
  co_return std::pair{StoredPlan::Resume, std::optional<UploadPlan>(std::move(*plan))};
}

// Best effort: the outcome of the abort request is ignored and the entry is forgotten either way.
// Without a token nothing is sent and the entry stays.
boost::asio::awaitable<void> abandon_stored(const CloudClient& client, const std::string& path) {
  auto store = load_cloud_state();
  auto it = store.uploads.find(path);
  if (it == store.uploads.end()) co_return;
  auto getting = bearer_token(client);
  auto token = co_await std::move(getting);
  if (!token) co_return;
  auto request = cloud_request(client, "POST", "/upload/abort", upload_id_body(it->second.upload_id));
  auto sending = send_with_token(client, *token, std::move(request), request_options(client));
  (void)co_await std::move(sending);
  forget_resume_entry(path);
}

boost::asio::awaitable<CloudResult<UploadPlan>> init_upload(const CloudClient& client, const std::string& token,
                                                            const std::string& path, std::uint64_t size,
                                                            std::optional<std::int64_t> mtime) {
  nlohmann::ordered_json body;
  body["path"] = path;
  body["size"] = size;
  // The member is left out when there is no limit to ask for.
  if (auto max = max_part_size(client.inflight_budget, client.parallel)) body["maxPartSize"] = *max;
  auto request = cloud_request(client, "POST", "/upload/init");
  request.headers.emplace_back("content-type", "application/json");
  request.body = body.dump();
  auto sending = send_with_token(client, token, std::move(request), request_options(client), "upload init");
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success(*reply)) co_return std::unexpected(cloud_error_from_response(*reply));
  auto plan = parse_upload_plan(reply->body);
  if (!plan) co_return std::unexpected(CloudError::message("bad init response: " + plan.error().text_with_path()));
  if (auto ok = validate_upload_plan(size, plan->part_size, plan->part_count); !ok)
    co_return std::unexpected(CloudError::message(ok.error()));
  // Saved after the plan has passed its check and before any part is sent, so an upload
  // interrupted from here on can be found again.
  save_resume_entry(path, ResumeEntry{plan->upload_id, size, mtime.value_or(0), plan->part_size, plan->part_count});
  co_return std::move(*plan);
}

// Runs the parts to send with `parallel` in flight; the first failure in finishing order.
boost::asio::awaitable<CloudResult<void>> send_parts(std::shared_ptr<Shared> s, std::uint64_t parallel) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::Task<void>> workers;
  // No more workers than parts. With nothing left to send there are none, and the function
  // succeeds at once.
  const auto count = std::min<std::uint64_t>(parallel, s->to_send.size());
  for (std::uint64_t i = 0; i < count; ++i) workers.push_back(runtime::spawn(ex, part_worker(s)));
  // Runs on every way out, also when this coroutine is destroyed while waiting in a join.
  // `stopped` is set before the aborts so that a worker still running ends before its next part.
  // The guard is declared after `workers` and so destroyed before it, while the tasks still exist.
  struct AbortOnExit {
    Shared& shared;
    std::vector<runtime::Task<void>>& tasks;
    ~AbortOnExit() {
      shared.stopped = true;
      for (auto& t : tasks) t.abort();
    }
  } guard{*s, workers};
  for (auto& w : workers) {
    auto joining = w.join();
    (void)co_await std::move(joining);
  }
  std::lock_guard lock(s->failures_mutex);
  if (!s->failures.empty()) co_return std::unexpected(std::move(s->failures.front()));
  co_return CloudResult<void>{};
}

}  // namespace

// "have" is the one optional member; without it the list stays empty and all parts are sent.
core::JsonResult<UploadPlan> parse_upload_plan(std::string_view body) {
  UploadPlan p;
  auto r = core::read_struct_text(
      body, {"UploadPlan"},
      {core::required_field("uploadId", p.upload_id), core::required_field("partSize", p.part_size),
       core::required_field("partCount", p.part_count),
       core::custom_field("have", false, [&](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
         auto list = core::json_list<std::uint32_t>(v, core::json_u32);
         if (!list) return std::unexpected(std::move(list.error()));
         p.have = std::move(*list);
         return {};
       })});
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

std::expected<void, std::string> validate_upload_plan(std::uint64_t size, std::uint64_t part_size,
                                                      std::uint32_t part_count) {
  if (part_size < kMinPart || part_size > kMaxPart)
    return std::unexpected(fmt::format("bad upload plan: part size {} outside {}..={}", part_size, kMinPart, kMaxPart));
  // Rounds up without adding to `size`, which could overflow: 10 MiB in 4 MiB parts is 2 full
  // parts plus 1, so 3. A size of 0 gives 0 and is refused below.
  const std::uint64_t expected = size / part_size + (size % part_size != 0 ? 1 : 0);
  if (expected == 0 || expected != part_count)
    return std::unexpected(fmt::format("bad upload plan: {} parts of {} B do not tile {} B (expected {})", part_count,
                                       part_size, size, expected));
  return {};
}

// Splits the budget evenly over the parallel parts: 64 MiB over 8 asks for 8 MiB. 4 MiB over 8
// would be 512 KiB and is raised to 1 MiB. A budget of 0, or a share of 16 MiB or more, gives no
// limit.
std::optional<std::uint64_t> max_part_size(std::uint64_t budget, std::uint64_t parallel) {
  if (budget == 0) return std::nullopt;
  const std::uint64_t q = budget / std::max<std::uint64_t>(parallel, 1);
  if (q > 16777215) return std::nullopt;
  return std::max<std::uint64_t>(q, kMinPart);
}

std::uint64_t choose_parallelism(const CloudClient& client, const std::optional<SpeedtestRecord>& measured,
                                 std::uint64_t part_size) {
  std::uint64_t n = client.parallel;
  // A measurement counts only when the parallelism is not fixed.
  if (!client.parallel_fixed && measured) {
    const auto& r = *measured;
    const std::uint64_t q = std::max<std::uint64_t>(r.parallel, 1);
    const double best = std::max({r.parallel_up_bps, r.single_up_bps, 0.0});
    // Without a usable rate the configured number stands.
    if (best == 0 || std::isinf(best) || std::isnan(best)) {
      n = client.parallel;
    } else if (r.single_up_bps >= 0.9 * best) {
      // One stream is enough when it reaches 90% of the best rate: 95 against 100 gives 1. With 50
      // against 100 measured at 8 streams, the next branch gives 8.
      n = 1;
    } else if (r.parallel_up_bps >= 0.9 * best) {
      n = std::min<std::uint64_t>(q, 16);
    }
  }
  n = std::max<std::uint64_t>(n, 1);
  // The budget also limits a fixed number: 32 MiB with 8 MiB parts allows 4 at once. One part is
  // allowed even when it exceeds the budget.
  if (client.inflight_budget != 0 && part_size != 0)
    n = std::min(n, std::max<std::uint64_t>(client.inflight_budget / part_size, 1));
  return n;
}

// Drops repeated and out-of-range numbers: 0, 2, 2, 9 in a plan of 4 parts leaves 0 and 2.
std::set<std::uint32_t> held_parts(const UploadPlan& plan) {
  std::set<std::uint32_t> held;
  for (auto n : plan.have) {
    if (n < plan.part_count) held.insert(n);
  }
  return held;
}

std::uint64_t held_bytes(const UploadPlan& plan, const std::set<std::uint32_t>& held, std::uint64_t size) {
  std::uint64_t sum = 0;
  for (auto n : held) {
    const std::uint64_t offset = static_cast<std::uint64_t>(n) * plan.part_size;
    // Keeps the unsigned subtraction from wrapping and counts a short last part at its real
    // length: parts 0 and 2 of 10 MiB in 4 MiB parts are 6 MiB.
    if (offset < size) sum += std::min(plan.part_size, size - offset);
  }
  return sum;
}

// The wait the server suggests. A "retryAfterMs" in the body wins over the Retry-After header, and
// both are capped before conversion so that they fit the signed type.
std::optional<std::chrono::milliseconds> busy_hint(const net::HttpClientResponse& reply) {
  auto body = core::parse_json_strict(reply.body);
  if (body && body->is_object()) {
    if (const auto* ms = body->find("retryAfterMs"); ms && ms->type == core::JsonNode::Type::Unsigned)
      return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms->unsigned_value, 1ull << 40)));
  }
  if (auto h = header(reply, "retry-after")) {
    for (char c : *h) {
      if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    }
    // Only a count of seconds is used; the date form of Retry-After is not a number and gives no
    // hint.
    if (auto secs = core::env::parse_u64(core::trim(*h, " \t")))
      return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*secs, 1ull << 30) * 1000));
  }
  return std::nullopt;
}

// Grows by 250 ms per refusal, is at least the hint and at most 5 s: the third refusal gives 750
// ms, or 2000 ms with a hint of 2000. Capping the count first keeps the product in range.
std::chrono::milliseconds busy_delay(std::uint64_t refusals, std::optional<std::chrono::milliseconds> hint) {
  const std::uint64_t floor_ms = 250 * std::min<std::uint64_t>(refusals, 1ull << 40);
  std::uint64_t delay = std::max<std::uint64_t>(floor_ms, hint ? static_cast<std::uint64_t>(hint->count()) : 0);
  if (delay > 5000) delay = 5000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
}

// Lengthens the delay by 0 to 49 percent, never shortening it, so that parts refused together do
// not all return together. 1000 ms with j = 30 gives 1300 ms.
std::chrono::milliseconds with_jitter(std::chrono::milliseconds delay, std::uint64_t j) {
  return delay + std::chrono::milliseconds(delay.count() * static_cast<std::int64_t>(j % 50) / 100);
}

boost::asio::awaitable<CloudResult<void>> https_upload(const CloudClient& client, const UploadSource& source,
                                                       std::uint64_t size, std::optional<std::int64_t> mtime,
                                                       std::string path, ProgressFn progress) {
  auto getting = bearer_token(client);
  auto token = co_await std::move(getting);
  if (!token) co_return std::unexpected(std::move(token.error()));
  const bool dbg = quic_debug();

  auto checking = fetch_resume_plan(client, *token, path, size, mtime, dbg);
  auto [verdict, resumed] = co_await std::move(checking);
  UploadPlan plan;
  if (verdict == StoredPlan::Resume) {
    plan = std::move(*resumed);
  } else {
    if (verdict == StoredPlan::Abandon) {
      auto abandoning = abandon_stored(client, path);
      co_await std::move(abandoning);
    }
    auto starting = init_upload(client, *token, path, size, mtime);
    auto fresh = co_await std::move(starting);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    plan = std::move(*fresh);
  }

  auto shared = std::make_shared<Shared>();
  shared->client = client;
  shared->source = source;
  shared->token = *token;
  shared->size = size;
  shared->progress = progress;
  const auto held = held_parts(plan);
  // The queue is in ascending order and leaves out the parts the server holds.
  for (std::uint32_t n = 0; n < plan.part_count; ++n) {
    if (!held.contains(n)) shared->to_send.push_back(n);
  }
  // Set before the first report, so a resumed upload starts at the bytes already there instead of
  // at 0.
  shared->done = held_bytes(plan, held, size);
  if (progress) progress(shared->done.load(), size);

  // Needs the plan, because the budget limit depends on its part size.
  const auto parallel = choose_parallelism(client, tuning_speedtest(client.base_url), plan.part_size);
  debug(dbg, fmt::format("multipart: {} parts \xC3\x97 {} B, {}-way (budget {} B)", plan.part_count, plan.part_size,
                         parallel, client.inflight_budget));
  // Must be in place before send_parts starts the workers, which read it without a lock.
  shared->plan = plan;
  auto sending = send_parts(shared, parallel);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  auto request = cloud_request(client, "POST", "/upload/complete", upload_id_body(plan.upload_id));
  auto completing = send_with_token(client, *token, std::move(request), request_options(client), "upload complete");
  auto reply = co_await std::move(completing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success(*reply)) co_return std::unexpected(cloud_error_from_response(*reply));
  // Forgotten only once the server has confirmed completion; if that request fails, the entry
  // stays and a later run can look the upload up again.
  forget_resume_entry(path);
  if (progress) progress(size, size);
  co_return CloudResult<void>{};
}

}  // namespace nilvo::cloud
