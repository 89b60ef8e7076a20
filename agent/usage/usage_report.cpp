#include "agent/usage/usage_report.hpp"

#include "core/crypto.hpp"
#include "signal/report_lists.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"
#include "signal/client.hpp"
#include "signal/send.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

std::atomic<bool> share_usage_flag{true};
std::atomic<bool> share_diagnostics_flag{true};

constexpr std::chrono::milliseconds kByeGrace{80};

// "live-" + a random 64-bit number in 16 lower-case hex digits.
std::string throwaway_room_code() {
  std::uint64_t n = 0;
  core::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&n), sizeof n));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
  return std::string("live-") + hex;
}

struct UsageTaskState {
  std::string url;
  std::string transport;
  signal::Role role = signal::Role::Sender;
  std::optional<std::vector<signal::RungOutcome>> pending_rungs;
  std::uint64_t reported = 0;
  TransferProgressPtr record;
  runtime::OneshotReceiver<std::monostate> stop;
};

// The next message; moves the high-water mark whether or not the message arrives.
signal::Stats next_stats(UsageTaskState& s) {
  signal::Stats st;
  st.transport = s.record->speedtest_active.load() ? std::string("speedtest") : s.transport;
  const std::uint64_t now = s.record->usage_bytes.load();
  st.bytes = now > s.reported ? now - s.reported : 0;
  s.reported = std::max(s.reported, now);
  if (s.pending_rungs) {
    st.rungs = std::move(*s.pending_rungs);
    s.pending_rungs.reset();
  }
  return st;
}

void send_stats(const signal::SignalClient& client, UsageTaskState& s) {
  (void)signal::encode_stats(client, next_stats(s));  // a lost message is not sent again
}

asio::awaitable<void> wait_until(runtime::Timer::time_point at) {
  return runtime::sleep_until(at, runtime::OnCancel::Quiet);
}

asio::awaitable<bool> stop_signalled(runtime::OneshotReceiver<std::monostate>& stop) {
  (void)co_await stop.recv();  // sent or dropped: both stop
  co_return true;
}

asio::awaitable<void> usage_send_task(UsageTaskState s) {
  const std::string code = throwaway_room_code();
  auto connecting = signal::signal_connect(s.url, code, s.role, false);
  auto client = co_await std::move(connecting);
  if (!client) co_return;  // nothing reported, nothing retried

  send_stats(*client, s);
  auto next_tick = runtime::now() + kUsageInterval;
  for (;;) {
    auto tick = wait_until(next_tick);
    auto stopped = stop_signalled(s.stop);
    auto first = co_await runtime::select(runtime::on_await(std::move(tick)),
                                          runtime::on_await(std::move(stopped)));
    if (first.index() == 1) break;
    next_tick += kUsageInterval;
    send_stats(*client, s);
  }
  send_stats(*client, s);
  (void)client->send(signal::MsgType::Bye, nlohmann::json{{"message", ""}});
  co_await wait_until(runtime::now() + kByeGrace);
}

}  // namespace

void set_usage_sharing(bool on) { share_usage_flag.store(on); }
bool usage_sharing() { return share_usage_flag.load(); }
void set_diagnostics_sharing(bool on) { share_diagnostics_flag.store(on); }
bool diagnostics_sharing() { return share_diagnostics_flag.load(); }

void UsageHandle::stop() {
  if (!stop_) return;
  (void)stop_->send(std::monostate{});
  stop_.reset();
}

asio::awaitable<void> UsageHandle::finish(std::chrono::milliseconds limit) {
  stop();
  if (!task_.valid() || task_.is_finished()) co_return;
  auto joining = task_.join();
  auto deadline = wait_until(runtime::now() + limit);
  (void)co_await runtime::select(runtime::on_await(std::move(joining)),
                                 runtime::on_await(std::move(deadline)));
}

std::optional<UsageHandle> report_usage(asio::any_io_executor ex, UsageReportInputs in) {
  if (!usage_sharing() || !in.record) return std::nullopt;
  auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
  std::optional<std::vector<signal::RungOutcome>> pending;
  if (diagnostics_sharing() && !in.rungs.empty()) pending = signal::clamp_entries(std::move(in.rungs));
  const std::uint64_t reported = in.record->usage_bytes.load();
  UsageTaskState s{std::move(in.signal_url), std::move(in.transport),
                   in.receiver ? signal::Role::Receiver : signal::Role::Sender,
                   std::move(pending), reported, std::move(in.record), std::move(stop_rx)};
  auto task = runtime::spawn(std::move(ex), usage_send_task(std::move(s)));
  return UsageHandle(std::move(stop_tx), std::move(task));
}

}  // namespace nilvo::agent
