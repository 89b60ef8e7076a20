#!/usr/bin/env bash
# `nilvo send` / `nilvo recv` of one large file on every route, inside one network namespace of
# its own (two veth ends in it, so every packet stays on this machine's loopback path), beside
# two baselines measured in the same run: reading the file from the page cache, and a plain TCP
# copy of it with socat. Prints wall time, MB/s and the CPU seconds of both processes.
#
#   bench/cli_transfer.sh [build dir, default build/release] [size in MiB, default 4096]
#   NILVO_BENCH_ROUTES=REGEX runs only the routes whose names match (the baselines always run).
#   NILVO_BENCH_ROUNDS=N runs the chosen routes N times over, interleaved (every route once per
#   round), and ends with each route's fastest, median and slowest wall time and their spread
#   (slowest / fastest): the figure that tells a steady route from one that swings between runs.
#   When the HTTPS direct route ran, a closing table gives every route's rate and CPU seconds
#   per byte as ratios to that route's in the same run.
#   NILVO_BENCH_DEST=DIR puts every received copy (socat's too) in a fresh folder below DIR
#   instead of beside the source, e.g. a tmpfs such as /dev/shm, so that the figures measure the
#   software rather than the destination disk; the header says where the copies went.
#   NILVO_BENCH_LOAD=1 runs every chosen route a second time beside the standard processor load
#   (bench/support/cpu_load.sh: one busy loop per processor at nice 0, ended after the transfer),
#   as "<route> [load]" right after its quiet run in the same round, and ends with each route's
#   loaded rate as a share of its quiet rate (medians over the rounds): the figure that tells
#   whether one starved thread sets a transfer's pace on a busy machine.
#   NILVO_BENCH_PERF=DIR records a call-graph profile of each nilvo process with `perf record -g`
#   into DIR/<route number>-send.data and DIR/<route number>-recv.data (read them with
#   `perf report --no-children -i FILE`), beside the processes' standard error (s<n>.err, r<n>.err);
#   the CPU seconds then include perf's own share. NILVO_BENCH_PERF_ARGS replaces "record -g -q",
#   e.g. "stat -e instructions:u,instructions:k" counts the work done, which a busy machine
#   does not inflate the way it inflates CPU seconds.
#
# Needs root (ip netns). nilvod hosts the hub with its TCP relay and its WebSocket relay (both
# relays' rate caps switched off: NILVO_RELAY_TCP_BYTES_PER_SEC=0, NILVO_RELAY_BYTES_PER_SEC=0)
# and coturn serves STUN and TURN; nothing leaves the namespace. The file and every copy are
# deleted at the end.
#
# Beside the rows: coturn's own ceiling, measured in the same run with its turnutils_uclient
# (two clients relaying to each other through it, as the TURN route does), and for every route
# the CPU seconds the hub process (nilvod) spent during it, per GiB moved: the figure that
# tells what relaying costs the hub.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
size_mib="${2:-4096}"
# shellcheck source=support/netns_hub.sh
. "$root/bench/support/netns_hub.sh"
bench_preflight "$build" socat turnserver ip

ns="nilvo-bench-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-bench.XXXXXX")"
chmod 700 "$work"
# shellcheck source=support/cpu_load.sh
. "$root/bench/support/cpu_load.sh"
pids=()
cleanup() {
  load_down
  bench_netns_cleanup
  [ "$dest_root" = "$work" ] || rm -rf "$dest_root"
}
dest_root="$work"
if [ -n "${NILVO_BENCH_DEST:-}" ]; then
  dest_root="$(mktemp -d "$NILVO_BENCH_DEST/nilvo-bench-dst.XXXXXX")"
  chmod 700 "$dest_root"
fi
trap cleanup EXIT
bench_netns_up 10.77.0
bench_coturn_up

echo "== nilvod with the embedded hub; the relays' rate caps are off (NILVO_RELAY_TCP_BYTES_PER_SEC=0, NILVO_RELAY_BYTES_PER_SEC=0)"
bench_hub_up "$nilvod"
echo "   hub $hub, TURN turn:$hub_ip:$turn_port"

bench_source_file "$size_mib"

# Prints one result row: name, wall seconds, and the CPU seconds (user+system) of both sides.
row() {
  awk -v n="$1" -v w="$2" -v a="$3" -v b="$4" -v by="$bytes" 'BEGIN {
    printf "%-34s %8.2f s %9.0f MB/s   cpu %7.2f s + %7.2f s\n", n, w, by / w / 1e6, a, b }'
}
cpu_of() { awk '{ print $2 + $3 }' "$1"; }  # "real user sys" as written by TIMEFORMAT below
now() { date +%s.%N; }
TIMEFORMAT='%R %U %S'

