#!/usr/bin/env bash
# Installs what is missing, builds the test trees and runs every test: the dev preset (ASan +
# UBSan) with the fuzz targets, the release preset's whole tree and the run script (a demo
# transfer with its programs), and,
# when asked for, the race detector's tree (scripts/tsan.sh).
# NILVO_TEST_STEPS picks steps, in this order: build (dependencies; the dev, fuzz and release
# trees, and the tsan tree when race is asked for), suite (every test of the dev tree but the load tests),
# race (the tsan tree's tests of the modules where threads meet: the tsan preset's list, every
# agent module among them; NILVO_TSAN_MODULES runs a shorter one), load (the load tests, alone);
# all four by default.
# Arguments go to the dev tree's ctest.
#
# The dev tree is built before the suite runs. The tsan, fuzz and release trees then build beside
# the suite, in that order, in the scheduler's idle class, so that they take only the processors
# its tests leave idle and never starve their timing-bound end-to-end tests (see later_trees
# below); a run with test arguments or without the suite builds them one after another first.
# The browser load test (webui.tag_load): about eight minutes long by the hub's message rate,
# light on the processors, and paced by nothing in the machine, it starts as soon as the dev tree
# is built and runs beside the rest of the suite; the suite waits for it at its end. Once the
# suite's other tests have ended, each step that follows runs as soon as what it needs is built,
# beside the builds still going: the fuzz targets' runs (the fuzz tree), the race detector's tests
# (the tsan tree), the load tests (after the race detector's, or while it waits for its tree); the
# demo last, with the release tree. With a warm cache the trees are built by then, and these steps
# run one after another with the machine to themselves.
# Each step prints its time ("test: ... at +N s").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
STEPS=" ${NILVO_TEST_STEPS:-build suite race load} "
mark() { echo "test: $1 at +$(( SECONDS ))s"; }

