#include "gui/app/repaint.hpp"

namespace nilvo::gui {

RepaintSignal::RepaintSignal(runtime::Clock& clock, std::function<void()> wake)
    : clock_(clock), wake_(std::move(wake)) {}

void RepaintSignal::request(std::chrono::milliseconds after) {
  const auto at = clock_.now() + after;
  {
    std::lock_guard lock(mutex_);
    // A request no earlier than the one that waits changes nothing the loop waits for: that one
    // woke it already. Work that asks for every file of a folder wakes it once per frame.
    if (due_ && *due_ <= at) return;
    due_ = at;
  }
  if (wake_) wake_();
}

std::optional<runtime::SteadyTime> RepaintSignal::take() {
  std::lock_guard lock(mutex_);
  auto out = due_;
  due_.reset();
  return out;
}

std::optional<runtime::SteadyTime> RepaintSignal::peek() const {
  std::lock_guard lock(mutex_);
  return due_;
}

}  // namespace nilvo::gui
