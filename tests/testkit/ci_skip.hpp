#pragma once
// Skipping for a missing tool or service (a TURN server, PostgreSQL, node and its npm test
// tools, b3sum): a developer's machine without it skips the test, CI fails it, since CI installs
// every counterpart a test needs (scripts/install-deps.sh) and a skip there would hide a test
// that never ran. Header-only, for every module's tests.
//
//   if (!turn) NILVO_SKIP_UNLESS_CI() << "no TURN server: " << turn.error();
//
// Skips for what CI cannot have (not root, no network namespaces, a kernel feature) stay
// GTEST_SKIP.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace nilvo::testkit {

// True when the environment variable CI is set to anything but "", "0" or "false".
inline bool running_in_ci() {
  const char* v = std::getenv("CI");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return !s.empty() && s != "0" && s != "false";
}

}  // namespace nilvo::testkit

// GTEST_SKIP() outside CI, a fatal failure (GTEST_FAIL()) in CI; takes a streamed reason.
#define NILVO_SKIP_UNLESS_CI()                                                          \
  return GTEST_MESSAGE_(::nilvo::testkit::running_in_ci()                                 \
                            ? "a tool or service this test needs is missing in CI"      \
                            : "Skipped",                                                \
                        ::nilvo::testkit::running_in_ci()                               \
                            ? ::testing::TestPartResult::kFatalFailure                  \
                            : ::testing::TestPartResult::kSkip)