source scripts/build-env.sh
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The browser load test in the background, when the build step is followed by a whole suite
# (arguments pick tests); a suite without the build step runs it among the rest.
browser_load=
browser_load_pid=
if [[ $STEPS == *" suite "* && $# -eq 0 ]]; then
  browser_load='^webui\.tag_load$'
fi
stop_browser_load() { [[ -z $browser_load_pid ]] || kill "$browser_load_pid" 2>/dev/null || true; }
# The tests run in a network namespace of this run's own: its loopback and one veth pair with
# both ends inside it (10.254.254.1 and .2, fd54:254::1 and ::2: both families, as on most
# machines), so that peers which look for each other on every interface (the connection
# ladder's host candidates) find these and never the machine's own interfaces. Tests that need
# more make namespaces of their own, as before. Without root (or without namespaces) the tests
# run where the script runs.
test_ns=
in_test_ns=()
drop_test_ns() { [[ -z $test_ns ]] || ip netns del "$test_ns" 2>/dev/null || true; }
trap 'stop_browser_load; stop_later_trees; drop_test_ns' EXIT
if [[ $(id -u) == 0 ]] && ip netns add "nilvo-tests-$$" 2>/dev/null; then
  test_ns="nilvo-tests-$$"
  ip -n "$test_ns" link set lo up
  ip -n "$test_ns" link add nsuite0 type veth peer name nsuite1
  ip -n "$test_ns" addr add 10.254.254.1/24 dev nsuite0
  ip -n "$test_ns" addr add 10.254.254.2/24 dev nsuite1
  ip -n "$test_ns" addr add fd54:254::1/64 dev nsuite0 nodad
  ip -n "$test_ns" addr add fd54:254::2/64 dev nsuite1 nodad
  ip -n "$test_ns" link set nsuite0 up
  ip -n "$test_ns" link set nsuite1 up
  in_test_ns=(nsenter "--net=/run/netns/$test_ns")
fi
start_browser_load() {
  [[ -n $browser_load && -z $browser_load_pid ]] || return 0
  # ctest lists each test program's cases when it starts (the programs are newer than their
  # lists): done once here, so that the suite's ctest reads the lists instead of writing them
  # while this one reads (lists_ready). One program after another that takes most of a minute:
  # each top-level folder's programs are listed by a ctest of its own, the folders side by side
  # (none holds another's tests), and the last ctest finds every list written.
  rm -f build/dev/lists_ready
  (cd build/dev &&
    sed -n 's/^subdirs("\(.*\)")$/\1/p' CTestTestfile.cmake |
      xargs -P "$cpu_jobs" -I{} sh -c 'cd "$1" && ctest -N >/dev/null' sh {} &&
    ctest -N >/dev/null && touch lists_ready &&
    "${in_test_ns[@]}" ctest --output-on-failure --timeout 1500 -R "$browser_load" >browser_load.log 2>&1) &
  browser_load_pid=$!
  mark "browser load test started"
}
wait_for_lists() {
  while [[ ! -e build/dev/lists_ready ]] && kill -0 "$browser_load_pid" 2>/dev/null; do sleep 1; done
}
# The trees after the dev tree, and the demo. Each takes nice_build's place in the scheduler.
# Beside the suite, a tree that starts once the suite's other tests have ended (suite_ended, the
# file build/suite_ended) gets the compiles that the memory free at its start allows, a third more
# than the suite's share: only the browser load test, the race detector's tests (3 GiB kept for
# them until they have ended: build/race_ended) and the load tests run then.
later_tree_jobs() {
  local jobs keep=3
  [[ $STEPS == *" race "* && ! -e build/race_ended ]] && keep=6
  jobs=$(awk -v keep=$keep '/MemAvailable/ {print int(($2 / 1024 / 1024 - keep) * 10 / 11)}' /proc/meminfo)
  (( jobs > cpu_jobs )) && jobs=$cpu_jobs
  (( jobs < 2 )) && jobs=2
  echo "$jobs"
}
take_later_jobs() {
  if [[ -n ${LATER_BUILD:-} && -e build/suite_ended ]]; then
    JOBS=$(later_tree_jobs)
    FUZZ_JOBS=$JOBS
    export JOBS
  fi
}
build_fuzz() {
  # The fuzz targets (clang, libFuzzer): the test build runs each of them briefly as a test.
  # clang's processes stay under 1 GiB each: this tree can use every processor.
  take_later_jobs
  FUZZ_JOBS="${FUZZ_JOBS:-$(( cpu_jobs > JOBS ? cpu_jobs : JOBS ))}"
  cmake --preset fuzz >/dev/null
  "${nice_build[@]}" cmake --build --preset fuzz -j "$FUZZ_JOBS"
  mark "fuzz tree built"
}
build_release() {
  # The release tree, every target of it: its programs, libraries and benchmarks compiled
  # optimised (GCC's flow warnings, errors in this tree, differ at -O2 from the dev tree's), the
  # test programs' own code at -O0 (NILVO_TEST_OPT, as in the sanitized trees). Its tests are not
  # run here (the dev tree's run the same code).
  take_later_jobs
  cmake --preset release >/dev/null
  "${nice_build[@]}" cmake --build --preset release -j "$JOBS" ||
    "${nice_build[@]}" cmake --build --preset release -j "$JOBS"
  mark "release tree built"
}
build_tsan() {
  if [[ $STEPS == *" race "* ]]; then
    take_later_jobs
    NILVO_TSAN_STEPS=build "${nice_build[@]}" scripts/tsan.sh
    mark "tsan tree built"
  fi
}
run_demo() {
  # The README's first command: it builds the optimised programs (built above) and moves a file
  # through the embedded hub. It runs in the tests' network namespace, as the tests do.
  if [[ -n $test_ns ]]; then
    "${nice_build[@]}" "${in_test_ns[@]}" scripts/run.sh
    mark "demo run"
  else
    mark "no network namespace here: the demo left out"
  fi
}
# When a whole suite follows the build (the default run), the tsan, fuzz and release trees build
# beside the suite instead of before it, in the scheduler's idle class: the suite's processes,
# which wait on sockets, timers and other processes far more than they compute, leave about half
# the processors idle, and the compilers get only what they leave (a woken test process takes
# its processor back at once, which nice alone does not give). The race detector's tests, the
# fuzz targets' runs and the demo each wait for their tree (after_suite). Its output goes to
# build/later_trees.log, shown once it has ended.
later_trees=
later_trees_pid=
stop_later_trees() { [[ -z $later_trees_pid ]] || kill -- "-$later_trees_pid" 2>/dev/null || true; }
nice_build=()
if [[ $STEPS == *" build "* ]]; then
  scripts/install-deps.sh
  cmake --preset dev -DNILVO_FUZZ_BUILD_DIR="$ROOT/build/fuzz" >/dev/null
  # GCC 12 now and then stops with an internal error while writing a precompiled header
  # ("in gt_pch_save"); a second run builds only what is missing, and a real error fails again.
  cmake --build --preset dev -j "$JOBS" || cmake --build --preset dev -j "$JOBS"
  mark "dev tree built"
  start_browser_load
  [[ -n $browser_load_pid ]] && nice_build=(nice -n 10)
  if [[ $STEPS == *" suite "* && $# -eq 0 ]] && chrt --idle 0 true 2>/dev/null; then
    later_trees=1
    nice_build=(chrt --idle 0 nice -n 19)
    # The memory is shared out before the compilers start: the suite's tests are sized to what is
    # free now (below), and use about a third of it here (5-6 GiB of 21); the compilers, about
    # 1.1 GiB each on average at the peaks of these trees, get what is left of 6 GiB kept for the
    # suite.
    suite_mem_gib=$(awk '/MemAvailable/ {print int($2 / 1024 / 1024)}' /proc/meminfo)
    later_jobs=$(( (suite_mem_gib - 6) * 10 / 11 ))
    (( later_jobs > JOBS )) && later_jobs=$JOBS
    (( later_jobs < 2 )) && later_jobs=2
    # Its own process group, so that an ended run stops the compilers as well (set -m).
    set -m
    # Each tree's file (build/tsan_built, build/fuzz_built) tells the steps after the suite that
    # what they run is built.
    rm -f build/suite_ended build/race_ended build/tsan_built build/fuzz_built
    (export JOBS=$later_jobs FUZZ_JOBS=$later_jobs LATER_BUILD=1
     build_tsan && touch build/tsan_built && build_fuzz && touch build/fuzz_built &&
       build_release) >build/later_trees.log 2>&1 &
    later_trees_pid=$!
    set +m
    mark "tsan, fuzz and release trees building beside the suite, $later_jobs at a time (build/later_trees.log)"
  else
    build_fuzz
    build_release
    run_demo
    build_tsan
  fi
fi
# wait_for_later_trees: the builds started beside the suite, their output, and the demo.
wait_for_later_trees() {
  [[ -n $later_trees ]] || return 0
  later_trees=
  local rc=0
  wait "$later_trees_pid" || rc=$?
  later_trees_pid=
  cat build/later_trees.log
  if (( rc != 0 )); then
    echo "test: the tsan, fuzz or release tree failed to build (exit $rc)"
    if (( ${#summary[@]} )); then
      echo "test: failures of this run:"
      printf '  %s\n' "${summary[@]}"
    fi
    echo "test: exit 1"
    exit 1
  fi
  nice_build=()
  run_demo
}
later_trees_building() { [[ -n $later_trees_pid ]] && kill -0 "$later_trees_pid" 2>/dev/null; }
status=0
load_done=
run_load() {
  run_step load build/dev --output-on-failure --timeout 600 -L '^load$' "$@" || status=$?
  load_done=1
  mark "load tests done"
}
run_fuzz_targets() {
  # The fuzz targets' runs, left out of the suite until their tree was built (two processors
  # left to the browser load test, which may still run).
  run_step fuzz build/dev --output-on-failure -j "$(( cpu_jobs > 4 ? cpu_jobs - 2 : 2 ))" --timeout 600 -L '^fuzz$' ||
    status=$?
  mark "fuzz targets run"
}
race_done=
run_race() {
  # As many tests at once as half the memory (in GiB) allows: at a third (seven here) the step's
  # tests used 2 GiB in all and left 60 to 85 % of the processors idle. Beside the builds, half
  # the memory that was free before they started: the trees keep 3 GiB for these tests.
  local mem_gib
  mem_gib=$(awk '/MemAvailable/ {print int($2 / 1024 / 1024)}' /proc/meminfo)
  later_trees_building && mem_gib=${suite_mem_gib:-$mem_gib}
  tsan_test_jobs=$(( mem_gib / 2 ))
  (( tsan_test_jobs < 1 )) && tsan_test_jobs=1
  (( tsan_test_jobs > cpu_jobs )) && tsan_test_jobs=$cpu_jobs
  # Out of this step: the QUIC runs over the emulated lossy link (network namespaces, throughput
  # against a time limit), and two transfers of scale (a sparse 5 GiB file: 224 s alone, a
  # quarter of the step; thousands of small files): under TSan they measure the tool, and their
  # programs' other cases run the same code. scripts/tsan.sh by hand runs them.
  # Its failures run once more too, as the suite's do (the same options as scripts/tsan.sh's).
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp" \
    run_step race build/tsan --output-on-failure --no-tests=error -j "$tsan_test_jobs" --timeout 600 -LE '^load$' \
    -E '^(transport_quic_lossy_path_test\.|agent_recv_transfer_scale_test\.ScaleTransfer\.(SparseFile|ThousandsOfSmallFiles))' ||
    status=$?
  race_done=1
  touch build/race_ended
  mark "race detector's tests done"
}
# after_suite: with the trees still building beside the suite (an empty cache), each step runs
# as soon as its tree is built, the fuzz targets' runs first, then the race detector's tests; the
# load tests after those, or while the race detector's tests wait for their tree. They leave
# processors idle, and the compilers in the idle class take only those. Then the demo.
after_suite() {
  local fuzz_left=1 race_left='' load_left=''
  [[ $STEPS == *" race "* ]] && race_left=1
  [[ $STEPS == *" load "* ]] && load_left=1
  while [[ -n $fuzz_left$race_left$load_left ]]; do
    if [[ -n $fuzz_left && -e build/fuzz_built ]]; then
      run_fuzz_targets
      fuzz_left=
    elif [[ -n $race_left && -e build/tsan_built ]]; then
      run_race
      race_left=
    elif [[ -n $load_left ]]; then
      run_load
      load_left=
    elif later_trees_building; then
      sleep 2
    else
      break
    fi
  done
  # A tree that failed ends the run here, with what ran before it.
  wait_for_later_trees
  [[ -z $fuzz_left ]] || run_fuzz_targets
  [[ -z $race_left ]] || run_race
}
# A test that fails in a full parallel run runs once more, alone, after its step: a fault fails
# both times, a test that lost a race for the machine passes the second (four at a time). Either way its name is
# kept, and the end of the run lists every failure of the first run and what the second said.
summary=()
regex_quote() { sed -E 's/[][\\.^$*+?(){}|]/\\&/g'; }
# run_step NAME DIR CTEST-ARGS...: runs ctest in DIR, its output also in DIR/NAME.log.
run_step() {
  local name=$1 dir=$2
  shift 2
  local log="$dir/$name.log" rc=0
  (cd "$dir" && "${in_test_ns[@]}" ctest "$@") 2>&1 | tee "$log" || rc=$?
  (( rc == 0 )) && return 0
  local failed
  failed=$(awk '/^The following tests FAILED:/ {on = 1; next}
                on && match($0, /^[[:space:]]*[0-9]+ - /) {
                  t = substr($0, RLENGTH + 1); sub(/ \([^()]*\)$/, "", t); print t; next }
                on {on = 0}' "$log" | sort -u)
  if [[ -z $failed ]]; then
    summary+=("$name: ctest failed (exit $rc) before it ran its tests")
    return "$rc"
  fi
  local pattern
  pattern="^($(regex_quote <<<"$failed" | paste -sd'|'))\$"
  mark "$name: $(wc -l <<<"$failed") failed, once more, four at a time"
  local again=0
  (cd "$dir" && "${in_test_ns[@]}" ctest --output-on-failure -j 4 --timeout 600 -R "$pattern") 2>&1 | tee "$log.again" || again=$?
  while read -r t; do
    if grep -qE "Test +#[0-9]+: $(regex_quote <<<"$t") \.+ +Passed" "$log.again"; then
      summary+=("$name: $t failed in the full run, passed alone")
    else
      summary+=("$name: $t FAILED twice")
    fi
  done <<<"$failed"
  return "$again"
}
if [[ $STEPS == *" suite "* ]]; then
  skip=()
  if [[ -n $browser_load_pid ]]; then
    wait_for_lists
    skip=(-E "$browser_load")
  fi
  # Most tests wait on processes, sockets and timers far more than they compute (the suite's
  # processors are about half busy at one test per processor), so half as many again run at once,
  # each given 0.75 GiB of the memory free now.
  mem_free_gib=${suite_mem_gib:-$(awk '/MemAvailable/ {print int($2 / 1024 / 1024)}' /proc/meminfo)}
  suite_jobs=$(( cpu_jobs * 3 / 2 ))
  (( suite_jobs > mem_free_gib * 4 / 3 )) && suite_jobs=$(( mem_free_gib * 4 / 3 ))
  (( suite_jobs < cpu_jobs )) && suite_jobs=$cpu_jobs
  # The fuzz targets' runs wait for their tree when it builds beside the suite.
  left_out='^load$'
  [[ -n $later_trees ]] && left_out='^(load|fuzz)$'
  run_step suite build/dev --output-on-failure -j "$suite_jobs" --timeout 600 -LE "$left_out" "${skip[@]}" "$@" ||
    status=$?
  [[ -n $browser_load_pid ]] && mark "suite's other tests done"
  touch build/suite_ended
  # The builds beside the suite, the steps that wait for them, and the demo.
  [[ -z $later_trees ]] || after_suite
  if [[ -n $browser_load_pid ]]; then
    if ! wait "$browser_load_pid"; then
      status=1
      summary+=("suite: $browser_load FAILED")
    fi
    cat build/dev/browser_load.log
    browser_load_pid=
  fi
  mark "suite done"
fi
if [[ $STEPS == *" race "* && -z $race_done ]]; then
  run_race
fi
# The load tests (thousands of sessions each, measured against time and memory) run after the
# rest, alone: beside a full parallel run on a busy machine their clients' own deadlines, not the
# hub, would decide the outcome.
if [[ $STEPS == *" load "* && -z $load_done ]]; then
  run_load "$@"
fi
if (( ${#summary[@]} )); then
  echo "test: failures of this run:"
  printf '  %s\n' "${summary[@]}"
fi
echo "test: exit $status"
exit "$status"
