#!/usr/bin/env bash
# `nilvo speedtest` against `nilvod --embed-signal` on loopback, both planes with 8 streams.
#
# The QUIC plane runs one connection per bind entry, so its 8 streams are 8 local addresses
# (127.0.0.2 to 127.0.0.9, added to the loopback device of a network namespace made for the run,
# given with --interface); the TLS-over-TCP plane runs 8 streams from the default route. Each
# plane is run RUNS times; every line prints the reported rates in MB/s (10^6 bytes) and the CPU
# seconds of the hub and the client over the run.
#
#   bench/speedtest_loopback.sh [build dir, default build/release]
#
# Settings (environment): ST_SECS seconds per direction (default 6), RUNS (default 3),
# ST_PLANES (default "quic https"). Needs root (the namespace).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
nilvod="$build/webd/nilvod"
secs="${ST_SECS:-6}"
runs="${RUNS:-3}"
planes="${ST_PLANES:-quic https}"
for b in "$nilvo" "$nilvod"; do
  [ -x "$b" ] || { echo "missing $b (ninja -C $build nilvo nilvod)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-stlo.XXXXXX")"
chmod 700 "$work"
ns="nstlo$$"
hub_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
ifaces=()
for i in 2 3 4 5 6 7 8 9; do
  ip -n "$ns" addr add "127.0.0.$i/8" dev lo
  ifaces+=(--interface "127.0.0.$i")
done
mkdir -p "$work/hub" "$work/client/cfg"
ip netns exec "$ns" env HOME="$work/hub" NILVO_CONFIG_ROOT="$work/hub" NILVO_BROWSER_CMD=none \
  NILVO_SPEEDTEST_TCP_ADDR=127.0.0.1:7101 NILVO_CLOUD_QUIC_ADDR=127.0.0.1:7102 \
  "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 --signal-addr 127.0.0.1:7100 > "$work/hub.log" 2>&1 &
hub_pid=$!
for _ in $(seq 100); do grep -q "embedded signaling on" "$work/hub.log" && break; sleep 0.1; done

cpu_of() {  # <pid>: user + system seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}

printf '%-6s %4s %12s %12s %9s %11s\n' plane run "down MB/s" "up MB/s" "hub cpu" "client cpu"
for plane in $planes; do
  extra=()
  [ "$plane" = quic ] && extra=("${ifaces[@]}")
  for run in $(seq "$runs"); do
    hub0=$(cpu_of "$hub_pid")
    # The client's CPU seconds: the rusage of the finished child (ip netns exec execs it).
    out=$(python3 -c '
import resource, subprocess, sys
p = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(p.stdout)
print("CPU", r.ru_utime, r.ru_stime)' ip netns exec "$ns" env HOME="$work/client" \
             NILVO_CONFIG_ROOT="$work/client/cfg" "$nilvo" speedtest --server http://127.0.0.1:7100 \
             --transport "$plane" --secs "$secs" --streams 8 "${extra[@]}")
    hub1=$(cpu_of "$hub_pid")
    python3 - "$plane" "$run" "$out" "$hub0" "$hub1" <<'PY'
import re, sys
plane, run, out = sys.argv[1], sys.argv[2], sys.argv[3]
hub = float(sys.argv[5]) - float(sys.argv[4])
units = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3}
def rate(name):
    m = re.search(name + r":\s+([0-9.]+) (B|KB|MB|GB)/s", out)
    return float(m.group(1)) * units[m.group(2)] / 1e6 if m else 0.0
cpu = re.search(r"CPU ([0-9.]+) ([0-9.]+)", out)
client = float(cpu.group(1)) + float(cpu.group(2)) if cpu else 0.0
print(f"{plane:6} {run:>4} {rate('Download'):12.1f} {rate('Upload'):12.1f} {hub:9.1f} {client:11.1f}")
PY
  done
done
