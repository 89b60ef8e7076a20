#pragma once
// Counting semaphore with strictly first-come-first-served acquisition: a large request at the
// head of the queue is not overtaken by smaller ones behind it.
//
//   auto permit = co_await sem.acquire(2);   // std::expected<Semaphore::Permit, SemaphoreClosed>
//
// Permits go back when the Permit is destroyed. close() fails every waiting and later acquire
// with SemaphoreClosed. A cancelled acquire throws operation_aborted in its coroutine.

#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>

namespace nilvo::runtime {

struct SemaphoreClosed {};
enum class TryAcquireError { closed, no_permits };

namespace detail {
struct SemaphoreState;
}

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    Permit(Permit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    std::size_t count() const { return count_; }
    // Gives the permits back now.
    void release();
    // Keeps the permits out of the semaphore for good.
    void forget();

   private:
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  boost::asio::awaitable<std::expected<Permit, SemaphoreClosed>> acquire(std::size_t n = 1);
  // Only when enough permits are free and nobody waits ahead.
  std::expected<Permit, TryAcquireError> try_acquire(std::size_t n = 1);
  // Adds `n` new permits.
  void release(std::size_t n);
  void close();
  bool is_closed() const;
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace nilvo::runtime