echo
echo "== results (${bytes} bytes; MB = 10^6 bytes)"
echo "   received copies go to $dest_root ($(stat -f -c %T "$dest_root"))"
# Baseline 1: reading the cached file.
{ time cat "$src" >/dev/null; } 2>"$work/cat.time"
row "cat file > /dev/null" "$(awk '{print $1}' "$work/cat.time")" "$(cpu_of "$work/cat.time")" 0

# Baseline 2: a plain TCP copy with socat between the two veth addresses, written to a file.
dst="$dest_root/socat.bin"
start=$(now)
# 1 MiB buffers on both sides (socat's default of 8 KiB would make the baseline needlessly slow);
# the sender retries its connect until the listener is up.
( { time inns socat -u -b 1048576 TCP-LISTEN:7001,bind=10.77.0.2,reuseaddr "CREATE:$dst"; } 2>"$work/socat-r.time" ) &
rpid=$!
( { time inns socat -u -b 1048576 "OPEN:$src" TCP:10.77.0.2:7001,retry=200,interval=0.05; } 2>"$work/socat-s.time" ) &
spid=$!
wait "$spid"
wait "$rpid"
end=$(now)
[ "$(stat -c %s "$dst")" = "$bytes" ] || echo "   (socat copy incomplete)"
row "socat TCP copy (1 MiB buffers)" "$(echo "$end - $start" | bc)" "$(cpu_of "$work/socat-s.time")" "$(cpu_of "$work/socat-r.time")"
rm -f "$dst"

declare -A rates  # MB/s by row name, for the ratios at the end
# coturn's own ceiling: turnutils_uclient's clients, in pairs (-y), relay 1200-byte messages to
# each other through it over channels (its default), ten pairs at once, each sending one message
# per millisecond tick (-z 1; it paces its sends, so the figure is what coturn carried for it, a
# floor of coturn's capacity rather than its limit); MB/s counts the bytes that arrived.
if command -v turnutils_uclient >/dev/null; then
  uc_clients=10
  uc_per=2000
  uc_msgs=$((uc_clients * uc_per))
  { time inns turnutils_uclient -y -c -z 1 -l 1200 -n "$uc_per" -m "$uc_clients" -W "$turn_secret" -p "$turn_port" \
      -L "$hub_ip" "$hub_ip" >"$work/uclient.out" 2>&1; } 2>"$work/uclient.time" || true
  uc_lost="$(sed -n 's/.*Total lost packets \([0-9]*\).*/\1/p' "$work/uclient.out" | tail -n1)"
  uc_wall="$(sed -n 's/.*Total transmit time is \([0-9]*\).*/\1/p' "$work/uclient.out" | tail -n1)"
  if [ -n "$uc_wall" ] && [ "$uc_wall" -gt 0 ]; then
    rates["coturn ceiling"]="$(awk -v n="$uc_msgs" -v l="${uc_lost:-0}" -v t="$uc_wall" 'BEGIN { printf "%.1f", (2 * n - l) * 1200 / t / 1e6 }')"
    awk -v n="$uc_msgs" -v l="${uc_lost:-0}" -v t="$uc_wall" 'BEGIN {
      printf "%-34s %8.2f s %9.0f MB/s   (%d of %d messages lost)\n", "coturn ceiling (turnutils_uclient)", t, (2 * n - l) * 1200 / t / 1e6, l, 2 * n }'
  else
    echo "coturn ceiling (turnutils_uclient)  (no figure: $(tail -n1 "$work/uclient.out"))"
  fi
fi

# A process's CPU seconds so far (user + system): the hub's (nilvod) and coturn's.
cpu_so_far() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
hub_cpu() { cpu_so_far "$daemon_pid"; }
# The namespace's UDP receive errors so far ("InErrors RcvbufErrors"): datagrams the kernel
# dropped, which tells a route slowed by loss from one that waits.
udp_errors() { inns awk '/^Udp:/ { getline; print $4, $6; exit }' /proc/net/snmp; }
# The page cache's dirty and writeback MiB: a receiver writing to disk while the kernel throttles
# writers (other programs' writes count too) waits in write() however fast its link is.
dirty_mib() { awk '/^Dirty:/ { d = $2 } /^Writeback:/ { w = $2 } END { printf "%d+%d", d / 1024, w / 1024 }' /proc/meminfo; }

