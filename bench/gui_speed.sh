#!/usr/bin/env bash
# The desktop client's speed test and hardware test beside the command line's, on one loopback
# hub and one folder: `nilvo speedtest` over QUIC and HTTPS and `nilvo benchmark hardware`, then
# the same runs from nilvo_gui's speed-test page (a real window under Xvfb, its buttons clicked
# at the rectangles of its frame trace; the results read back from its CSV export and from its
# saved hardware baseline). Prints the figures side by side, the window's share of the command
# line's, and the window's median and p99 frame time during its runs from the trace, with the
# frames it showed (a frame that changes no pixel is neither drawn nor swapped), how many a
# second, their times and the share of the window each drew again.
#
#   bench/gui_speed.sh [build dir, default build/release] [seconds per direction, default 5]
#                      [hardware MiB per stage, default 256]
#
# The hub is `nilvod --embed-signal` with its HTTPS speed-test plane and its storage QUIC
# endpoint (the QUIC plane) on 127.0.0.1. Needs Xvfb, xdotool and python3. Everything is made
# and deleted under one temporary folder (the hardware test's scratch file too).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
secs="${2:-5}"
mib="${3:-256}"
streams=8
work_label="gui-speed"
# shellcheck source=support/gui_window.sh
. "$root/bench/support/gui_window.sh"

profile() {  # the environment of one program with folders of its own
  mkdir -p "$work/$1/config" "$work/$1/keys"
  echo "NILVO_CONFIG_ROOT=$work/$1/config NILVO_KEYCHAIN_DIR=$work/$1/keys HOME=$work/$1"
}
common_env="NILVO_SPEEDTEST_URL= NILVO_PUBLIC_IP_URL=http://127.0.0.1:9"

# The hub with both planes.
env $(profile hub) NILVO_SPEEDTEST_TCP_ADDR=127.0.0.1:0 NILVO_CLOUD_QUIC_ADDR=127.0.0.1:0 \
  NILVO_SPEEDTEST_NAME="loopback bench" "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 \
  --signal-addr 127.0.0.1:0 2> "$work/hub.err" > /dev/null &
pids+=($!)
base=""
for _ in $(seq 300); do
  if grep -q 'speedtest TCP listener on' "$work/hub.err" 2> /dev/null &&
     grep -q 'cloud QUIC upload ENABLED on' "$work/hub.err" 2> /dev/null; then
    base="http://$(grep -o 'embedded signaling on ws://[^ ]*' "$work/hub.err" | head -n1 | sed 's|.*ws://||; s|/ws.*||')"
    break
  fi
  sleep 0.1
done
[ -n "$base" ] || { echo "nilvod announced no hub with both planes" >&2; cat "$work/hub.err" >&2; exit 1; }
mkdir -p "$work/disk"

# Rates in MB/s (decimal) from `nilvo speedtest`'s "Download:" and "Upload:" lines.
cli_rates() {
  python3 - "$1" << 'PY'
import re, sys
text = open(sys.argv[1]).read()
scale = {"KB/s": 1e-3, "MB/s": 1.0, "GB/s": 1e3}
out = []
for key in ("Download", "Upload"):
    m = re.search(key + r":\s+([0-9.]+) (KB/s|MB/s|GB/s)", text)
    out.append(f"{float(m.group(1)) * scale[m.group(2)]:.1f}" if m else "-")
print(" ".join(out))
PY
}

# 1. The command line.
declare -A cli
for transport in quic https; do
  echo "nilvo speedtest --transport $transport…" >&2
  env $(profile cli) $common_env "$nilvo" speedtest --server "$base" --transport "$transport" --streams "$streams" \
    --secs "$secs" > "$work/cli-$transport.out" 2> "$work/cli-$transport.err" ||
    { echo "nilvo speedtest failed" >&2; cat "$work/cli-$transport.err" >&2; exit 1; }
  cli[$transport]="$(cli_rates "$work/cli-$transport.out")"
done
echo "nilvo benchmark hardware --mb $mib…" >&2
env $(profile cli) "$nilvo" benchmark hardware --mb "$mib" --path "$work/disk" > "$work/cli-bench.out" 2> "$work/cli-bench.err"
env $(profile cli) "$nilvo" config get hw_bench > "$work/cli-bench.json"

# 2. The window: one run per transport, then the hardware test in the second run.
trace="$work/gui/trace.jsonl"
centre_of() {  # the newest fitted frame's centre of a traced item (kind, text, nth), as "x y"
  python3 - "$trace" "$1" "$2" "${3:-0}" << 'PY'
import json, os, sys
found = None
lines = open(sys.argv[1]) if os.path.exists(sys.argv[1]) else []
for line in lines:
    f = json.loads(line)
    if f["window"] != [1280.0, 940.0]:
        continue
    seen = 0
    for item in f["items"]:
        if item["kind"] == sys.argv[2] and item["text"] == sys.argv[3]:
            if seen == int(sys.argv[4]):
                r = item["rect"]
                found = f"{int((r[0] + r[2]) / 2)} {int((r[1] + r[3]) / 2)}"
                break
            seen += 1
print(found or "")
PY
}
drawn() {  # whether the newest frame draws an item (kind, text)
  python3 - "$trace" "$1" "$2" << 'PY'
import json, sys
last = None
for line in open(sys.argv[1]):
    last = line
f = json.loads(last) if last else {"items": []}
print("yes" if any(i["kind"] == sys.argv[2] and i["text"] == sys.argv[3] for i in f["items"]) else "")
PY
}
click() {  # click (kind, text, nth) once drawn
  local at=""
  for _ in $(seq 120); do
    at="$(centre_of "$1" "$2" "${3:-0}")"
    [ -n "$at" ] && break
    sleep 0.5
  done
  [ -n "$at" ] || { echo "the window drew no $1 '$2'" >&2; exit 1; }
  # shellcheck disable=SC2086
  click_at $at
}
wait_for() {  # until the newest frame draws (kind, text), within $3 seconds
  for _ in $(seq $(($3 * 4))); do
    [ -n "$(drawn "$1" "$2")" ] && return 0
    sleep 0.25
  done
  echo "the window did not draw $1 '$2'" >&2
  exit 1
}
mkdir -p "$work/gui/run" "$work/exports"
chmod 700 "$work/gui/run"
cat > "$work/picker.sh" << SH
#!/bin/sh
[ "\$1" = save ] && echo "$work/exports/\$2"
SH
chmod +x "$work/picker.sh"
declare -A gui gui_frames
for transport in quic https; do
  profile gui > /dev/null
  cat > "$work/gui/config/gui_settings.json" << JSON
{"show_start_page": false, "security_profile": "standard", "speedtest_server": "$base",
 "speedtest_transport": "$transport", "speedtest_streams": $streams, "speedtest_secs": $secs,
 "out_dir": "$work/disk"}
