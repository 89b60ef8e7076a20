#pragma once
// The first error of a parallel loop (parts, ranges, files): later ones are dropped, and the
// loop's other bodies see that it failed and start nothing new.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace nilvo::s3 {

class FirstError {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    if (!text_) text_ = std::move(text);
    failed_ = true;
  }
  bool failed() const { return failed_.load(); }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::atomic<bool> failed_{false};
};

}  // namespace nilvo::s3
