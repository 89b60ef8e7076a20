#!/usr/bin/env bash
# `nilvo send` / `nilvo recv` over an emulated wide-area link (shared/tools/wan-pair.sh: two
# network namespaces joined by a userspace link emulator), beside the kernel's TCP on the same
# link in the same run: iperf3 with CUBIC and with BBR. Prints for every case the bytes moved,
# the transfer's MB/s, the CPU seconds of both processes and the ratio to the matching kernel
# TCP figure.
#
#   bench/wan_transfer.sh [build dir, default build/release]
#
# Settings (environment):
#   WAN_DELAY_MS   one-way delay, default 25 (50 ms round trip)
#   WAN_LOSS       random loss per direction, default 0.01
#   WAN_RATE_MBIT  link rate, default 1000
#   WAN_QUEUE_MS   bottleneck queue, default 100
#   WAN_SMALL_MIB  file size of the default-controller (CUBIC) cases, default 16
#   WAN_BIG_MIB    file size of the BBR and lossless cases, default 256
#   WAN_CASES      extended regular expression picking cases by name (default: all)
#   WAN_CAP_S      time limit of one transfer, default 300
#   WAN_TOOLS      folder of wan-pair.sh, default /work/shared/tools
#   WAN_TCP        0: leave the kernel TCP rows out (quicker runs while tuning; no ratios)
#   WAN_LOGS       folder that keeps each transfer's standard error (<n>-send.err, <n>-recv.err)
#
# Cases: "default" (16 MiB, the default controller), "bbr" (NILVO_CC=bbr), "bbr+fec"
# (NILVO_CC=bbr NILVO_FEC=1) on the lossy link; "lossless" (default controller) on a second link
# without loss. MB/s is the file's bytes over the time from the receiver's "connected" event to
# its "done" event (set-up and hashing left out; wall time is printed beside it). The kernel TCP
# rows move the same number of bytes with iperf3 -n.
#
# Needs root. The hub (nilvod --embed-signal) runs in the sender's namespace; the receiver
# reaches it across the emulated link. Everything started here is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
nilvod="$build/webd/nilvod"
tools="${WAN_TOOLS:-/work/shared/tools}"
delay="${WAN_DELAY_MS:-25}"
loss="${WAN_LOSS:-0.01}"
rate="${WAN_RATE_MBIT:-1000}"
queue="${WAN_QUEUE_MS:-100}"
small="${WAN_SMALL_MIB:-16}"
big="${WAN_BIG_MIB:-256}"
cap="${WAN_CAP_S:-300}"
for b in "$nilvo" "$nilvod"; do
  [ -x "$b" ] || { echo "missing $b (ninja -C $build nilvo nilvod)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in iperf3 ip bc; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$tools/wan-pair.sh" ] || { echo "missing $tools/wan-pair.sh" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-wan.XXXXXX")"
chmod 700 "$work"
pair="nwan$$"
pids=()
link_up=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$link_up" ] || "$tools/wan-pair.sh" down "$link_up" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
A=10.99.0.1
B=10.99.0.2

profile() {
  mkdir -p "$work/$1/config" "$work/$1/keys"
  echo "NILVO_CONFIG_ROOT=$work/$1/config NILVO_KEYCHAIN_DIR=$work/$1/keys HOME=$work/$1"
}
now() { date +%s.%N; }
cpu_of() { awk '{ print $2 + $3 }' "$1"; }  # "real user sys" as written by TIMEFORMAT below
TIMEFORMAT='%R %U %S'

# Brings the link up (name suffix, wanem options) with a hub in side a.
hub=""
link() {
  local name="$pair$1"; shift
  [ -z "$link_up" ] || { stop_hub; "$tools/wan-pair.sh" down "$link_up" >/dev/null 2>&1 || true; }
  "$tools/wan-pair.sh" up "$name" "$@"
  link_up="$name"
  sa="$name-a"; sb="$name-b"
  ip -n "$sa" route add 224.0.0.0/4 dev wan0 2>/dev/null || true
  ip -n "$sb" route add 224.0.0.0/4 dev wan0 2>/dev/null || true
  : >"$work/daemon.log"
  ip netns exec "$sa" env $(profile daemon) "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 \
    --signal-addr "$A:0" >"$work/daemon.log" 2>&1 &
  hub_pid=$!
  pids+=("$hub_pid")
  hub=""
  for _ in $(seq 1 100); do
    hub="$(sed -n 's/.*embedded signaling on \(ws:[^ ]*\).*/\1/p' "$work/daemon.log" 2>/dev/null | head -n1 || true)"
    [ -n "$hub" ] && break
    sleep 0.1
  done
  [ -n "$hub" ] || { cat "$work/daemon.log"; echo "nilvod did not start" >&2; exit 1; }
  for _ in $(seq 1 50); do [ -s "/tmp/wanem-$name.log" ] && break; sleep 0.1; done
  echo "== link: $(head -n1 "/tmp/wanem-$name.log"); hub $hub"
}
stop_hub() { kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; }

declare -A rate_of
# Kernel TCP on the link: name, congestion control, bytes. Sets rate_of[name] (MB/s).
tcp() {
  local name="$1" cc="$2" bytes="$3"
  [ "${WAN_TCP:-1}" != 0 ] || return 0
  ip netns exec "$sb" iperf3 -s -1 -B "$B" -p 5201 >"$work/iperf-s.log" 2>&1 &
  local spid=$!
  sleep 0.3
  local mbs="0"
  if ip netns exec "$sa" timeout "$cap" iperf3 -c "$B" -p 5201 -C "$cc" -n "$bytes" -J >"$work/iperf.json" 2>&1; then
    mbs="$(python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print("%.3f" % (j["end"]["sum_received"]["bits_per_second"]/8e6))' "$work/iperf.json")"
  else
    echo "   (iperf3 -C $cc failed: $(tail -n 2 "$work/iperf.json" | tr '\n' ' '))"
  fi
  wait "$spid" 2>/dev/null || true
  rate_of[$name]="$mbs"
  printf "%-26s %6d MiB %9.2f MB/s\n" "kernel TCP $cc" $((bytes / 1048576)) "$mbs"
}

# Timestamps every line a command writes to standard output.
# shellcheck source=support/stamp.sh
. "$root/bench/support/stamp.sh"

n=0
# One nilvo transfer: name, file, baseline name, then env assignments.
route() {
  local name="$1" src="$2" base="$3"; shift 3
  if [ -n "${WAN_CASES:-}" ] && ! [[ "$name" =~ $WAN_CASES ]]; then return 0; fi
  n=$((n + 1))
  local code="BENCHWANTRANSFER$$X${n}QZWKPLMRTV"
  local out="$work/got-$n"
  mkdir -p "$out"
  local common=(--json --code "$code" --signal "$hub" --wait 60 --transport quic --no-relay-fallback)
  local bytes start end rs=0 ss=0
  bytes=$(stat -c %s "$src")
  start=$(now)
  ( { time ip netns exec "$sb" env $(profile "r$n") "$@" timeout "$cap" "$nilvo" --yes recv --out "$out" \
      "${common[@]}" 2>"$work/r$n.err" | stamp >"$work/r$n.out"; } 2>"$work/r$n.time" ) &
  local rpid=$!
  { time ip netns exec "$sa" env $(profile "s$n") "$@" timeout "$cap" "$nilvo" --yes send "$src" \
      "${common[@]}" >"$work/s$n.out" 2>"$work/s$n.err"; } 2>"$work/s$n.time" || ss=$?
  wait "$rpid" || rs=$?
  end=$(now)
  local got
  got=$(stat -c %s "$out/$(basename "$src")" 2>/dev/null || echo 0)
  if [ "$ss" != 0 ] || [ "$got" != "$bytes" ] || ! grep -q '"event":"done"' "$work/r$n.out"; then
    printf "%-26s FAILED (send %s, %s of %s bytes)\n" "nilvo $name" "$ss" "$got" "$bytes"
    tail -n 3 "$work/r$n.err" "$work/s$n.err" | sed 's/^/     /'
  else
    local t0 t1 secs
    t0=$(grep -m1 '"event":"connected"' "$work/r$n.out" | cut -d' ' -f1)
    t1=$(grep -m1 '"event":"done"' "$work/r$n.out" | cut -d' ' -f1)
    secs=$(echo "$t1 - $t0" | bc)
    awk -v n="nilvo $name" -v by="$bytes" -v s="$secs" -v w="$(echo "$end - $start" | bc)" \
        -v a="$(cpu_of "$work/s$n.time")" -v b="$(cpu_of "$work/r$n.time")" -v base="${rate_of[$base]:-0}" \
        -v bn="$base" 'BEGIN {
      r = by / s / 1e6
      printf "%-26s %6d MiB %9.2f MB/s  (wall %6.1f s)  cpu %6.2f s + %6.2f s = %5.2f s/GB   %5.2fx %s\n",
        n, by / 1048576, r, w, a, b, (a + b) / (by / 1e9), (base > 0 ? r / base : 0), bn }'
  fi
  if [ -n "${WAN_LOGS:-}" ]; then
    mkdir -p "$WAN_LOGS"
    cp "$work/s$n.err" "$WAN_LOGS/$n-send.err"; cp "$work/r$n.err" "$WAN_LOGS/$n-recv.err"
  fi
  rm -rf "$out"
}

echo "== files: ${small} MiB and ${big} MiB of random bytes"
head -c $((small * 1048576)) /dev/urandom >"$work/small.bin"
head -c $((big * 1048576)) /dev/urandom >"$work/big.bin"
cat "$work/small.bin" "$work/big.bin" >/dev/null

link l --delay-ms "$delay" --loss "$loss" --rate-mbit "$rate" --queue-ms "$queue"
want() { [ -z "${WAN_CASES:-}" ] || [[ "$1" =~ $WAN_CASES ]]; }
if want default; then tcp cubic cubic $((small * 1048576)); fi
if want bbr; then tcp bbr bbr $((big * 1048576)); fi
route default "$work/small.bin" cubic
route bbr "$work/big.bin" bbr NILVO_CC=bbr
route bbr+fec "$work/big.bin" bbr NILVO_CC=bbr NILVO_FEC=1

if want lossless; then
  link n --delay-ms "$delay" --loss 0 --rate-mbit "$rate" --queue-ms "$queue"
  tcp lossless cubic $((big * 1048576))
  route lossless "$work/big.bin" lossless
fi
echo "(MB = 10^6 bytes; cpu: sender + receiver, user + system, per GB moved; ratio: nilvo / kernel TCP)"
