#include "agent/runner/link_usage.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>

namespace nilvo::agent {

namespace asio = boost::asio;

void LinkUsage::start(asio::any_io_executor ex, const SessionLink& link) {
  UsageReportInputs in{signal_url_, receiver_, route_label(link), record_, link.rung_outcomes};
  auto handle = report_usage(std::move(ex), std::move(in));
  std::optional<UsageHandle> earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::exchange(current_, std::move(handle));
  }
  if (earlier) earlier->stop();
}

void LinkUsage::stop() {
  std::optional<UsageHandle> h;
  {
    std::lock_guard lock(mutex_);
    h = std::exchange(current_, std::nullopt);
  }
  if (h) h->stop();
}

asio::awaitable<void> LinkUsage::end(bool succeeded) {
  std::optional<UsageHandle> h;
  {
    std::lock_guard lock(mutex_);
    h = std::exchange(current_, std::nullopt);
  }
  if (!h) co_return;
  if (!succeeded) {
    h->stop();
    co_return;
  }
  auto finishing = h->finish();
  co_await std::move(finishing);
}

AttemptBody with_link_usage(AttemptBody body, LinkUsagePtr usage) {
  return [body = std::move(body), usage](SessionLink& link) -> asio::awaitable<AttemptResult> {
    auto ex = co_await asio::this_coro::executor;
    usage->start(ex, link);
    auto work = body(link);
    auto done = co_await std::move(work);
    auto ending = usage->end(done.has_value());
    co_await std::move(ending);
    co_return done;
  };
}

}  // namespace nilvo::agent
