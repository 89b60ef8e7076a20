#pragma once
// A download's last step, putting the finished file under its name, and its cancel take turns:
// once `cancel` returns, the file has either taken its name before it or never will. The
// window's thread cancels; the download's pool thread places.

#include "s3/client.hpp"

#include <mutex>
#include <utility>

namespace nilvo::gui::views::storage {

class PlacementGate {
 public:
  // Stops the transfer behind `progress` (at its next chunk or part) and shuts the gate.
  void cancel(s3::TransferProgress& progress) {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    progress.cancel = true;
  }
  // Runs `place` unless the gate was shut first; false when it was (nothing ran).
  template <class Place>
  bool place(Place&& place) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    std::forward<Place>(place)();
    return true;
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
};

}  // namespace nilvo::gui::views::storage
