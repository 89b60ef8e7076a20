#include "cli/offer_hashing_meter.hpp"
#include "core/format_bytes.hpp"

#include "cli/console.hpp"
#include "cli/file_selection.hpp"
#include "cli/transfer_events.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace nilvo::cli {

namespace asio = boost::asio;

namespace {

double gb_per_sec(std::uint64_t hashed, double secs) {
  return static_cast<double>(hashed) / std::max(secs, 0.001) / 1e9;
}

double seconds_since(const agent::TransferProgress& p, std::uint64_t now_ms) {
  const std::uint64_t start = p.hash_started_ms.load();
  return now_ms > start ? static_cast<double>(now_ms - start) / 1000.0 : 0.0;
}

asio::awaitable<void> meter_loop(agent::TransferProgressPtr p, runtime::Receiver<std::monostate> stop) {
  for (;;) {
    const auto next = runtime::now() + std::chrono::seconds(1);
    if (co_await stop.ready_until(next)) break;
    if (auto line = hashing_meter_line(*p, agent::monotonic_ms())) draw_status_line(*line);
  }
  if (auto line = hashing_closing_line(*p, agent::monotonic_ms())) print_stderr(*line);
}

}  // namespace

std::string hashing_progress_text(std::uint64_t hashed, std::uint64_t total, double secs) {
  const double pct = static_cast<double>(hashed) * 100.0 / static_cast<double>(std::max<std::uint64_t>(total, 1));
  return fmt::format("\r[send] hashing the offer\u2026 {:>3.0f}%  ({:.1f} GB/s)   ", pct, gb_per_sec(hashed, secs));
}

std::string hashed_text(std::uint64_t hashed, std::uint64_t total, double secs) {
  return fmt::format("\r[send] hashed {} in {:.1f}s ({:.1f} GB/s){}\n", core::format_bytes(total), secs,
                     gb_per_sec(hashed, secs), std::string(10, ' '));
}

std::optional<std::string> hashing_meter_line(const agent::TransferProgress& p, std::uint64_t now_ms) {
  const std::uint64_t total = p.hash_total_bytes.load();
  if (total < kHashProgressMinBytes || !p.hash_active.load()) return std::nullopt;
  if (p.hash_done_files.load() >= p.hash_total_files.load()) return std::nullopt;
  return hashing_progress_text(p.hash_done_bytes.load(), total, seconds_since(p, now_ms));
}

std::optional<std::string> hashing_closing_line(const agent::TransferProgress& p, std::uint64_t now_ms) {
  const std::uint64_t total = p.hash_total_bytes.load();
  if (total < kHashProgressMinBytes) return std::nullopt;
  return hashed_text(p.hash_done_bytes.load(), total, seconds_since(p, now_ms));
}

HashingMeter start_hashing_meter(agent::TransferProgressPtr progress) {
  auto [tx, rx] = runtime::channel<std::monostate>(1);
  HashingMeter meter{std::move(tx), std::nullopt};
  if (auto* rt = runtime::Runtime::global_if_any(); rt && progress) {
    meter.task = rt->spawn(meter_loop(std::move(progress), std::move(rx)));
  }
  return meter;
}

asio::awaitable<void> finish_hashing_meter(HashingMeter& meter) {
  (void)meter.stop.try_send(std::monostate{});
  if (!meter.task) co_return;
  auto task = std::move(*meter.task);
  meter.task.reset();
  (void)co_await task.join();
}

}  // namespace nilvo::cli
