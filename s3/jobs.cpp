#include "s3/jobs.hpp"

#include "runtime/clock.hpp"

#include <algorithm>

namespace nilvo::s3 {

std::vector<NicProgress> nic_progress(const InterfaceStats& stats) {
  std::lock_guard lock(stats.mutex);
  std::vector<NicProgress> out;
  if (stats.addresses.empty()) return out;
  const double elapsed =
      std::max(std::chrono::duration<double>(runtime::now() - stats.started).count(), 1e-6);
  for (std::size_t i = 0; i < std::min(stats.addresses.size(), stats.counters.size()); ++i) {
    const std::uint64_t bytes = stats.counters[i]->load();
    out.push_back({stats.addresses[i], bytes, static_cast<double>(bytes) / elapsed});
  }
  return out;
}

}  // namespace nilvo::s3
