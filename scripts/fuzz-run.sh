#!/usr/bin/env bash
# Runs one libFuzzer target on its seed corpus for a bounded time (the tests' short run) or a
# bounded number of executions (bench/fuzz.sh). Fails on any crash, leak, time-out or sanitizer
# report. New inputs go to a scratch folder; the seed corpus in the tree is only read.
#   fuzz-run.sh BINARY CORPUS_DIR [SECONDS] [extra libFuzzer flags...]
# NILVO_FUZZ_DICT names a dictionary (used when the file exists); NILVO_FUZZ_WORK keeps the
# scratch folder (new corpus entries and crash inputs) at that path.
set -euo pipefail
bin=$1 corpus=$2 secs=${3:-10}
shift $(( $# < 3 ? $# : 3 ))
if [ ! -x "$bin" ]; then
  echo "fuzz-run: $bin is not built (build the fuzz preset: cmake --build --preset fuzz)" >&2
  exit 1
fi
work=${NILVO_FUZZ_WORK:-}
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/nilvo-fuzz.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/new" "$work/artifacts"
args=(-max_total_time="$secs" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1
      -artifact_prefix="$work/artifacts/")
if [ -n "${NILVO_FUZZ_DICT:-}" ] && [ -f "$NILVO_FUZZ_DICT" ]; then
  args+=(-dict="$NILVO_FUZZ_DICT")
fi
dirs=("$work/new")
[ -d "$corpus" ] && dirs+=("$corpus")
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:abort_on_error=0:symbolize=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
set +e
"$bin" "${args[@]}" "$@" "${dirs[@]}" 2>"$work/log"
rc=$?
set -e
if [ "$rc" != 0 ] || grep -qE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:" "$work/log"; then
  tail -n 80 "$work/log" >&2
  for a in "$work"/artifacts/*; do
    [ -f "$a" ] && echo "fuzz-run: crashing input $(basename "$a"): $(od -An -tx1 -N64 "$a" | tr -d '\n')" >&2
  done
  exit 1
fi
grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE" "$work/log" || true
