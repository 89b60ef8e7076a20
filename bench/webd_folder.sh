#!/usr/bin/env bash
# A folder of many small files between two daemons through their /api routes, asked for the way
# the receiving page's "Download all" asks (webd_api_drive join-each: one POST /api/download per
# file, in ascending index order, each sent once the one before was answered), beside
# `nilvo send` / `nilvo recv` of the same folder on the same hub and route, and beside the
# daemons asked for every file in one request (webd_api_drive join). Inside one network
# namespace of its own, as bench/webd_transfer.sh. Prints the seconds of each and the page's
# time as a ratio to the command line's (target: at most about 2).
#
#   bench/webd_folder.sh [build dir, default build/release] [files, default 500] [bytes each, default 4096]
#   NILVO_BENCH_ROUTES="https quic" picks the routes (both direct, no fallback; default https).
#   NILVO_BENCH_ROUNDS=N runs each case N times, the cases interleaved (default 3).
#   WEBD_BENCH_COUNTS=1 preloads libnilvo_call_counts.so (ninja -C <build> nilvo_call_counts) into
#   both daemons and both command-line processes and runs one round of the command line and of
#   join-each on the first route only, then prints, per file and per process, heap allocations,
#   exceptions thrown, context switches and CPU seconds: what the daemons do per file that the
#   command line does not. The daemons' figures hold their start and idle time too (a constant).
#   WEBD_BENCH_COUNTS=stacks also samples the allocations' stacks; WEBD_BENCH_LOGS=DIR keeps the
#   counts files there.
#
# Timing: each sender is started first and given NILVO_BENCH_SETTLE seconds (default 4) to hash
# the folder and wait in the room; the clock then runs from the receiver's start to the last
# file saved, so every figure holds the connection set-up and the whole transfer.
#
# Needs root (ip netns). nilvod hosts the hub; nothing leaves the namespace. The folder and
# every copy are deleted at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
count="${2:-500}"
each_bytes="${3:-4096}"
settle="${NILVO_BENCH_SETTLE:-4}"
rounds="${NILVO_BENCH_ROUNDS:-3}"
routes="${NILVO_BENCH_ROUTES:-https}"

ns_label=webd-folder
net_prefix=10.79.0
# shellcheck source=support/webd_pair.sh
. "$root/bench/support/webd_pair.sh"

# The folder: COUNT files of EACH_BYTES random bytes in 10 subfolders.
src="$work/tree"
echo "== writing $count files of $each_bytes bytes"
for i in $(seq 0 $((count - 1))); do
  d="$src/d$((i % 10))"
  mkdir -p "$d"
  head -c "$each_bytes" /dev/urandom >"$d/f$i.bin"
done
cat "$src"/*/* >/dev/null
pick_path "$src"
row() { awk -v n="$1" -v w="$2" -v c="$count" 'BEGIN { printf "%-40s %8.2f s %8.0f files/s\n", n, w, c / w }'; }
same_tree() { diff -r -q "$src" "$1" >/dev/null 2>&1; }

n=0
declare -A sum
add() { sum[$1]="$(echo "${sum[$1]:-0} + $2" | bc)"; }

cli_run() {
  local route="$1" name="nilvo send/recv $1"
  n=$((n + 1))
  local out="$work/cli-got-$n" rs=0
  cli_send_recv "$route" "BENCHFOLDERCLI$$X${n}QZWKPLMRTVABCD" "$out" "$n" || rs=$?
  if [ "$rs" != 0 ] || ! same_tree "$out/tree"; then
    printf "%-40s FAILED (recv %s)\n" "$name" "$rs"
    tail -n 3 "$work/cr$n.err" "$work/cs$n.err" | sed 's/^/     /'
  else
    row "$name" "$cli_wall"
    add "cli-$route" "$cli_wall"
  fi
  rm -rf "$out"
}

# webd_run ROUTE VERB: daemon a hosts, daemon b joins (timed by the driver).
webd_run() {
  local route="$1" verb="$2" name="daemons /api $1 ($2)"
  n=$((n + 1))
  local code="BENCHFOLDERAPI$$X${n}QZWKPLMRTVABCD" sub="got-$n"
  local out="$work/b/Downloads/$sub"
  # The hosted transfer lives until the daemon ends: each case hosts under a code of its own.
  inns "$drive" host "$port_a" "$token_a" "$code" "$route" "$src" 2>"$work/dh$n.err" ||
    { printf "%-40s FAILED (host)\n" "$name"; sed 's/^/     /' "$work/dh$n.err"; return 0; }
  sleep "$settle"
  local wall rc=0
  wall="$(inns timeout 900 "$drive" "$verb" "$port_b" "$token_b" "$code" "$route" "$out" 2>"$work/dj$n.err")" || rc=$?
  if [ "$rc" != 0 ] || ! same_tree "$out/tree"; then
    printf "%-40s FAILED (%s %s)\n" "$name" "$verb" "$rc"
    sed 's/^/     /' "$work/dj$n.err"
  else
    row "$name" "$wall"
    add "$verb-$route" "$wall"
  fi
  rm -rf "$out"
}

# counts_row NAME COUNTS-FILE: one line of per-file figures from the counter's line.
counts_row() {
  [ -s "$2" ] || { printf "     %-22s no counts (the process did not exit normally)\n" "$1"; return 0; }
  # The daemon's own line is the one with the most allocations (its children, the picker, add theirs).
  grep '^allocs=' "$2" | sort -t= -k2,2 -n -r | head -n1 | awk -v name="$1" -v f="$count" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "     %-22s per file: %8.1f allocs %9.0f bytes %6.2f throws %7.2f vcsw %6.2f ivcsw  (cpu %.2f s user + %.2f s sys)\n",
      name, v["allocs"] / f, v["alloc_bytes"] / f, v["throws"] / f, v["vcsw"] / f, v["ivcsw"] / f, v["user_s"], v["sys_s"] }'
}

if [ -n "${WEBD_BENCH_COUNTS:-}" ]; then
  route="${routes%% *}"
  echo
  echo "== counts ($count files of $each_bytes bytes, route $route, one run each)"
  cli_run "$route"
  cli_n=$n
  webd_run "$route" join-each
  daemons_down
  counts_row "nilvo send" "$work/cs$cli_n.counts"
  counts_row "nilvo recv" "$work/cr$cli_n.counts"
  counts_row "nilvod a (hosts)" "$work/a.counts"
  counts_row "nilvod b (joins)" "$work/b.counts"
  if [ -n "${WEBD_BENCH_LOGS:-}" ]; then
    mkdir -p "$WEBD_BENCH_LOGS"
    cp "$work/cs$cli_n.counts" "$work/cr$cli_n.counts" "$work/a.counts" "$work/b.counts" "$WEBD_BENCH_LOGS/" 2>/dev/null || true
  fi
  exit 0
fi

echo
echo "== results ($count files of $each_bytes bytes; $rounds round(s), interleaved)"
for r in $(seq 1 "$rounds"); do
  for route in $routes; do
    cli_run "$route"
    webd_run "$route" join-each
    webd_run "$route" join
  done
done
echo
for route in $routes; do
  c="${sum[cli-$route]:-}"
  for verb in join-each join; do
    w="${sum[$verb-$route]:-}"
    [ -n "$c" ] && [ -n "$w" ] || continue
    awk -v r="$route" -v v="$verb" -v c="$c" -v w="$w" 'BEGIN {
      printf "daemons (%-9s) / command line on %-5s time %5.2fx\n", v, r, w / c }'
  done
done
echo "(target: the page's way, join-each, at most about 2x the command line)"
