#pragma once
// The hand-off primitives of the HTTPS link, on the runtime's channel, semaphore and watch.

#include <cstddef>
#include <memory>

#include "runtime/channel.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"

namespace nilvo::transport {

template <class T>
using HandoffSender = runtime::Sender<T>;
template <class T>
using HandoffReceiver = runtime::Receiver<T>;

// Counting permits taken without waiting; a permit is shared by the halves of one connection
// and returns when the last of them is dropped.
class PermitPool {
 public:
  explicit PermitPool(std::size_t n) : sem_(n), total_(n) {}
  std::shared_ptr<void> try_acquire() {
    auto p = sem_.try_acquire();
    if (!p) return {};
    return std::make_shared<runtime::Semaphore::Permit>(std::move(*p));
  }
  std::size_t available() const { return sem_.available(); }
  std::size_t total() const { return total_; }

 private:
  runtime::Semaphore sem_;
  std::size_t total_;
};

}  // namespace nilvo::transport
