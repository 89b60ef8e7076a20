#!/usr/bin/env bash
# The FEC lane against data streams on an emulated wide-area path (50 ms round trip, 2 % random
# loss each way by default), under the default congestion controller and under NILVO_CC=bbr, in
# one run; prints the four transfer times of a 64 MiB file. Each case runs at most cap_s seconds;
# one that has not finished by then reports "did not finish in N s (X MiB of 64 moved)", so the
# bench always ends with four figures. Needs root (network namespaces).
#
#   bench/fec_wan.sh [MiB=64] [rtt_ms=50] [loss=0.02] [cap_s=300]
#
# Builds the bench from the release preset into $NILVO_BENCH_BUILD (default build/release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NILVO_BENCH_BUILD:-$root/build/release}
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset release -S "$root" -B "$build" >/dev/null
fi
ninja -C "$build" -j "${NILVO_BENCH_JOBS:-3}" fec_wan_bench >/dev/null
exec "$build/bench/fec_wan_bench" "${1:-64}" "${2:-50}" "${3:-0.02}" "${4:-300}"
