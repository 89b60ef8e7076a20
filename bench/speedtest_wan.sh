#!/usr/bin/env bash
# `nilvo speedtest` against `nilvod --embed-signal` across an emulated wide-area link
# (shared/tools/wan-pair.sh), both planes, beside iperf3 (one TCP stream each way) on the same
# link in the same run, once without loss and once with loss. For every plane it prints the
# reported download and upload rates, what really crossed the link during the test (the
# client's interface counters), the ratio of the two, and the ratio to iperf3.
#
#   bench/speedtest_wan.sh [build dir, default build/release]
#
# Settings (environment):
#   WAN_DELAY_MS   one-way delay, default 25 (50 ms round trip)
#   WAN_RATE_MBIT  link rate, default 1000
#   WAN_LOSSES     the loss rates to run, default "0 0.01"
#   ST_SECS        seconds per direction, default 8
#   WAN_TOOLS      folder of wan-pair.sh, default /work/shared/tools
#
# Needs root. The hub runs in the first namespace (10.99.0.1), the client in the second.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
nilvod="$build/webd/nilvod"
tools="${WAN_TOOLS:-/work/shared/tools}"
delay="${WAN_DELAY_MS:-25}"
rate="${WAN_RATE_MBIT:-1000}"
losses="${WAN_LOSSES:-0 0.01}"
secs="${ST_SECS:-8}"
for b in "$nilvo" "$nilvod"; do
  [ -x "$b" ] || { echo "missing $b (ninja -C $build nilvo nilvod)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in iperf3 ip python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-stwan.XXXXXX")"
chmod 700 "$work"
pair="nst$$"
pids=()
link_up=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "$link_up" ] && "$tools/wan-pair.sh" down "$pair" || true
  rm -rf "$work"
}
trap cleanup EXIT

counter() { ip netns exec "$pair-b" cat "/sys/class/net/wan0/statistics/$1"; }

# One speed test; prints "reported_down reported_up rx_bytes tx_bytes" (bytes per second for
# the rates, the client interface's byte counts over the whole run).
speedtest() {  # <quic|https>
  local rx0 tx0 rx1 tx1 out
  rx0=$(counter rx_bytes); tx0=$(counter tx_bytes)
  out=$(ip netns exec "$pair-b" env HOME="$work/client" NILVO_CONFIG_ROOT="$work/client/cfg" \
        "$nilvo" speedtest --server http://10.99.0.1:7100 --transport "$1" --secs "$secs" --streams 8 2>/dev/null)
  rx1=$(counter rx_bytes); tx1=$(counter tx_bytes)
  python3 - "$out" "$((rx1 - rx0))" "$((tx1 - tx0))" <<'PY'
import re, sys
units = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3}
def rate(name):
    m = re.search(name + r":\s+([0-9.]+) (B|KB|MB|GB)/s", sys.argv[1])
    return float(m.group(1)) * units[m.group(2)] if m else 0.0
print(rate("Download"), rate("Upload"), sys.argv[2], sys.argv[3])
PY
}

iperf() {  # <extra args>: bytes per second of one TCP stream
  ip netns exec "$pair-b" iperf3 -c 10.99.0.1 -t "$secs" -J "$@" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8)'
}

printf '%-6s %-6s %12s %12s %12s %12s %10s %10s\n' loss plane "down MB/s" "up MB/s" "real down" "real up" \
  "vs iperf↓" "vs iperf↑"
for loss in $losses; do
  "$tools/wan-pair.sh" up "$pair" --delay-ms "$delay" --rate-mbit "$rate" --loss "$loss" --queue-ms 100 >/dev/null
  link_up=1
  mkdir -p "$work/hub" "$work/client/cfg"
  ip netns exec "$pair-a" env HOME="$work/hub" NILVO_CONFIG_ROOT="$work/hub" NILVO_BROWSER_CMD=none \
    NILVO_SPEEDTEST_TCP_ADDR=10.99.0.1:7101 NILVO_CLOUD_QUIC_ADDR=10.99.0.1:7102 \
    "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 --signal-addr 10.99.0.1:7100 > "$work/hub.log" 2>&1 &
  pids+=($!)
  ip netns exec "$pair-a" iperf3 -s -D --pidfile "$work/iperf.pid"
  for _ in $(seq 100); do grep -q "embedded signaling on" "$work/hub.log" && break; sleep 0.1; done
  sleep 1
  iperf_up=$(iperf)
  iperf_down=$(iperf -R)
  for plane in quic https; do
    read -r down up rx tx < <(speedtest "$plane")
    python3 - "$loss" "$plane" "$down" "$up" "$rx" "$tx" "$secs" "$iperf_down" "$iperf_up" <<'PY'
import sys
loss, plane = sys.argv[1], sys.argv[2]
down, up, rx, tx, secs, ip_down, ip_up = (float(x) for x in sys.argv[3:10])
mb = 1e6
# What crossed the link in each direction, spread over that direction's phase.
real_down, real_up = rx / secs, tx / secs
print(f"{loss:6} {plane:6} {down / mb:12.1f} {up / mb:12.1f} {real_down / mb:12.1f} {real_up / mb:12.1f} "
      f"{down / ip_down if ip_down else 0:10.2f} {up / ip_up if ip_up else 0:10.2f}")
PY
  done
  kill "$(cat "$work/iperf.pid")" 2>/dev/null || true
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  "$tools/wan-pair.sh" down "$pair"
  link_up=""
done
echo "real down/up: the client interface's received/sent bytes over the run divided by --secs (the"
echo "other direction's acknowledgements and the ping are counted too, so it reads a little high)."
