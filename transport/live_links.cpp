/*
 * Keeps a mutex-guarded table of weak link references and empties it when the process stops. Both
 * stop paths first raise a flag, then take strong references out of the table, then close those
 * links outside the lock; the awaiting path runs the stop notices before it closes. The remaining
 * functions build the stop reason and recognise it, bare or wrapped in a close error.
 */
#include "transport/live_links.hpp"

#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/quic/close_reason.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace nilvo::transport {

namespace {

constexpr std::string_view kStoppedPrefix = "stopped by ";

struct Tracked {
  std::weak_ptr<Link> link;
  StopNotice notice;
};

// The process's one table of live links.
struct LiveLinks {
  std::mutex mutex;
  std::vector<Tracked> links;
};

LiveLinks& live_links() {
  static LiveLinks table;
  return table;
}

struct Alive {
  LinkPtr link;
  StopNotice notice;
};

// Takes every link still alive out of the table.
std::vector<Alive> take_alive() {
  std::vector<Alive> alive;
  auto& t = live_links();
  std::lock_guard lock(t.mutex);
  for (auto& e : t.links) {
    // The strong reference keeps the link alive until its notice and close are done; an entry
    // whose link is gone is skipped and not counted.
    if (auto l = e.link.lock()) alive.push_back({std::move(l), std::move(e.notice)});
  }
  // With the table emptied, a second stop closes only links tracked since the first.
  t.links.clear();
  return alive;
}

void close_all(const std::vector<Alive>& alive, const std::string& reason) {
  const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  for (const auto& a : alive) a.link->close(0, bytes);
}

}  // namespace

void track_live_link(const LinkPtr& link) { set_stop_notice(link, nullptr); }

void set_stop_notice(const LinkPtr& link, StopNotice notice) {
  if (!link) return;
  auto& t = live_links();
  std::lock_guard lock(t.mutex);
  // Each registration also sweeps out entries of released links, so they do not pile up.
  std::erase_if(t.links, [](const Tracked& e) { return e.link.expired(); });
  for (auto& e : t.links) {
    if (e.link.lock() == link) {
      // track_live_link passes a null notice, which must not erase one given earlier.
      if (notice) e.notice = std::move(notice);
      return;
    }
  }
  t.links.push_back({link, std::move(notice)});
}

namespace {
std::atomic<bool> links_stopped{false};
}  // namespace

bool live_links_stopped() { return links_stopped.load(std::memory_order_acquire); }

std::size_t close_live_links(std::string_view what) {
  // Raised before the closes, so code that sees its link end because of them already finds
  // live_links_stopped() true.
  links_stopped.store(true, std::memory_order_release);
  const auto alive = take_alive();
  close_all(alive, stopped_reason(what));
  return alive.size();
}

asio::awaitable<std::size_t> stop_live_links(std::string_view what, std::chrono::milliseconds notice_limit) {
  links_stopped.store(true, std::memory_order_release);
  const auto alive = take_alive();
  const std::string reason = stopped_reason(what);
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Task<void>> notices;
  for (const auto& a : alive) {
    if (a.notice) notices.push_back(runtime::spawn(ex, a.notice(reason)));
  }
  if (!notices.empty()) {
    // The notices run as separate tasks, so joining them in turn takes about as long as the
    // slowest, not the sum. The lambda is named because its coroutine reads the capture through
    // the closure, which must outlive the wait.
    auto all_said = [&notices]() -> asio::awaitable<bool> {
      for (auto& n : notices) (void)co_await n.join();
      co_return true;
    };
    (void)co_await runtime::within(all_said(), notice_limit);
    for (auto& n : notices) n.abort();
  }
  close_all(alive, reason);
  co_return alive.size();
}

std::string stopped_reason(std::string_view what) { return std::string(kStoppedPrefix) + std::string(what); }

bool is_stopped_reason(std::string_view reason) {
  // Strictly longer, so the 11-character prefix with nothing after it is refused.
  return reason.size() > kStoppedPrefix.size() && reason.starts_with(kStoppedPrefix);
}

std::string peer_stopped_error(std::string_view reason) {
  return quic::CloseReason{quic::CloseReason::Kind::PeerApplication, 0, std::string(reason)}.text();
}

bool is_peer_stopped_error(std::string_view error) {
  // The text of a close with a reason that begins "stopped by ": what comes before and after it.
  const std::string marked = peer_stopped_error(kStoppedPrefix);
  const auto at = marked.find(kStoppedPrefix);
  const std::string_view head = std::string_view(marked).substr(0, at + kStoppedPrefix.size());
  const std::string_view tail = std::string_view(marked).substr(at + kStoppedPrefix.size());
  // With the text form given for CloseReason, head is "closed by peer: stopped by " and tail is "
  // (code 0)"; the size test keeps the two from overlapping and demands at least one character
  // between them.
  return error.size() > head.size() + tail.size() && error.starts_with(head) && error.ends_with(tail);
}

}  // namespace nilvo::transport
