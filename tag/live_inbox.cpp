/*
 * Keeps one inbox subscription alive and passes its events to the owner through run.report.
 * live_inbox_task loops over run_connection, reporting each loss and pausing before the next try.
 * It ends when run.current() is false or a report is answered with false.
 */
#include "tag/live_inbox.hpp"

#include "runtime/timer.hpp"

#include <algorithm>
#include <utility>

namespace nilvo::tag {

namespace asio = boost::asio;

namespace {

// How one connection ended.
struct ConnectionEnd {
  enum class Kind { Failed, Lost, Over } kind = Kind::Failed;
  std::string error;  // Failed
};

// Connects, subscribes and hands over events until the connection ends; the connection is gone
// when this returns.
asio::awaitable<ConnectionEnd> run_connection(const LiveInbox& run, SeenMessages& seen) {
  auto connecting = run.connect ? run.connect(run.signal_url, run.limits_wait)
                                : signal::tag_inbox_connect(run.signal_url, run.limits_wait);
  auto inbox = co_await std::move(connecting);
  if (!inbox) co_return ConnectionEnd{ConnectionEnd::Kind::Failed, std::move(inbox.error())};
  auto reporting_up = run.report(InboxUp{inbox->limits.server_caps});
  const bool wanted = co_await std::move(reporting_up);
  if (!wanted) co_return ConnectionEnd{ConnectionEnd::Kind::Over, {}};
  for (;;) {
    auto receiving = signal::tag_inbox_next(*inbox);
    auto event = co_await std::move(receiving);
    if (!event) co_return ConnectionEnd{ConnectionEnd::Kind::Lost, {}};
    if (!run.current()) co_return ConnectionEnd{ConnectionEnd::Kind::Over, {}};
    // Only messages with an id are checked for repeats; other events pass each time. As seen
    // outlives the connection, a message sent again after a reconnect is dropped too.
    if (event->kind == "message" && !event->id.empty() && !seen.first(event->id)) continue;
    auto reporting = run.report(std::move(*event));
    const bool taken = co_await std::move(reporting);
    if (!taken) co_return ConnectionEnd{ConnectionEnd::Kind::Over, {}};
  }
}

}  // namespace

bool SeenMessages::first(const std::string& id) {
  if (!ids_.insert(id).second) return false;
  order_.push_back(id);
  // The set and the queue hold the same ids, so both drop the oldest together. A forgotten id
  // would count as new again.
  if (order_.size() > kInboxSeenMessages) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

asio::awaitable<void> live_inbox_task(LiveInbox run) {
  std::size_t attempt = 0;
  SeenMessages seen;
  for (;;) {
    if (!run.current()) co_return;
    auto running = run_connection(run, seen);
    ConnectionEnd end = co_await std::move(running);
    if (end.kind == ConnectionEnd::Kind::Over) co_return;
    if (end.kind == ConnectionEnd::Kind::Lost) attempt = 0;  // subscribed: the pauses start again
    auto reporting = run.report(InboxDown{std::move(end.error), attempt});
    const bool taken = co_await std::move(reporting);
    if (!taken) co_return;
    co_await runtime::sleep_for(kInboxBackoff[attempt]);
    // Stops at the last pause, which then repeats: with three pauses attempt runs 0, 1, 2, 2.
    attempt = std::min(attempt + 1, kInboxBackoff.size() - 1);
  }
}

}  // namespace nilvo::tag
