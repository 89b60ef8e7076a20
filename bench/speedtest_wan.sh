#!/usr/bin/env bash
# `nilvo speedtest` against `nilvod --embed-signal` across an emulated wide-area link
# (shared/tools/wan-pair.sh), both planes, beside iperf3 (one TCP stream each way) on the same
# link in the same run, once without loss and once with loss. For every plane it prints the
# reported download and upload rates, what really crossed the link, the ratio of the two, and
# the ratio to iperf3.
#
# The speed test reports the peak of a sliding window (0.5 s for a one-link download, 1.5 s for
# an upload), so "what really crossed" is measured the same way: the client interface's byte
# counters are sampled every 50 ms during the run, and the peak rate over a window of the same
# length is taken for each direction (received bytes for the download, sent bytes for the
# upload).
#
#   bench/speedtest_wan.sh [build dir, default build/release]
#
# Settings (environment):
#   WAN_DELAY_MS   one-way delay, default 25 (50 ms round trip)
#   WAN_RATE_MBIT  link rate, default 1000
#   WAN_LOSSES     the loss rates to run, default "0 0.01"
#   ST_SECS        seconds per direction, default 8
#   ST_PLANES      the planes to run, default "quic https"
#   ST_STREAMS     --streams of the speed test (the TLS-over-TCP plane's stream count), default 8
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
planes="${ST_PLANES:-quic https}"
streams="${ST_STREAMS:-8}"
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

# Samples the client interface's byte counters every 50 ms into a file until killed.
sampler() {  # <file>
  ip netns exec "$pair-b" python3 - "$1" > /dev/null <<'PY' &
import sys, time
out = open(sys.argv[1], "w", buffering=1)
stats = "/sys/class/net/wan0/statistics/"
while True:
    with open(stats + "rx_bytes") as a, open(stats + "tx_bytes") as b:
        out.write(f"{time.monotonic()} {a.read().strip()} {b.read().strip()}\n")
    time.sleep(0.05)
PY
  echo $!
}

# One speed test; prints "reported_down reported_up" (bytes per second) and leaves the counter
# samples in $work/samples.
speedtest() {  # <quic|https>
  local out spid
  spid=$(sampler "$work/samples")
  sleep 0.2
  out=$(ip netns exec "$pair-b" env HOME="$work/client" NILVO_CONFIG_ROOT="$work/client/cfg" \
        "$nilvo" speedtest --server http://10.99.0.1:7100 --transport "$1" --secs "$secs" --streams "$streams" 2>/dev/null)
  sleep 0.2
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  python3 - "$out" <<'PY'
import re, sys
units = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3}
def rate(name):
    m = re.search(name + r":\s+([0-9.]+) (B|KB|MB|GB)/s", sys.argv[1])
    return float(m.group(1)) * units[m.group(2)] if m else 0.0
print(rate("Download"), rate("Upload"))
PY
}

iperf() {  # <extra args>: bytes per second of one TCP stream
  ip netns exec "$pair-b" iperf3 -c 10.99.0.1 -t "$secs" -J "$@" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8)'
}

printf '%-6s %-6s %10s %10s %7s %10s %10s %7s %9s %9s\n' loss plane "down MB/s" "link" "ratio" \
  "up MB/s" "link" "ratio" "vs iperf↓" "vs iperf↑"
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
  for plane in $planes; do
    read -r down up < <(speedtest "$plane")
    python3 - "$loss" "$plane" "$down" "$up" "$secs" "$iperf_down" "$iperf_up" "$work/samples" <<'PY'
import sys
loss, plane = sys.argv[1], sys.argv[2]
down, up, secs, ip_down, ip_up = (float(x) for x in sys.argv[3:8])
samples = [tuple(float(v) for v in line.split()) for line in open(sys.argv[8]) if len(line.split()) == 3]
def peak(col, span):
    # The highest rate over any window of about `span` seconds (as the speed test's sampler
    # takes it: the oldest sample of the window against the newest).
    best, j = 0.0, 0
    for i in range(len(samples)):
        while j < i and samples[i][0] - samples[j + 1][0] >= span:
            j += 1
        dt = samples[i][0] - samples[j][0]
        if dt >= span * 0.9:
            best = max(best, (samples[i][col] - samples[j][col]) / dt)
    return best
real_down, real_up = peak(1, 0.5), peak(2, 1.5)
mb = 1e6
def ratio(a, b):
    return a / b if b else 0.0
print(f"{loss:6} {plane:6} {down / mb:10.1f} {real_down / mb:10.1f} {ratio(down, real_down):7.2f} "
      f"{up / mb:10.1f} {real_up / mb:10.1f} {ratio(up, real_up):7.2f} "
      f"{ratio(down, ip_down):9.2f} {ratio(up, ip_up):9.2f}")
PY
  done
  kill "$(cat "$work/iperf.pid")" 2>/dev/null || true
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  "$tools/wan-pair.sh" down "$pair"
  link_up=""
done
echo "link: the peak rate over the same window as the speed test's (0.5 s down, 1.5 s up) of the"
echo "client interface's received (down) or sent (up) bytes, IP headers included; ratio = reported / link."
