#pragma once
// The repaint request of background work: any thread may ask for the window to be drawn again
// after a delay; the window's loop sleeps until the earliest request (or input) and takes it.
// A request that moves the earliest instant wakes the loop (the window framework's empty event) so
// that its wait is re-armed; one no earlier than a request still waiting does not.

#include "runtime/clock.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace nilvo::gui {

class RepaintSignal {
 public:
  // `wake` is called after each request that moved the earliest instant, on the requesting
  // thread (glfwPostEmptyEvent, which any thread may call); `clock` gives the time requests are
  // measured from.
  RepaintSignal(runtime::Clock& clock, std::function<void()> wake);

  void request(std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // The earliest requested instant, cleared; none when nothing was asked.
  std::optional<runtime::SteadyTime> take();
  std::optional<runtime::SteadyTime> peek() const;

 private:
  runtime::Clock& clock_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::optional<runtime::SteadyTime> due_;
};

}  // namespace nilvo::gui
