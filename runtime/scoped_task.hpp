#pragma once
// A task handle that aborts its task when it goes: for a companion that must not outlive the
// scope that started it (a sender beside its ticker, a fan-out host's receiver sessions).

#include "runtime/task.hpp"

#include <utility>

namespace nilvo::runtime {

// Move-only.
template <class T>
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(Task<T> task) : task_(std::move(task)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      task_.abort();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  ~ScopedTask() { task_.abort(); }

  Task<T>& get() { return task_; }
  bool is_finished() const { return task_.is_finished(); }

 private:
  Task<T> task_;
};

}  // namespace nilvo::runtime
