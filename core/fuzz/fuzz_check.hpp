// What the fuzz targets share: a property check that stops the run (libFuzzer reports the
// abort as a crash and keeps the input).
#pragma once

#include <cstdlib>

namespace nilvo::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace nilvo::fuzz
