#include "runtime/inline_completions.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace nilvo::runtime {

namespace {

// The window over which the thread's traffic is judged, and the bytes in a window from which on
// it counts as bulk (100 MB/s).
constexpr auto kWindow = std::chrono::milliseconds(10);
constexpr std::size_t kBulkBytes = 1'000'000;

}  // namespace

InlineCompletions::InlineCompletions(boost::asio::any_io_executor home)
    : home_(std::move(home)), previous_(detail::tls_installed), window_start_(std::chrono::steady_clock::now()) {
  detail::tls_installed = this;
}

InlineCompletions::~InlineCompletions() {
  detail::tls_installed = previous_;
  if (detail::tls_catcher == this) detail::tls_catcher = nullptr;
  pending_.clear();
}

void InlineCompletions::roll(std::chrono::steady_clock::time_point now) const {
  const auto span = now - window_start_;
  if (span < kWindow) return;
  // The pace of the window that ended, over however long it lasted.
  light_ = static_cast<double>(bytes_) * std::chrono::duration<double, std::milli>(kWindow).count() <
           static_cast<double>(kBulkBytes) * std::chrono::duration<double, std::milli>(span).count();
  bytes_ = 0;
  window_start_ = now;
}

bool InlineCompletions::accepting() const {
  roll(std::chrono::steady_clock::now());
  return light_ && bytes_ < kBulkBytes;
}

void InlineCompletions::note_traffic(std::size_t bytes) {
  roll(std::chrono::steady_clock::now());
  bytes_ += bytes;
}

void InlineCompletions::take(boost::asio::io_context& owner, std::move_only_function<void()> run) {
  pending_.push_back(Held{&owner, std::move(run)});
  if (posted_) return;
  posted_ = true;
  boost::asio::post(home_, [this] { drain(); });
}

void InlineCompletions::drain() {
  posted_ = false;
  std::vector<Held> batch;
  batch.swap(pending_);
  // What these handlers release in turn (a reader's frame passed on to its session) stays here
  // too: the chain from a packet to its answer crosses no other thread.
  ArmedCompletions armed;
  for (auto& held : batch) {
    if (held.owner->stopped()) {
      boost::asio::post(*held.owner, std::move(held.run));
      continue;
    }
    ++ran_;
    std::move(held.run)();
  }
}

}  // namespace nilvo::runtime
