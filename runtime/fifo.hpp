#pragma once
// The first-in first-out queue of the runtime's primitives (their waits, a channel's items and
// pending sends).
//
// std::deque allocates its block map and a first block as soon as it is constructed, and again
// for the moved-from side of every move, so each channel, task or oneshot paid several heap
// allocations before anything waited on it. Fifo is a vector read from a moving front: an empty
// queue holds no memory, and a queue that drains and fills again reuses what it has.
//
// An element taken from the front is moved from, and destroyed when the queue drains or when the
// front has passed half of the storage (then the rest moves down); push, pop and front are
// amortised constant time, erase in the middle is linear, as with std::deque.

#include <cstddef>
#include <utility>
#include <vector>

namespace nilvo::runtime::detail {

template <class T>
class Fifo {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  Fifo() = default;
  Fifo(const Fifo&) = default;
  Fifo& operator=(const Fifo&) = default;
  // The moved-from queue is empty.
  Fifo(Fifo&& other) noexcept : items_(std::move(other.items_)), head_(std::exchange(other.head_, 0)) {
    other.items_.clear();
  }
  Fifo& operator=(Fifo&& other) noexcept {
    if (this != &other) {
      items_ = std::move(other.items_);
      head_ = std::exchange(other.head_, 0);
      other.items_.clear();
    }
    return *this;
  }

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }

  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  template <class... A>
  T& emplace_back(A&&... args) {
    return items_.emplace_back(std::forward<A>(args)...);
  }
  void push_back(T value) { items_.push_back(std::move(value)); }

  // Moves the front element out and drops it from the queue.
  T take_front() {
    T value = std::move(items_[head_]);
    pop_front();
    return value;
  }

  void pop_front() {
    ++head_;
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactFrom && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  iterator erase(iterator it) {
    if (it == begin()) {
      // The front: no shift of the rest; whatever followed it is the new front.
      pop_front();
      return begin();
    }
    return items_.erase(it);
  }

  void clear() {
    items_.clear();
    head_ = 0;
  }

  void swap(Fifo& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

 private:
  // Taken elements below this many are not worth moving the others down for.
  static constexpr std::size_t kCompactFrom = 16;

  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace nilvo::runtime::detail