n=0
# One nilvo transfer: name, then the options both peers get, then "--" and env assignments.
# Under NILVO_BENCH_LOAD the route runs once more beside the processor load.
route() {
  # NILVO_BENCH_ROUTES (an extended regular expression) picks routes by name; unset: all.
  if [ -n "${NILVO_BENCH_ROUTES:-}" ] && ! [[ "$1" =~ $NILVO_BENCH_ROUTES ]]; then return 0; fi
  route_once "$@"
  [ -n "${NILVO_BENCH_LOAD:-}" ] || return 0
  local name="$1"; shift
  load_up
  route_once "$name [load]" "$@"
  load_down
}
route_once() {
  local name="$1"; shift
  local opts=() envs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  envs=("$@")
  n=$((n + 1))
  local code="BENCHCLITRANSFER$$X${n}QZWKPLMRTV"
  local out="$dest_root/got-$n"
  mkdir -p "$out"
  local common=(--code "$code" --signal "$hub" --wait 60 "${opts[@]}")
  local start end rs=0 ss=0
  local rwrap=() swrap=()
  if [ -n "${NILVO_BENCH_PERF:-}" ]; then
    mkdir -p "$NILVO_BENCH_PERF"
    local perf_args
    read -r -a perf_args <<<"${NILVO_BENCH_PERF_ARGS:-record -g -q}"
    rwrap=(perf "${perf_args[@]}" -o "$NILVO_BENCH_PERF/$n-recv.data" --)
    swrap=(perf "${perf_args[@]}" -o "$NILVO_BENCH_PERF/$n-send.data" --)
  fi
  local hub_before turn_before udp_before dirty_before
  udp_before="$(udp_errors)"
  dirty_before="$(dirty_mib)"
  hub_before=$(hub_cpu)
  turn_before=$(cpu_so_far "$turn_pid")
  start=$(now)
  ( { time inns env $(profile "r$n") "${envs[@]}" timeout 600 "${rwrap[@]}" "$nilvo" --yes recv --out "$out" \
      "${common[@]}" >"$work/r$n.out" 2>"$work/r$n.err"; } 2>"$work/r$n.time" ) &
  local rpid=$!
  # The sender is timed in a subshell of its own as well: timed here, it would be charged the
  # receiver's CPU too whenever the receiver's subshell ends (and is reaped) first.
  ( { time inns env $(profile "s$n") "${envs[@]}" timeout 600 "${swrap[@]}" "$nilvo" --yes send "$src" \
      "${common[@]}" >"$work/s$n.out" 2>"$work/s$n.err"; } 2>"$work/s$n.time" ) &
  local spid=$!
  wait "$spid" || ss=$?
  wait "$rpid" || rs=$?
  end=$(now)
  local via
  via="$(grep -o 'connected via [^—]*' "$work/r$n.err" | head -n1 | sed 's/ *$//')"
  if [ "$rs" != 0 ] || [ "$ss" != 0 ] || [ "$(stat -c %s "$out/src.bin" 2>/dev/null || echo 0)" != "$bytes" ]; then
    printf "%-34s FAILED (recv %s, send %s)\n" "$name" "$rs" "$ss"
    tail -n 3 "$work/r$n.err" "$work/s$n.err" | sed 's/^/     /'
  else
    local wall cpu_s cpu_r
    wall="$(echo "$end - $start" | bc)"
    cpu_s="$(cpu_of "$work/s$n.time")"
    cpu_r="$(cpu_of "$work/r$n.time")"
    row "nilvo $name" "$wall" "$cpu_s" "$cpu_r"
    echo "$name|$wall|$(echo "$cpu_s + $cpu_r" | bc)" >>"$work/routes.txt"
    rates["$name"]="$(awk -v by="$bytes" -v w="$wall" 'BEGIN { printf "%.1f", by / w / 1e6 }')"
    awk -v v="${via:-?}" -v a="$hub_before" -v b="$(hub_cpu)" -v ta="$turn_before" -v tb="$(cpu_so_far "$turn_pid")" \
      -v by="$bytes" 'BEGIN {
      printf "     %s; hub cpu %.2f s (%.1f s per GiB), coturn cpu %.2f s\n", v, b - a, (b - a) * 1073741824 / by, tb - ta }'
    awk -v a="$udp_before" -v b="$(udp_errors)" 'BEGIN { split(a, x, " "); split(b, y, " ");
      printf "     udp datagrams dropped on receive: %d (%d for want of buffer)", y[1] - x[1], y[2] - x[2] }'
    echo "; page cache dirty+writeback before $dirty_before MiB, after $(dirty_mib) MiB"
    # The sender's own line about hashing the offer before it is sent (part of the wall time).
    tr '\r' '\n' <"$work/s$n.err" | grep -m1 '^\[send\] hashed' | sed 's/^/     /' || true
  fi
  [ -z "${NILVO_BENCH_PERF:-}" ] || cp "$work/s$n.err" "$work/r$n.err" "$NILVO_BENCH_PERF/" 2>/dev/null || true
  rm -rf "$out"
}

