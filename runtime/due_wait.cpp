/*
 * Runs the real-clock waits of an execution context off one Asio timer and posts each callback to
 * its own executor once its time has come. The constructor files an entry in the context's queue,
 * the timer's handler collects what is due and arms for the rest, and drop() finds an entry again
 * by deadline and id. The queue's mutex guards the entries and the timer. A wait on a virtual
 * clock bypasses the queue and holds a Timer of its own. Waits and timer handlers refer to the
 * queue weakly, so neither keeps it alive after its context.
 */
#include "runtime/due_wait.hpp"

#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace nilvo::runtime {

namespace asio = boost::asio;
using time_point = DueWait::time_point;

namespace detail {

struct DueQueue : std::enable_shared_from_this<DueQueue> {
  struct Entry {
    asio::any_io_executor ex;
    std::function<void()> fire;
  };

  std::mutex mutex;
  std::map<std::pair<time_point, std::uint64_t>, Entry> entries;
  // Starts at 1 because an id of 0 marks a DueWait that holds no entry.
  std::uint64_t next_id = 1;
  std::optional<asio::steady_timer> timer;  // on the context's own executor, made at the first wait
  std::optional<time_point> armed;          // what the timer waits for, if it waits
  std::uint64_t generation = 0;             // of the timer's current wait
  bool closed = false;

  // Under `mutex`: arms the timer for the first entry unless it waits for that or earlier.
  void arm_locked(const asio::any_io_executor& ex) {
    if (entries.empty() || closed) return;
    const time_point first = entries.begin()->first.first;
    // Waking early is harmless, as fired() arms again. Armed for 100, an entry at 150 changes
    // nothing and one at 50 moves the timer; if that one is dropped, the timer still fires at 50,
    // finds nothing due and is armed for 100.
    if (armed && *armed <= first) return;
    if (!timer) timer.emplace(unstranded(ex));
    armed = first;
    // Moving the timer cancels its old wait, but a handler already queued as successful still runs
    // without an error; the number lets fired() turn it away.
    const std::uint64_t gen = ++generation;
    timer->expires_at(first);
    timer->async_wait([weak = weak_from_this(), gen](const boost::system::error_code& ec) {
      if (ec) return;  // moved earlier (a newer wait took over) or closed
      if (auto q = weak.lock()) q->fired(gen);
    });
  }

  void fired(std::uint64_t gen) {
    std::vector<Entry> due;
    {
      std::lock_guard lock(mutex);
      if (gen != generation || closed) return;
      armed.reset();
      const time_point now = std::chrono::steady_clock::now();
      while (!entries.empty() && entries.begin()->first.first <= now) {
        due.push_back(std::move(entries.begin()->second));
        entries.erase(entries.begin());
      }
      if (!entries.empty()) arm_locked(entries.begin()->second.ex);
    }
    // Posted after the mutex is released, so a callback can arm or drop other waits.
    for (auto& e : due) asio::post(e.ex, std::move(e.fire));
  }
};

namespace {

// One queue per execution context, closed when the context shuts down.
class DueQueueService : public asio::execution_context::service {
 public:
  using key_type = DueQueueService;
  static inline asio::execution_context::id id;

  explicit DueQueueService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), queue_(std::make_shared<DueQueue>()) {}

  std::shared_ptr<DueQueue> queue() const { return queue_; }

 private:
  void shutdown() override {
    // Declared outside the locked block so the callbacks die after the unlock: one may own a
    // DueWait whose destructor calls drop() and locks this mutex again.
    std::map<std::pair<time_point, std::uint64_t>, DueQueue::Entry> entries;
    std::optional<asio::steady_timer> timer;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->closed = true;
      entries.swap(queue_->entries);
      timer.swap(queue_->timer);  // gone before the context's timer service is destroyed
    }
  }

  std::shared_ptr<DueQueue> queue_;
};

}  // namespace
}  // namespace detail

DueWait::DueWait(asio::any_io_executor ex, time_point at, std::function<void()> fire) {
  VirtualClock* clock = detail::virtual_clocks_exist() ? clock_of(ex).as_virtual() : nullptr;
  if (clock != nullptr) {
    virtual_ = std::make_unique<Timer>(ex, at);
    virtual_->async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
    return;
  }
  auto& ctx = asio::query(ex, asio::execution::context);
  auto queue = asio::use_service<detail::DueQueueService>(ctx).queue();
  std::lock_guard lock(queue->mutex);
  // The context is shutting down: id_ stays 0, the callback is discarded and drop() has nothing to
  // remove.
  if (queue->closed) return;
  id_ = queue->next_id++;
  at_ = at;
  queue->entries.emplace(std::pair{at, id_}, detail::DueQueue::Entry{ex, std::move(fire)});
  queue->arm_locked(ex);
  queue_ = queue;
}

DueWait::~DueWait() { drop(); }

DueWait::DueWait(DueWait&& other) noexcept
    : queue_(std::move(other.queue_)), at_(other.at_), id_(std::exchange(other.id_, 0)),
      virtual_(std::move(other.virtual_)) {}

DueWait& DueWait::operator=(DueWait&& other) noexcept {
  if (this != &other) {
    // The old wait must leave the queue before its key is overwritten, or nothing could find its
    // entry again.
    drop();
    queue_ = std::move(other.queue_);
    at_ = other.at_;
    id_ = std::exchange(other.id_, 0);
    virtual_ = std::move(other.virtual_);
  }
  return *this;
}

void DueWait::drop() {
  if (virtual_) {
    virtual_->cancel();
    virtual_.reset();
  }
  if (id_ == 0) return;
  const std::uint64_t id = std::exchange(id_, 0);
  auto queue = queue_.lock();
  queue_.reset();
  if (!queue) return;
  std::function<void()> gone;  // destroyed outside the lock: it may hold the last of its owner
  std::lock_guard lock(queue->mutex);
  auto it = queue->entries.find(std::pair{at_, id});
  // Either shutdown emptied the map or fired() took the entry, and then its callback still gets
  // posted.
  if (it == queue->entries.end()) return;
  gone = std::move(it->second.fire);
  queue->entries.erase(it);
}

}  // namespace nilvo::runtime
