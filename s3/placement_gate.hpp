#pragma once
// A download's last step, putting the finished file under its name, and its cancel take turns:
// once `cancel` returns, each file has either taken its name before it or never will. The
// front end's thread cancels; the transfer's threads place (a single download, or every file of
// a folder through `TransferOptions::gate`).

#include "s3/client.hpp"

#include <mutex>
#include <utility>

namespace nilvo::s3 {

class PlacementGate {
 public:
  // Stops the transfer behind `progress` (at its next chunk or part) and shuts the gate.
  void cancel(TransferProgress& progress) {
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

}  // namespace nilvo::s3