rounds="${NILVO_BENCH_ROUNDS:-1}"
for round in $(seq "$rounds"); do
  [ "$rounds" = 1 ] || echo "-- round $round of $rounds (load $(cut -d' ' -f1-3 /proc/loadavg))"
  route "default (auto)"
  route "QUIC direct" --transport quic --no-relay-fallback
  route "QUIC through TURN" --force-turn
  route "HTTPS direct" --transport https
  route "HTTPS through the hub's TCP relay" --transport https --relay
  route "QUIC over the hub's WebSocket relay" --relay
  route "LAN (multicast discovery)" --lan
done
echo "(cpu: sender + receiver, user + system; wall time includes connection set-up)"
if [ "$rounds" != 1 ] && [ -s "$work/routes.txt" ]; then
  echo
  echo "== over $rounds rounds: wall time fastest / median / slowest, spread = slowest / fastest"
  awk -F'|' '{ n[$1]++; w[$1, n[$1]] = $2; c[$1, n[$1]] = $3; if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
    END {
      for (i = 1; i <= k; i++) {
        r = order[i]; m = n[r]
        for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (w[r, b] < w[r, a]) { t = w[r, a]; w[r, a] = w[r, b]; w[r, b] = t }
        for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (c[r, b] < c[r, a]) { t = c[r, a]; c[r, a] = c[r, b]; c[r, b] = t }
        med = (m % 2) ? w[r, (m + 1) / 2] : (w[r, m / 2] + w[r, m / 2 + 1]) / 2
        cmed = (m % 2) ? c[r, (m + 1) / 2] : (c[r, m / 2] + c[r, m / 2 + 1]) / 2
        printf "%-34s %6.2f / %6.2f / %6.2f s   spread %4.2fx   cpu %5.2f / %5.2f / %5.2f s   (%d rounds)\n",
          "nilvo " r, w[r, 1], med, w[r, m], w[r, m] / w[r, 1], c[r, 1], cmed, c[r, m], m
      }
    }' "$work/routes.txt"
fi

# Each route's rate beside the processor load as a share of its quiet rate (medians of the wall
# times over the rounds).
if [ -n "${NILVO_BENCH_LOAD:-}" ] && [ -s "$work/routes.txt" ]; then
  echo
  echo "== beside the processor load: rate as a share of the quiet rate (median wall times)"
  awk -F'|' '{ n[$1]++; w[$1, n[$1]] = $2; if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
    function median(r,   m, a, b, t) {
      m = n[r]
      for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (w[r, b] < w[r, a]) { t = w[r, a]; w[r, a] = w[r, b]; w[r, b] = t }
      return (m % 2) ? w[r, (m + 1) / 2] : (w[r, m / 2] + w[r, m / 2 + 1]) / 2
    }
    END {
      for (i = 1; i <= k; i++) {
        r = order[i]; l = r " [load]"
        if (r ~ / \[load\]$/ || !(l in n)) continue
        q = median(r); b = median(l)
        printf "%-34s quiet %6.2f s, loaded %6.2f s: %4.2fx of the quiet rate (%d rounds)\n", "nilvo " r, q, b, q / b, n[l]
      }
    }' "$work/routes.txt"
fi

# Each route beside the HTTPS direct route of this run: its rate and its CPU seconds per byte
# (both processes) as ratios to that route's.
if [ "$rounds" = 1 ] && [ -s "$work/routes.txt" ] && grep -q '^HTTPS direct|' "$work/routes.txt"; then
  echo
  echo "== against HTTPS direct in this run (rate: higher is faster; cpu per byte: lower is cheaper)"
  awk -F'|' 'NR == FNR { if ($1 == "HTTPS direct") { hw = $2; hc = $3 } next }
    { printf "%-34s rate %5.2fx   cpu per byte %5.2fx\n", "nilvo " $1, ($2 > 0 ? hw / $2 : 0), (hc > 0 ? $3 / hc : 0) }' \
    "$work/routes.txt" "$work/routes.txt"
fi

# The relayed routes beside the direct one and beside coturn's ceiling, from this run's rows.
ratio() {
  [ -n "${rates[$1]:-}" ] && [ -n "${rates[$2]:-}" ] || return 0
  awk -v a="${rates[$1]}" -v b="${rates[$2]}" -v n="$1 / $2" 'BEGIN { printf "ratio %-58s %5.2fx\n", n, a / b }'
}
ratio "QUIC through TURN" "QUIC direct"
ratio "QUIC through TURN" "coturn ceiling"
ratio "QUIC over the hub's WebSocket relay" "QUIC direct"
