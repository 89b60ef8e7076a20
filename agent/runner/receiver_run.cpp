/*
 * Starts one link's receiving session as a spawned task and hands the caller the sending ends of
 * its request and pause channels together with the task. The result does not come back through the
 * task but through the `ended` callback, which the task awaits last, so joining the task also
 * waits for that callback.
 */
#include "agent/runner/receiver_run.hpp"

#include "agent/runner/recv_runner.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

// Both parameters are taken by value, so the coroutine's frame owns them after the starting
// function has returned.
asio::awaitable<void> run_session(ReceiverSessionInputs inputs,
                                  std::function<asio::awaitable<void>(SessionResult)> ended) {
  auto receiving = run_receiver_session(std::move(inputs));
  auto result = co_await std::move(receiving);
  // With no callback the session's result is dropped here, an error included.
  if (!ended) co_return;
  auto telling = ended(std::move(result));
  co_await std::move(telling);
}

}  // namespace

ReceiverSessionRun start_receiver_session(const asio::any_io_executor& ex, ReceiverSessionSpec spec) {
  auto [requests_tx, requests_rx] = runtime::channel<std::vector<std::uint64_t>>(kSessionRequestCapacity);
  auto [pauses_tx, pauses_rx] = runtime::channel<PauseRequest>(kPauseRequestCapacity);
  auto hooks = std::make_shared<ReceiverHooks>();
  hooks->executor = ex;
  hooks->apply = std::move(spec.updates);
  hooks->observers = std::move(spec.observers);
  // The plan's limit is asked first, and the caller's own check only when the plan refuses
  // nothing, so the plan's refusal wins. `spec.hub` is read here and moved into the inputs below:
  // building this check later would give it a moved-from hub.
  hooks->check = [plan = plan_limit_check(spec.hub), own = std::move(spec.check)](const std::vector<FileManifest>& files) {
    auto refused = plan(files);
    if (!refused && own) refused = own(files);
    return refused;
  };
  ReceiverSessionInputs inputs{.sink = std::move(spec.sink),
                               .link = std::move(spec.link),
                               .hooks = std::move(hooks),
                               .session_requests = std::move(requests_rx),
                               .pause_requests = std::move(pauses_rx),
                               .progress = std::move(spec.progress),
                               .use_cv_layer = spec.use_cv_layer,
                               .ejected_seeds = nullptr,
                               .web_seed_override = std::move(spec.web_seed_override),
                               .admitted = std::move(spec.admitted),
                               .hub = std::move(spec.hub),
                               .held = std::move(spec.held),
                               .catalog_wait = spec.catalog_wait,
                               .folders_with_any_selection = spec.folders_with_any_selection};
  auto task = runtime::spawn(ex, run_session(std::move(inputs), std::move(spec.ended)));
  return ReceiverSessionRun{std::move(requests_tx), std::move(pauses_tx), std::move(task)};
}

}  // namespace nilvo::agent
