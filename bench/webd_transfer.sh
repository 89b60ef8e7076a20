#!/usr/bin/env bash
# One large file between two daemons through their /api routes (the page's part played by
# webd_api_drive: pick and host on one, join, accept and download on the other) beside
# `nilvo send` / `nilvo recv` of the same file on the same hub and route, inside one network
# namespace of its own (two veth ends in it, so every packet stays on this machine's loopback
# path). Prints seconds and MB/s of each, and the daemons' rate as a ratio to the command line's:
# each round's ratio and their median (target: at least 0.9).
#
#   bench/webd_transfer.sh [build dir, default build/release] [size in MiB, default 1024]
#   NILVO_BENCH_PAGE=0 leaves out the page's runs (below).
#   NILVO_BENCH_ROUTES="quic https" picks the routes (both direct, no fallback).
#   NILVO_BENCH_ROUNDS=N runs each pair N times, the command line and the daemons interleaved.
#   NILVO_BENCH_OFFER=1 puts a tag offer between the same daemons in the command line's place:
#     the hub requires sign-in (PostgreSQL and the test OpenID provider in the namespace), daemon a
#     is signed in as alice and claims a tag, daemon b as bob; a offers the file to b's tag, b
#     accepts it into a picked folder, both confirm the security code (webd_api_drive offer and
#     accept). Tag transfers have no transport of their own (they take the default route, which
#     is QUIC over ICE here), so each route's code-room run is beside one offer, and the offer's
#     route is printed with its figure. Target: the offer at least 0.9 times the code room.
#
# Timing: each sender is started first and given NILVO_BENCH_SETTLE seconds (default 4) to hash
# the file and wait in the room; the clock then runs from the receiver's start (`nilvo recv`
# started; POST /api/join sent) to the file saved (`nilvo recv` ended; the last "fileReady"
# event), so both figures hold the connection set-up and the whole transfer. An offer is made
# first and given the same settle time; its clock runs from b's POST of the acceptance to the
# last "fileReady", so it also holds the acceptance at the tag service, a's inbox hearing of it
# and a's daemon joining the offer's room to host the catalog.
#
# Then, unless NILVO_BENCH_PAGE=0, the page itself: bench/webd_page_folder.mjs in Chromium on this
# machine's loopback, the same size of file and a folder of NILVO_BENCH_PAGE_FILES (default 500)
# small files, page → page beside `nilvo send` → `nilvo recv`, timed from the user's click and
# the command's start (its own rows and ratios; needs chromium, b3sum and the browser tests' node
# modules). Its own settings (NILVO_BENCH_DEVTOOLS, NILVO_BENCH_TRACE, TMPDIR) reach it from here.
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

offer="${NILVO_BENCH_OFFER:-0}"

ns_label=webd-bench
net_prefix=10.78.0
pair_signed_in="$offer"
# shellcheck source=support/webd_pair.sh
. "$root/bench/support/webd_pair.sh"

bench_source_file "$size_mib"
pick_path "$src"
# row NAME SECONDS [DRIVER_ERR]: one line of the table, with the driver's set-up time when given.
row() {
  local setup=""
  [ -n "${3:-}" ] && setup="$(sed -n 's/^catalog after \([0-9.]*\) s$/\1/p' "$3" | tail -n1)"
  awk -v n="$1" -v w="$2" -v by="$bytes" -v c="$setup" 'BEGIN {
    printf "%-34s %8.2f s %9.0f MB/s", n, w, by / w / 1e6
    if (c != "") printf "   (catalog after %.2f s)", c
    printf "\n" }'
}
check_copy() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" = "$bytes" ] && cmp -s "$src" "$1"; }

n=0
declare -A cli_sum webd_sum offer_sum webd_best offer_best cli_last ratios
# best NAME ROUTE SECONDS: the shortest time so far of NAME (an array) on ROUTE.
best() {
  local -n of="$1"
  if [ -z "${of[$2]:-}" ] || [ "$(echo "$3 < ${of[$2]}" | bc)" = 1 ]; then of[$2]="$3"; fi
}
if [ "$offer" = 1 ]; then
  inns "$drive" claim "$port_a" "$token_a" alice_bench
  inns "$drive" claim "$port_b" "$token_b" bob_bench
  echo "== tags alice_bench (daemon a) and bob_bench (daemon b) claimed, inboxes up"
fi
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
    cli_last[$route]="$cli_wall"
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
  local wall rc=0 cli="${cli_last[$route]:-}"
  cli_last[$route]=""
  wall="$(inns "$drive" join "$port_b" "$token_b" "$code" "$route" "$out" 2>"$work/dj$n.err")" || rc=$?
  if [ "$rc" != 0 ] || ! check_copy "$out/src.bin"; then
    printf "%-34s FAILED (join %s)\n" "daemons /api $route" "$rc"
    sed 's/^/     /' "$work/dj$n.err"
  else
    row "daemons /api $route ($(sed -n 's/^route //p' "$work/dj$n.err" | tail -n1))" "$wall" "$work/dj$n.err"
    webd_sum[$route]="$(echo "${webd_sum[$route]:-0} + $wall" | bc)"
    best webd_best "$route" "$wall"
    # The round's ratio, beside the command line's run just before it.
    [ -n "$cli" ] && ratios[$route]="${ratios[$route]:-} $(echo "scale=4; $cli / $wall" | bc)"
  fi
  rm -rf "$out"
}

