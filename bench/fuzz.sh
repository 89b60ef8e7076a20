#!/usr/bin/env bash
# Runs every libFuzzer target long: each until it has executed a given number of inputs (default
# 10 million) or for a given time, several targets at once, and prints one row per target:
# executions, coverage (edges), features, corpus size, time and whether it found a crash.
#
#   bench/fuzz.sh [fuzz build dir, default build/fuzz]
#   NILVO_FUZZ_RUNS=N        executions per target (default 10000000)
#   NILVO_FUZZ_SECONDS=S     time cap per target in seconds (default 3600)
#   NILVO_FUZZ_JOBS=J        targets run at once (default: the number of processors)
#   NILVO_FUZZ_ONLY=REGEX    only the targets whose names match
#   NILVO_FUZZ_KEEP=DIR      keep each target's new corpus entries and crash inputs below DIR
#
# Build the targets first: cmake --preset fuzz && cmake --build --preset fuzz
# A target that crashes, leaks or trips a sanitizer is listed with its report's first lines and
# the script exits 1; put the crashing input into the target's seed corpus once the fault is fixed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/fuzz}"
runs="${NILVO_FUZZ_RUNS:-10000000}"
secs="${NILVO_FUZZ_SECONDS:-3600}"
jobs="${NILVO_FUZZ_JOBS:-$(nproc)}"
only="${NILVO_FUZZ_ONLY:-.}"
[ -d "$build/fuzz" ] || { echo "no fuzz targets in $build (cmake --build --preset fuzz)" >&2; exit 1; }

out=$(mktemp -d "${TMPDIR:-/tmp}/nilvo-fuzz-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT

# target name -> source folder: fuzz_<module>_<stem> comes from <dir>/fuzz/<stem>_fuzz.cpp.
declare -A corpus dict
while IFS= read -r src; do
  dir=$(dirname "$(dirname "$src")")
  stem=$(basename "$src" _fuzz.cpp)
  rel=${dir#"$root"/}
  # The module is the nearest folder at or above the target's whose CMakeLists.txt names it (a
  # module's SUBDIRS have none of their own).
  module= up=$dir
  while [ -z "$module" ] && [ "$up" != "$root" ] && [ "$up" != / ]; do
    module=$(grep -ho 'nilvo_glob_module([a-z_0-9]*' "$up/CMakeLists.txt" 2>/dev/null | head -1 | sed 's/.*(//')
    up=$(dirname "$up")
  done
  [ -n "$module" ] || continue
  corpus[fuzz_${module}_${stem}]="$dir/fuzz/corpus/$stem"
  dict[fuzz_${module}_${stem}]="$dir/fuzz/$stem.dict"
done < <(find "$root" -path "$root/build" -prune -o -path '*/fuzz/*_fuzz.cpp' -print | sort)

targets=()
for bin in "$build"/fuzz/fuzz_*; do
  name=$(basename "$bin")
  [[ -x "$bin" && "$name" =~ $only ]] || continue
  [ -n "${corpus[$name]:-}" ] || { echo "fuzz: $name has no source in the tree; skipped" >&2; continue; }
  targets+=("$name")
done
((${#targets[@]})) || { echo "no targets match" >&2; exit 1; }
echo "fuzzing ${#targets[@]} targets, $jobs at a time, up to $runs executions or $secs s each"

export root build runs secs out
export NILVO_FUZZ_KEEP="${NILVO_FUZZ_KEEP:-}"
for t in "${targets[@]}"; do
  printf '%s\t%s\t%s\n' "$t" "${corpus[$t]}" "${dict[$t]}"
done >"$out/list"
# Each job finds its corpus and dictionary in the list (bash maps do not pass to xargs).
while IFS=$'\t' read -r t c d; do
  printf '%s\0' "$t"
done <"$out/list" | xargs -0 -P "$jobs" -I{} bash -c '
  name={}; line=$(grep -P "^$name\t" "$out/list"); c=$(cut -f2 <<<"$line"); d=$(cut -f3 <<<"$line")
  work="$out/$name"; mkdir -p "$work"; start=$SECONDS
  if NILVO_FUZZ_WORK="$work" NILVO_FUZZ_DICT="$d" "$root/scripts/fuzz-run.sh" "$build/fuzz/$name" "$c" "$secs" -runs="$runs" >"$work/summary" 2>"$work/failure"; then
    echo ok >"$work/status"; else echo CRASH >"$work/status"; fi
  echo $(( SECONDS - start )) >"$work/seconds"
  if [ -n "$NILVO_FUZZ_KEEP" ]; then mkdir -p "$NILVO_FUZZ_KEEP/$name"; cp -r "$work/new" "$work/artifacts" "$NILVO_FUZZ_KEEP/$name/"; fi'

printf '%-44s %12s %8s %8s %8s %7s  %s\n' target executions cov ft corpus seconds result
failed=0
for t in "${targets[@]}"; do
  w="$out/$t"
  execs=$(grep -h '^stat::number_of_executed_units' "$w/summary" "$w/failure" 2>/dev/null | awk '{print $2}' | tail -1)
  last=$(grep -h -E '^#[0-9]+' "$w/summary" "$w/failure" 2>/dev/null | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}')
  corp=$(grep -o 'corp: [0-9]*' <<<"$last" | awk '{print $2}')
  status=$(cat "$w/status" 2>/dev/null || echo "not run")
  printf '%-44s %12s %8s %8s %8s %7s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" \
    "$(cat "$w/seconds" 2>/dev/null || echo ?)" "$status"
  if [ "$status" != ok ]; then
    failed=1
    sed -n '1,40p' "$w/failure" | sed 's/^/    /'
  fi
done
exit $failed
