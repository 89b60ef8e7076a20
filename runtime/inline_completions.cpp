#include "runtime/inline_completions.hpp"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>

#include <utility>

namespace nilvo::runtime {

namespace {

// The window over which the thread's traffic is judged, and the bytes in a window from which on
// it counts as bulk (100 MB/s).
constexpr auto kWindow = std::chrono::milliseconds(10);
constexpr std::size_t kBulkBytes = 1'000'000;
// Rounds of handlers released by handlers that one drain runs.
constexpr int kChainRounds = 16;

// Every thread's InlineCompletions, for forget(); one stays listed while a forget() looks at it.
std::mutex g_all_mutex;
std::condition_variable g_all_idle;
std::vector<InlineCompletions*> g_all;
int g_forgetting = 0;

}  // namespace

InlineCompletions::InlineCompletions(boost::asio::any_io_executor home)
    : home_(std::move(home)), previous_(detail::tls_installed), window_start_(std::chrono::steady_clock::now()) {
  detail::tls_installed = this;
  std::lock_guard lock(g_all_mutex);
  g_all.push_back(this);
}

InlineCompletions::~InlineCompletions() {
  {
    std::unique_lock lock(g_all_mutex);
    g_all_idle.wait(lock, [] { return g_forgetting == 0; });
    std::erase(g_all, this);
  }
  detail::tls_installed = previous_;
  if (detail::tls_catcher == this) detail::tls_catcher = nullptr;
  std::vector<Held> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(pending_);
}

void InlineCompletions::forget(boost::asio::io_context& owner) {
  std::vector<Held> dropped;  // destroyed last, with no lock held: they may hold anything
  std::vector<InlineCompletions*> all;
  {
    std::lock_guard lock(g_all_mutex);
    all = g_all;
    ++g_forgetting;
  }
  struct Done {
    ~Done() {
      {
        std::lock_guard lock(g_all_mutex);
        --g_forgetting;
      }
      g_all_idle.notify_all();
    }
  } done;
  for (InlineCompletions* c : all) {
    std::unique_lock lock(c->mutex_);
    std::erase_if(c->pending_, [&](Held& h) {
      if (h.owner != &owner) return false;
      dropped.push_back(std::move(h));
      return true;
    });
    // A batch running on that thread (unless it is this one) may hold a handler of `owner`.
    if (detail::tls_installed != c) c->drained_.wait(lock, [&] { return !c->draining_; });
  }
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
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(Held{&owner, std::move(run)});
  }
  if (posted_) return;
  posted_ = true;
  boost::asio::post(home_, [this] { drain(); });
}

void InlineCompletions::drain() {
  std::vector<Held> batch;
  struct Drained {
    InlineCompletions& c;
    std::vector<Held>& batch;
    ~Drained() {
      batch.clear();  // the handlers that did not run let go of their io_context here
      bool more;
      {
        std::lock_guard lock(c.mutex_);
        c.draining_ = false;
        more = !c.pending_.empty();
      }
      c.drained_.notify_all();
      c.posted_ = more;
      if (more) boost::asio::post(c.home_, [&c = c] { c.drain(); });
    }
  } drained{*this, batch};
  // What these handlers release in turn (a reader's frame passed on to its session, the session's
  // answer) stays here too: the chain from a packet to its answer crosses no other thread. It runs
  // in this same drain, round after round, so that the chain has ended before anything queued
  // behind the drain (the connection's next send) runs; a chain that goes on for more rounds (tasks
  // that keep waking each other) lets the thread's other handlers run in between.
  ArmedCompletions armed;
  for (int round = 0; round < kChainRounds; ++round) {
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) break;
      batch.swap(pending_);
      draining_ = true;
    }
    for (auto& held : batch) {
      if (held.owner->stopped()) {
        boost::asio::post(*held.owner, std::move(held.run));
        continue;
      }
      ++ran_;
      std::move(held.run)();
    }
  }
}

}  // namespace nilvo::runtime
