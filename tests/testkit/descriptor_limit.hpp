#pragma once
// Tests that hold thousands of sockets in one process (a hub and its clients together) raise
// the soft limit on open descriptors to the hard one first: a shell's 1,024 or 2,048 would
// otherwise refuse the last few hundred accepts, and the test would measure the limit.

#include <sys/resource.h>

#include <cstdint>

namespace nilvo::testkit {

// The soft limit after raising it to the hard limit (0 when it cannot be read).
inline std::uint64_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace nilvo::testkit
