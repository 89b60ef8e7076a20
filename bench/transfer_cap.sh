#!/usr/bin/env bash
# What a speed limit really lets through: `nilvo send --bandwidth CAP` to `nilvo recv` of one file,
# for each cap, over the P2P path alone and with the direct UDP path bonded beside it, inside one
# network namespace of its own (two veth ends in it: every packet stays on this machine's
# loopback path). The rate is measured at the receiver's disk: the partial file's allocated bytes
# every 250 ms, from its first chunk to its last. Beside each capped run, an uncapped run of the
# same route in the same round is the baseline (what the route carries without a limit).
#
#   bench/transfer_cap.sh [build dir, default build/release] [size in MiB, default 256] [caps in Mbit/s, default "100 200 500"]
#
# Each row: the cap, the route, the mean rate over the data phase, the highest rate over any
# three seconds of it, and both as a share of the cap. A limit that holds reads a mean of at most
# the cap and a highest three seconds near it (whole 4 MiB chunks: one more or less in three
# seconds is 11 Mbit/s).
#
# Needs root (ip netns). nilvod hosts the hub; coturn serves STUN and TURN; nothing leaves the
# namespace. The file and every copy are deleted at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
size_mib="${2:-256}"
caps="${3:-100 200 500}"
# shellcheck source=support/netns_hub.sh
. "$root/bench/support/netns_hub.sh"
bench_preflight "$build" turnserver ip

ns="nilvo-bench-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-bench.XXXXXX")"
chmod 700 "$work"
pids=()
trap bench_netns_cleanup EXIT
bench_netns_up 10.78.0
bench_coturn_up
bench_hub_up "$nilvod"
bench_source_file "$size_mib"

# run N CAP UPGRADE: one transfer; prints "mean_mbps best_second_mbps" from the disk samples.
run() {
  local n="$1" cap="$2" upgrade="$3" out="$work/got$1"
  local letters=(A B C D E F G H I J K L M N O P Q R S T U V W X Y Z)
  local code="NILVOBENCHCAPCODE${letters[$n]}QRSTUVWXYZ"
  local envs=(NILVO_STUN_URL="stun:$hub_ip:$turn_port" NILVO_QUIC_DIRECT_UPGRADE="$upgrade"
    NILVO_PUBLIC_IP_URL=http://127.0.0.1:9/)
  inns env $(profile "r$n") "${envs[@]}" timeout 600 "$nilvo" --yes recv --out "$out" \
    --code "$code" --signal "$hub" >"$work/r$n.out" 2>"$work/r$n.err" &
  local rpid=$! t0 t1
  t0=$(date +%s.%N)
  inns env $(profile "s$n") "${envs[@]}" timeout 600 "$nilvo" --yes send "$src" --bandwidth "$cap" \
    --code "$code" --signal "$hub" >"$work/s$n.out" 2>"$work/s$n.err" &
  local spid=$!
  : >"$work/samples$n"
  while kill -0 "$rpid" 2>/dev/null; do
    local f
    f="$(ls "$out"/src.bin* 2>/dev/null | head -n1 || true)"
    [ -n "$f" ] && echo "$(date +%s.%N) $(stat -c %b "$f" 2>/dev/null || echo 0)" >>"$work/samples$n"
    sleep 0.25
  done
  local rs=0 ss=0
  wait "$rpid" || rs=$?
  t1=$(date +%s.%N)
  wait "$spid" || ss=$?
  if [ "$rs" != 0 ] || [ "$ss" != 0 ]; then
    echo "   run $n failed (recv $rs, send $ss):" >&2
    tr '\r' '\n' <"$work/r$n.err" | tail -n 3 | sed 's/^/     recv: /' >&2
    tr '\r' '\n' <"$work/s$n.err" | tail -n 3 | sed 's/^/     send: /' >&2
  fi
  # The data phase: from the first sample holding a byte to the last one taken (the file is
  # whole soon after it). Without two such samples (a run shorter than a sample), the mean over
  # the receiver's whole run, connecting included.
  awk -v total="$bytes" -v t0="$t0" -v t1="$t1" '
    $2 > 0 { n++; t[n] = $1; b[n] = $2 * 512 }
    END {
      if (n < 2) { printf "%.1f -\n", total * 8 / (t1 - t0) / 1e6; exit }
      best = 0
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (t[j] - t[i] >= 3) {
        r = (b[j] - b[i]) * 8 / (t[j] - t[i]) / 1e6; if (r > best) best = r; break }
      printf "%.1f %.1f\n", (b[n] - b[1]) * 8 / (t[n] - t[1]) / 1e6, best
    }' "$work/samples$n"
  rm -rf "$out"
}

echo
echo "== ${bytes} bytes per transfer; rates in Mbit/s at the receiver's disk"
printf "%-6s %-22s %10s %12s %9s %11s\n" cap route mean best-3s mean/cap best/cap
n=0
for upgrade in off on; do
  route=$([ "$upgrade" = on ] && echo "P2P + direct UDP" || echo "P2P")
  n=$((n + 1))
  read -r mean best < <(run "$n" 0 "$upgrade")
  printf "%-6s %-22s %10s %12s %9s %11s\n" none "$route" "$mean" "$best" - -
  for cap in $caps; do
    n=$((n + 1))
    read -r mean best < <(run "$n" "$cap" "$upgrade")
    printf "%-6s %-22s %10s %12s %9s %11s\n" "$cap" "$route" "$mean" "$best" \
      "$(awk -v m="$mean" -v c="$cap" 'BEGIN { printf "%.3f", m / c }')" \
      "$(awk -v m="$best" -v c="$cap" 'BEGIN { printf "%.3f", m / c }')"
  done
done
