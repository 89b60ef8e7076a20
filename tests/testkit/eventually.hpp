#pragma once
// Polls a condition that another thread or process makes true, for tests that watch state they
// cannot be told about (a row a server writes after its reply, a slot released after a stream
// ends). False once `within` has passed without it.

#include <chrono>
#include <functional>
#include <thread>

namespace nilvo::testkit {

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace nilvo::testkit
