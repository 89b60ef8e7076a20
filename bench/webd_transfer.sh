#!/usr/bin/env bash
# One large file between two daemons through their /api routes (the page's part played by
# webd_api_drive: pick and host on one, join, accept and download on the other) beside
# `nilvo send` / `nilvo recv` of the same file on the same hub and route, inside one network
# namespace of its own (two veth ends in it, so every packet stays on this machine's loopback
# path). Prints seconds and MB/s of each, and the daemons' rate as a ratio to the command line's
# (target: at least 0.9).
#
#   bench/webd_transfer.sh [build dir, default build/release] [size in MiB, default 1024]
#   NILVO_BENCH_ROUTES="quic https" picks the routes (both direct, no fallback).
#   NILVO_BENCH_ROUNDS=N runs each pair N times, the command line and the daemons interleaved.
#
# Timing: each sender is started first and given NILVO_BENCH_SETTLE seconds (default 4) to hash
# the file and wait in the room; the clock then runs from the receiver's start (`nilvo recv`
# started; POST /api/join sent) to the file saved (`nilvo recv` ended; the last "fileReady"
# event), so both figures hold the connection set-up and the whole transfer.
#
# Needs root (ip netns). nilvod hosts the hub; nothing leaves the namespace. The file and every
# copy are deleted at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
size_mib="${2:-1024}"
settle="${NILVO_BENCH_SETTLE:-4}"
rounds="${NILVO_BENCH_ROUNDS:-1}"
routes="${NILVO_BENCH_ROUTES:-quic https}"

ns_label=webd-bench
net_prefix=10.78.0
# shellcheck source=support/webd_pair.sh
. "$root/bench/support/webd_pair.sh"

bench_source_file "$size_mib"
pick_path "$src"
row() {
  awk -v n="$1" -v w="$2" -v by="$bytes" 'BEGIN { printf "%-34s %8.2f s %9.0f MB/s\n", n, w, by / w / 1e6 }'
}
check_copy() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" = "$bytes" ] && cmp -s "$src" "$1"; }

n=0
declare -A cli_sum webd_sum
# The command line on ROUTE: the sender waits in the room, then the receiver is timed.
cli_run() {
  local route="$1"
  n=$((n + 1))
  local out="$work/cli-got-$n" rs=0
  cli_send_recv "$route" "BENCHWEBDCLI$$X${n}QZWKPLMRTVABCD" "$out" "$n" || rs=$?
  if [ "$rs" != 0 ] || ! check_copy "$out/src.bin"; then
    printf "%-34s FAILED (recv %s)\n" "nilvo send/recv $route" "$rs"
    tail -n 3 "$work/cr$n.err" "$work/cs$n.err" | sed 's/^/     /'
  else
    row "nilvo send/recv $route" "$cli_wall"
    cli_sum[$route]="$(echo "${cli_sum[$route]:-0} + $cli_wall" | bc)"
  fi
  rm -rf "$out"
}

# The daemons on ROUTE: daemon a hosts, daemon b joins (timed by the driver).
webd_run() {
  local route="$1"
  n=$((n + 1))
  local code="BENCHWEBDAPI$$X${n}QZWKPLMRTVABCD" sub="got-$n"
  local out="$work/b/Downloads/$sub"
  inns "$drive" host "$port_a" "$token_a" "$code" "$route" "$src" 2>"$work/dh$n.err" ||
    { printf "%-34s FAILED (host)\n" "daemons /api $route"; sed 's/^/     /' "$work/dh$n.err"; return 0; }
  sleep "$settle"
  local wall rc=0
  wall="$(inns "$drive" join "$port_b" "$token_b" "$code" "$route" "$out" 2>"$work/dj$n.err")" || rc=$?
  if [ "$rc" != 0 ] || ! check_copy "$out/src.bin"; then
    printf "%-34s FAILED (join %s)\n" "daemons /api $route" "$rc"
    sed 's/^/     /' "$work/dj$n.err"
  else
    row "daemons /api $route" "$wall"
    webd_sum[$route]="$(echo "${webd_sum[$route]:-0} + $wall" | bc)"
  fi
  rm -rf "$out"
}

echo
echo "== results (${bytes} bytes; MB = 10^6 bytes; $rounds round(s), interleaved)"
for r in $(seq 1 "$rounds"); do
  for route in $routes; do
    cli_run "$route"
    webd_run "$route"
  done
done
echo
for route in $routes; do
  if [ -n "${cli_sum[$route]:-}" ] && [ -n "${webd_sum[$route]:-}" ]; then
    awk -v r="$route" -v c="${cli_sum[$route]}" -v w="${webd_sum[$route]}" 'BEGIN {
      printf "daemons / command line on %-6s rate %5.2fx   (target: at least 0.90x)\n", r, c / w }'
  fi
done