JSON
  rm -f "$trace" "$work/exports/nilvo-speedtest.csv"
  env $common_env DISPLAY="$display" HOME="$work/gui" XDG_RUNTIME_DIR="$work/gui/run" \
    NILVO_CONFIG_ROOT="$work/gui/config" NILVO_KEYCHAIN_DIR="$work/gui/keys" NILVO_GUI_TRACE="$trace" \
    LIBGL_ALWAYS_SOFTWARE=1 NILVO_PICKER_CMD="$work/picker.sh" NILVO_GUI_TEST_BENCH_MIB="$mib" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$gui" > /dev/null 2> "$work/gui-$transport.err" &
  gui_pid=$!
  pids+=($gui_pid)
  window=$(DISPLAY="$display" timeout 20 xdotool search --sync --name '^nilvo$' | head -n1)
  for _ in $(seq 40); do
    DISPLAY="$display" xdotool key --window "$window" ctrl+6
    sleep 0.5
    [ -n "$(centre_of button 'Start test')" ] && break
  done
  echo "nilvo_gui speed test ($transport)…" >&2
  before=$(wc -l < "$trace")
  click button "Start test"
  wait_for label "Previous runs" $((secs * 2 + 60))
  gui_frames[$transport]="$(frame_stats "$before")"
  click button "Export CSV…"
  for _ in $(seq 40); do [ -s "$work/exports/nilvo-speedtest.csv" ] && break; sleep 0.25; done
  gui[$transport]="$(python3 -c '
import csv, sys
row = list(csv.reader(open(sys.argv[1], newline="")))[1]
print(f"{float(row[9]) / 8:.1f} {float(row[10]) / 8:.1f}")' "$work/exports/nilvo-speedtest.csv")"
  if [ "$transport" = https ]; then
    echo "nilvo_gui hardware test ($mib MiB)…" >&2
    before=$(wc -l < "$trace")
    click button "Start test" 1
    for _ in $(seq 1200); do
      grep -q '"bench-row","text":"BLAKE3"\|"text":"BLAKE3"' <(tail -n 1 "$trace") && break
      sleep 0.5
    done
    gui_frames[hardware]="$(frame_stats "$before")"
  fi
  kill -TERM "$gui_pid"
  wait "$gui_pid" 2> /dev/null || true
done
env $(profile gui) "$nilvo" config get hw_bench > "$work/gui-bench.json"

# 3. Side by side.
printf '%-34s %14s %14s %8s\n' "speed test (loopback hub, ${secs} s)" "nilvo" "nilvo_gui" "gui/cli"
for transport in quic https; do
  read -r cd cu <<< "${cli[$transport]}"
  read -r gd gu <<< "${gui[$transport]}"
  label="$(echo "$transport" | tr a-z A-Z) x$streams"
  [ "$transport" = quic ] && label="QUIC"
  printf '%-34s %11s MB/s %9s MB/s %7s%%\n' "$label download" "$cd" "$gd" "$(echo "scale=0; 100 * $gd / $cd" | bc)"
  printf '%-34s %11s MB/s %9s MB/s %7s%%\n' "$label upload" "$cu" "$gu" "$(echo "scale=0; 100 * $gu / $cu" | bc)"
done
python3 - "$work/cli-bench.json" "$work/gui-bench.json" "$mib" << 'PY'
import json, sys
cli, gui = (json.load(open(p)) for p in sys.argv[1:3])
print(f"{'hardware (' + sys.argv[3] + ' MiB per stage)':34} {'nilvo':>14} {'nilvo_gui':>14} {'gui/cli':>8}")
def rows(c, g, prefix=""):
    for k, v in c.items():
        if isinstance(v, dict):
            rows(v, g.get(k, {}), k + ".")
        elif isinstance(v, (int, float)) and k.endswith(("_bps", "_iops")) and isinstance(g.get(k), (int, float)):
            unit, scale = ("IOPS", 1) if k.endswith("_iops") else ("MB/s", 1e-6)
            share = f"{100 * g[k] / v:.0f}%" if v else "-"
            print(f"{prefix + k:34} {v * scale:>9.1f} {unit:4} {g[k] * scale:>9.1f} {unit:4} {share:>8}")
rows(cli, gui)
PY
echo "window during its QUIC run:  ${gui_frames[quic]}"
echo "window during its HTTPS run: ${gui_frames[https]}"
echo "window during its hardware test: ${gui_frames[hardware]}"