# A tag offer from daemon a to daemon b, beside the code-room run on ROUTE (timed by the driver
# from the acceptance).
offer_run() {
  local route="$1"
  n=$((n + 1))
  local out="$work/b/Downloads/offer-$n" name="tag offer"
  pick_path "$src"
  # a's page stays open (answering the security code) until `hold`, its standard input, closes.
  mkfifo "$work/do$n.in"
  inns timeout 900 "$drive" offer "$port_a" "$token_a" bob_bench "$src" <"$work/do$n.in" >"$work/do$n.out" \
    2>"$work/do$n.err" &
  local opid=$! id="" hold
  exec {hold}>"$work/do$n.in"
  for _ in $(seq 1 300); do
    id="$(head -n1 "$work/do$n.out")"
    [ -n "$id" ] && break
    kill -0 "$opid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$id" ]; then
    exec {hold}>&-
    printf "%-34s FAILED (offer)\n" "$name"; sed 's/^/     /' "$work/do$n.err"; wait "$opid" || true; return 0
  fi
  sleep "$settle"
  pick_path "$out"
  local wall rc=0 orc=0
  wall="$(inns timeout 900 "$drive" accept "$port_b" "$token_b" "$id" "$out" 2>"$work/da$n.err")" || rc=$?
  pick_path "$src"
  exec {hold}>&-
  wait "$opid" || orc=$?
  local taken
  taken="$(sed -n 's/^route //p' "$work/da$n.err" | tail -n1)"
  if [ "$rc" != 0 ] || [ "$orc" != 0 ] || ! check_copy "$out/src.bin"; then
    printf "%-34s FAILED (accept %s, offer %s)\n" "$name" "$rc" "$orc"
    sed 's/^/     /' "$work/da$n.err" "$work/do$n.err"
  else
    row "tag offer (${taken:-?})" "$wall" "$work/da$n.err"
    offer_sum[$route]="$(echo "${offer_sum[$route]:-0} + $wall" | bc)"
    best offer_best "$route" "$wall"
  fi
  rm -rf "$out"
}

echo
echo "== results (${bytes} bytes; MB = 10^6 bytes; $rounds round(s), interleaved); load: $(uptime | sed 's/.*load average: //')"
for r in $(seq 1 "$rounds"); do
  for route in $routes; do
    if [ "$offer" = 1 ]; then
      webd_run "$route"
      offer_run "$route"
    else
      cli_run "$route"
      webd_run "$route"
    fi
  done
done
echo
echo "load after the runs: $(uptime | sed 's/.*load average: //')"
for route in $routes; do
  if [ -n "${cli_sum[$route]:-}" ] && [ -n "${webd_sum[$route]:-}" ]; then
    # The median of the rounds' ratios: one disturbed round of a shared machine does not move it.
    echo "${ratios[$route]:-}" | tr ' ' '\n' | sed '/^$/d' | sort -g | awk -v r="$route" -v c="${cli_sum[$route]}" \
      -v w="${webd_sum[$route]}" '{ v[NR] = $1; all = all sprintf("%s%.2f", NR > 1 ? ", " : "", $1) }
      END {
        m = NR == 0 ? c / w : (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)
        printf "daemons / command line on %-6s rate %5.2fx median of %d round(s) (%s; sums %.2fx)   (target: at least 0.90x)\n",
          r, m, NR, all, c / w }'
  fi
  if [ -n "${offer_sum[$route]:-}" ] && [ -n "${webd_sum[$route]:-}" ]; then
    awk -v r="$route" -v o="${offer_sum[$route]}" -v w="${webd_sum[$route]}" -v ob="${offer_best[$route]}" \
      -v wb="${webd_best[$route]}" 'BEGIN {
      printf "tag offer / code room on %-6s rate %5.2fx, best runs %5.2fx   (target: at least 0.90x)\n", r, w / o, wb / ob }'
  fi
done

if [ "${NILVO_BENCH_PAGE:-1}" != 0 ]; then
  echo
  echo "== the page: page → page beside nilvo send → nilvo recv (loopback, Chromium)"
  NILVO_BENCH_FILE_MIB="$size_mib" NILVO_BENCH_ROUNDS="$rounds" NILVO_BENCH_SETTLE="$settle" \
    node "$root/bench/webd_page_folder.mjs" "$build" "${NILVO_BENCH_PAGE_FILES:-500}" ||
    echo "page runs FAILED (status $?)"
fi
