#!/usr/bin/env bash
# The race detector: builds the tsan preset (the runtime, transport, NAT traversal, signalling,
# hub and agent libraries with their unit tests under ThreadSanitizer) and runs those tests. A
# report fails its test (halt_on_error); scripts/tsan.supp holds the few reports that are not
# ours, each with why.
# The load tests stay out (thousands of sessions: under TSan they measure the tool, not the hub).
# NILVO_TSAN_STEPS picks steps: build, test (both by default). NILVO_TSAN_MODULES (a regular
# expression of test labels) builds and runs a shorter list than the preset's. Arguments go to
# ctest (for example -R runtime_).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
STEPS=" ${NILVO_TSAN_STEPS:-build test} "

source scripts/build-env.sh

if [[ $STEPS == *" build "* ]]; then
  modules=()
  [[ -n ${NILVO_TSAN_MODULES:-} ]] && modules=(-DNILVO_TEST_MODULES="$NILVO_TSAN_MODULES")
  cmake --preset tsan "${modules[@]}" >/dev/null
  # GCC 12 now and then stops with an internal error while writing a precompiled header; a second
  # run builds only what is missing, and a real error fails again.
  cmake --build --preset tsan -j "$JOBS" || cmake --build --preset tsan -j "$JOBS"
fi
if [[ $STEPS == *" test "* ]]; then
  ctest --preset tsan -j "${TSAN_TEST_JOBS:-$cpu_jobs}" --timeout 600 -LE '^load$' "$@"
fi
