#pragma once
// The growth of this process's peak resident size over a stretch of a test, to show that data
// passing through was never held whole.
//
//   testkit::PeakMemory peak;    // the peak starts again from here
//   ... move 300 MiB through ...
//   EXPECT_LT(peak.growth_kb(), 48u * 1024);
//
// Under AddressSanitizer freed memory sits in a quarantine that counts as resident: a test that
// measures sets a small one (quarantine_size_mb in __asan_default_options).

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace nilvo::testkit {

// kB of a /proc/self/status line ("VmHWM", "VmRSS"); 0 when absent.
inline std::uint64_t proc_status_kb(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

class PeakMemory {
 public:
  PeakMemory() {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM to the current size
    before_ = proc_status_kb("VmRSS");
  }
  // How far the peak rose above the size at construction, in kB.
  std::uint64_t growth_kb() const {
    const auto peak = proc_status_kb("VmHWM");
    return peak - std::min(peak, before_);
  }

 private:
  std::uint64_t before_ = 0;
};

}  // namespace nilvo::testkit
