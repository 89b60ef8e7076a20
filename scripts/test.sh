#!/usr/bin/env bash
# Installs what is missing, builds the dev preset (ASan + UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/install-deps.sh

export CCACHE_BASEDIR="$ROOT"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/nilvo-ccache}"
# The sanitized, fuzz and release trees together hold ~12 GB of objects: ccache's 5 GB default
# evicts most of a build before the next one can use it.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-16G}"
# Kept in the cache's own settings too, so a build run by hand does not trim it back to 5 GB.
ccache --max-size "$CCACHE_MAXSIZE" >/dev/null 2>&1 || true
# With debug info ccache keys every compile on the build folder's absolute path as well: a clone
# in another folder would rebuild everything. The objects' debug info then names the folder of
# the build that first compiled them, which only changes where a debugger looks for sources.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
# Without these ccache refuses every compile that uses a precompiled header (most of the tree).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Sanitized builds of the networking code take up to ~2 GiB per compiler process: size the job
# count to the memory that is free as well as to the processors.
mem_jobs=$(awk '/MemAvailable/ {print int($2 / (2 * 1024 * 1024))}' /proc/meminfo)
cpu_jobs=$(nproc)
default_jobs=$(( mem_jobs < cpu_jobs ? mem_jobs : cpu_jobs ))
(( default_jobs < 1 )) && default_jobs=1
JOBS="${JOBS:-$default_jobs}"

# The fuzz targets (clang, libFuzzer): the test build runs each of them briefly as a test.
# clang's processes stay under 1 GiB each: this tree can use every processor.
FUZZ_JOBS="${FUZZ_JOBS:-$(( cpu_jobs > JOBS ? cpu_jobs : JOBS ))}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$FUZZ_JOBS"

cmake --preset dev -DNILVO_FUZZ_BUILD_DIR="$ROOT/build/fuzz" >/dev/null
# GCC 12 now and then stops with an internal error while writing a precompiled header
# ("in gt_pch_save"); a second run builds only what is missing, and a real error fails again.
cmake --build --preset dev -j "$JOBS" || cmake --build --preset dev -j "$JOBS"
cd build/dev
# The load tests (thousands of sessions each, measured against time and memory) run after the
# rest, alone: beside a full parallel run on a busy machine their clients' own deadlines, not the
# hub, would decide the outcome.
status=0
ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE '^load$' "$@" || status=$?
ctest --output-on-failure --timeout 600 -L '^load$' "$@" || status=$?
exit "$status"
