#!/usr/bin/env bash
# The desktop client's speed test and hardware test beside the command line's, on one loopback
# hub and one folder: `nilvo speedtest` over QUIC and HTTPS and `nilvo benchmark hardware`, and
# the same runs from nilvo_gui's speed-test page (a real window under Xvfb, its buttons clicked
# at the rectangles of its frame trace; the results read back from its CSV export and from its
# saved hardware baseline; the command line's from its "Download:" and "Upload:" lines).
#
# The two take turns, round after round (QUIC, then HTTPS, then the hardware test; the window
# first in odd rounds, the command line first in even ones), so that a change in the machine's
# load falls on both alike; an unrecorded command-line run of each transport warms the hub first,
# and every measured run waits until the hub (and the fresh window) is idle; each hardware run
# starts on memory just freed (`warm_memory`).
# Every round is printed with the processor time each side spent (the window's by thread), and
# the verdict compares the medians of the rounds and each round's pair: the window within 10 % of
# the command line, and the window's p99 frame time under 25 ms in every one of its runs.
# Each window run is a fresh process with a fresh profile. The frame figures come from the
# window's trace: every frame the loop ran (median, p99), then the frames it showed (a frame
# that changes no pixel is neither drawn nor swapped), how many a second, their times and the
# share of the window each drew again.
#
#   bench/gui_speed.sh [build dir, default build/release] [seconds per direction, default 5]
#                      [hardware MiB per stage, default 256] [rounds, default 4]
#
# NILVO_BENCH_WINDOW_WORKERS=N gives the window's runtime N workers (by default two, as the
# command line's).
#
# NILVO_BENCH_ORDER=alone runs each side's rounds in a row instead (all of the command line's,
# then all of the window's), to see how far each side's own runs spread with no turn between.
#
# The hub is `nilvod --embed-signal` with its HTTPS speed-test plane and its storage QUIC
# endpoint (the QUIC plane) on 127.0.0.1. Needs Xvfb, xdotool and python3. Everything is made
# and deleted under one temporary folder (the hardware test's scratch file too).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
secs="${2:-5}"
mib="${3:-256}"
rounds="${4:-4}"
streams=8
work_label="gui-speed"
# shellcheck source=support/gui_window.sh
. "$root/bench/support/gui_window.sh"

profile() {  # the environment of one program with folders of its own
  mkdir -p "$work/$1/config" "$work/$1/keys"
  echo "NILVO_CONFIG_ROOT=$work/$1/config NILVO_KEYCHAIN_DIR=$work/$1/keys HOME=$work/$1"
}
common_env="NILVO_SPEEDTEST_URL= NILVO_PUBLIC_IP_URL=http://127.0.0.1:9"
results="$work/results.jsonl"  # one line per run: round, who, what, figures

# The hub stands for a server on another machine: given four processors or more, it runs on the
# first half of them and the two clients (with the X server) on the other half. Sharing them all,
# a client's own parallelism decided how much processor time the hub had left to serve it (a
# download's rate fell the more workers the client ran, an upload's rose), which no real server
# shares. NILVO_BENCH_SHARED_CPUS=1 keeps everything on every processor.
read -r hub_cpus client_cpus < <(python3 -c '
import os
c = sorted(os.sched_getaffinity(0))
if len(c) < 4 or os.environ.get("NILVO_BENCH_SHARED_CPUS"):
    print(",".join(map(str, c)), ",".join(map(str, c)))
else:
    print(",".join(map(str, c[:len(c) // 2])), ",".join(map(str, c[len(c) // 2:])))')
taskset -apc "$client_cpus" "${pids[0]}" > /dev/null  # the X server
echo "hub on processors $hub_cpus, the clients and the X server on $client_cpus" >&2

# The hub with both planes, its daily speed-test budget per client large enough for every round
# (the default, 64 GiB, runs out in the fourth round).
taskset -c "$hub_cpus" env $(profile hub) NILVO_SPEEDTEST_TCP_ADDR=127.0.0.1:0 NILVO_CLOUD_QUIC_ADDR=127.0.0.1:0 \
  NILVO_SPEEDTEST_DAILY_BYTES=$((1 << 50)) \
  NILVO_SPEEDTEST_NAME="loopback bench" "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 \
  --signal-addr 127.0.0.1:0 2> "$work/hub.err" > /dev/null &
hub_pid=$!
pids+=($hub_pid)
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

# Until the hub (and the window given as $1) is idle: at most 20 ms of processor time each in
# 250 ms (at most 10 s), so that no run starts while the hub still serves the streams of the one
# before (a download's streams run up to 3 s past their deadline, an upload's until their last
# acknowledgement) or while a fresh window still sets itself up.
settle() {
  local p before after busy
  for _ in $(seq 40); do
    busy=""
    for p in "$hub_pid" "$@"; do
      before=$(cpu_of "$p")
      sleep 0.25
      after=$(cpu_of "$p")
      python3 -c "import sys; sys.exit(0 if $after - $before <= 0.02 else 1)" || busy=yes
    done
    [ -z "$busy" ] && return 0
  done
  echo "the hub or the window stayed busy" >&2
}

record() {  # round who what json-object-members
  echo "{\"round\": $1, \"who\": \"$2\", \"what\": \"$3\", $4}" >> "$results"
}

# Rates in MB/s (decimal) from `nilvo speedtest`'s "Download:" and "Upload:" lines, as JSON
# members. The lines give a binary unit with one decimal ("1.3 GB/s" is 1.3 × 1024³ bytes a
# second, give or take 0.05 of the unit): read as such, not as decimal megabytes.
cli_rates() {
  python3 - "$1" << 'PY'
import re, sys
text = open(sys.argv[1]).read()
scale = {"B/s": 1.0, "KB/s": 1024.0, "MB/s": 1024.0 ** 2, "GB/s": 1024.0 ** 3, "TB/s": 1024.0 ** 4}
out = []
for key in ("Download", "Upload"):
    m = re.search(key + r":\s+([0-9.]+) (B/s|KB/s|MB/s|GB/s|TB/s)", text)
    out.append(f'"{key.lower()}": {float(m.group(1)) * scale[m.group(2)] / 1e6:.1f}' if m else f'"{key.lower()}": null')
print(", ".join(out))
PY
}

cli_speedtest() {  # round transport [seconds]: round 0 is a warm-up, not recorded
  settle
  echo "round $1: nilvo speedtest --transport $2…" >&2
  local cpu_before
  cpu_before=$(children_cpu $$)
  taskset -c "$client_cpus" env $(profile cli) $common_env "$nilvo" speedtest --server "$base" --transport "$2" --streams "$streams" \
    --secs "${3:-$secs}" > "$work/cli-$2.out" 2> "$work/cli-$2.err" ||
    { echo "nilvo speedtest failed" >&2; cat "$work/cli-$2.err" >&2; exit 1; }
  local cpu
  cpu=$(python3 -c "print(round($(children_cpu $$) - $cpu_before, 2))")
  [ "$1" -gt 0 ] && record "$1" cli "$2" "$(cli_rates "$work/cli-$2.out"), \"cpu_s\": $cpu"
  return 0
}

cli_hardware() {  # round
  warm_memory "$((mib * 4))" "$work/disk"  # see bench/support/gui_window.sh
  echo "round $1: nilvo benchmark hardware --mb $mib…" >&2
  taskset -c "$client_cpus" env $(profile cli) "$nilvo" benchmark hardware --mb "$mib" --path "$work/disk" > "$work/cli-bench.out" 2> "$work/cli-bench.err"
  record "$1" cli hardware "\"bench\": $(env $(profile cli) "$nilvo" config get hw_bench)"
}

# The window's side.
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
# The frames of the trace after line $1 as JSON members: every frame's median and p99, the
# frames shown, their rate, median and p99 and the median share of the window they drew, and the
# two longest frames: time, share drawn, update, draw and show times, the thread's CPU time and
# the seconds since the run's first frame.
frame_members() {
  tail -n +"$(($1 + 1))" "$trace" | python3 -c '
import json, sys
frames = [json.loads(l) for l in sys.stdin if l.strip()]
def pick(xs, q):
    return xs[min(len(xs) - 1, int(round(q * (len(xs) - 1))))] if xs else None
ms = sorted(f["frame_ms"] for f in frames)
shown = [f for f in frames if f.get("shown", True)]
sm = sorted(f["frame_ms"] for f in shown)
span = (frames[-1]["t_ms"] - frames[0]["t_ms"]) / 1000 if len(frames) > 1 else 0
share = sorted(f.get("drawn_px", 0) / (f["window"][0] * f["window"][1]) for f in shown)
longest = sorted(frames, key=lambda f: -f["frame_ms"])[:2]
# The run'"'"'s two frames that lay the page out anew (the first that draws the Stop button, the
# first that draws the history), and the live frames between them (the gauge).
def draws(f, kind, text):
    return any(i["kind"] == kind and i["text"] == text for i in f["items"])
start = next((k for k, f in enumerate(frames) if draws(f, "button", "Stop")), None)
end = next((k for k, f in enumerate(frames) if draws(f, "label", "Previous runs")), None)
live = sorted(f["frame_ms"] for f in frames[start + 1:end]) if start is not None and end is not None else []
def parts(f):
    return [round(f["frame_ms"], 1), round(f.get("drawn_px", 0) / (f["window"][0] * f["window"][1]), 2),
            round(f.get("draw_ms", 0), 1), round(f.get("show_ms", 0), 1), round(f.get("cpu_ms", 0), 1)]
print(json.dumps({"frames": len(ms), "median_ms": pick(ms, 0.5), "p99_ms": pick(ms, 0.99), "shown": len(sm),
                  "live_p99_ms": pick(live, 0.99), "live_max_ms": live[-1] if live else None,
                  "layout_frames": [parts(frames[k]) for k in (start, end) if k is not None],
                  "shown_per_s": len(sm) / span if span > 0 else None, "shown_median_ms": pick(sm, 0.5),
                  "shown_p99_ms": pick(sm, 0.99), "drawn_share": pick(share, 0.5),
                  "longest": [[round(f["frame_ms"], 1), round(f.get("drawn_px", 0) / (f["window"][0] * f["window"][1]), 2)]
                              + [round(f.get(k, 0), 1) for k in ("update_ms", "draw_ms", "show_ms", "cpu_ms")]
                              + [round((f["t_ms"] - frames[0]["t_ms"]) / 1000, 1)]
                              for f in longest]})[1:-1])'
}
mkdir -p "$work/exports"
cat > "$work/picker.sh" << SH
#!/bin/sh
[ "\$1" = save ] && echo "$work/exports/\$2"
SH
chmod +x "$work/picker.sh"

start_window() {  # name transport: a fresh profile, the window on its speed-test page
  local name="$1"
  profile "$name" > /dev/null
  mkdir -p "$work/$name/run"
  chmod 700 "$work/$name/run"
  cat > "$work/$name/config/gui_settings.json" << JSON
{"show_start_page": false, "security_profile": "standard", "speedtest_server": "$base",
 "speedtest_transport": "$2", "speedtest_streams": $streams, "speedtest_secs": $secs,
 "out_dir": "$work/disk"}
JSON
  trace="$work/$name/trace.jsonl"
  rm -f "$work/exports/nilvo-speedtest.csv"
  local workers=()
  [ -z "${NILVO_BENCH_WINDOW_WORKERS:-}" ] || workers=(NILVO_WORKER_THREADS="$NILVO_BENCH_WINDOW_WORKERS")
  taskset -c "$client_cpus" env "${workers[@]}" $common_env DISPLAY="$display" HOME="$work/$name" XDG_RUNTIME_DIR="$work/$name/run" \
    NILVO_CONFIG_ROOT="$work/$name/config" NILVO_KEYCHAIN_DIR="$work/$name/keys" NILVO_GUI_TRACE="$trace" \
    LIBGL_ALWAYS_SOFTWARE=1 NILVO_PICKER_CMD="$work/picker.sh" NILVO_GUI_TEST_BENCH_MIB="$mib" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$gui" > /dev/null 2> "$work/gui-$name.err" &
  gui_pid=$!
  pids+=($gui_pid)
  window=$(DISPLAY="$display" timeout 20 xdotool search --sync --name '^nilvo$' | head -n1)
  for _ in $(seq 40); do
    DISPLAY="$display" xdotool key --window "$window" ctrl+6
    sleep 0.5
    [ -n "$(centre_of button 'Start test')" ] && break
  done
}

stop_window() {
  kill -TERM "$gui_pid"
  wait "$gui_pid" 2> /dev/null || true
}

gui_speedtest() {  # round transport
  start_window "gui-$1-$2" "$2"
  settle "$gui_pid"
  echo "round $1: nilvo_gui speed test ($2)…" >&2
  local before
  before=$(wc -l < "$trace")
  thread_cpu "$gui_pid" > "$work/threads-0"
  click button "Start test"
  wait_for label "Previous runs" $((secs * 2 + 60))
  thread_cpu "$gui_pid" > "$work/threads-1"
  local frames cpu threads
  frames="$(frame_members "$before")"
  cpu=$(python3 -c 'import sys; t = lambda p: sum(float(l.rsplit("\t", 1)[1]) for l in open(p)); print(round(t(sys.argv[2]) - t(sys.argv[1]), 2))' "$work/threads-0" "$work/threads-1")
  threads="$(thread_groups "$work/threads-0" "$work/threads-1")"
  click button "Export CSV…"
  for _ in $(seq 40); do [ -s "$work/exports/nilvo-speedtest.csv" ] && break; sleep 0.25; done
  record "$1" gui "$2" "$(python3 -c '
import csv, sys
row = list(csv.reader(open(sys.argv[1], newline="")))[1]
print(f"\"download\": {float(row[9]) / 8:.1f}, \"upload\": {float(row[10]) / 8:.1f}")' "$work/exports/nilvo-speedtest.csv"), $frames, \"cpu_s\": $cpu, \"threads\": \"$threads\""
  stop_window
}

gui_hardware() {  # round
  start_window "gui-$1-hardware" https
  echo "round $1: nilvo_gui hardware test ($mib MiB)…" >&2
  local before
  before=$(wc -l < "$trace")
  warm_memory "$((mib * 4))" "$work/disk"  # see bench/support/gui_window.sh
  click button "Start test" 1
  for _ in $(seq 1200); do
    grep -q '"text":"BLAKE3"' <(tail -n 1 "$trace") && break
    sleep 0.5
  done
  local frames
  frames="$(frame_members "$before")"
  stop_window
  record "$1" gui hardware "\"bench\": $(env $(profile "gui-$1-hardware") "$nilvo" config get hw_bench), $frames"
}

cli_speedtest 0 quic 2
cli_speedtest 0 https 2
if [ "${NILVO_BENCH_ORDER:-}" = alone ]; then
  # Each side alone: every round of the command line, then every round of the window (the
  # hardware test likewise), so that each side's own spread from run to run shows with no turn
  # of the other between its runs. Round n of one side is still paired with round n of the other.
  for transport in quic https; do
    for round in $(seq "$rounds"); do cli_speedtest "$round" "$transport"; done
    for round in $(seq "$rounds"); do gui_speedtest "$round" "$transport"; done
  done
  for round in $(seq "$rounds"); do cli_hardware "$round"; done
  for round in $(seq "$rounds"); do gui_hardware "$round"; done
fi
for round in $(seq "$rounds"); do
  [ "${NILVO_BENCH_ORDER:-}" = alone ] && break
  for transport in quic https; do
    if [ $((round % 2)) -eq 1 ]; then
      gui_speedtest "$round" "$transport"
      cli_speedtest "$round" "$transport"
    else
      cli_speedtest "$round" "$transport"
      gui_speedtest "$round" "$transport"
    fi
  done
  if [ $((round % 2)) -eq 1 ]; then
    gui_hardware "$round"
    cli_hardware "$round"
  else
    cli_hardware "$round"
    gui_hardware "$round"
  fi
done

# Every round, then the medians side by side and the verdict.
python3 - "$results" "$secs" "$mib" "$streams" << 'PY'
import json, statistics, sys
runs = [json.loads(l) for l in open(sys.argv[1])]
secs, mib, streams = sys.argv[2:5]
label = {"quic": "QUIC", "https": f"HTTPS x{streams}"}
def of(who, what):
    return [r for r in runs if r["who"] == who and r["what"] == what]
def frames_text(r):
    if "frames" not in r:
        return ""
    return (f"  frames: {r['frames']}, median {r['median_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms; {r['shown']} shown"
            f" ({r['shown_per_s'] or 0:.1f}/s), median {r['shown_median_ms'] or 0:.1f} ms, p99 {r['shown_p99_ms'] or 0:.1f} ms,"
            f" {100 * (r['drawn_share'] or 0):.0f}% drawn; longest [ms, share, update, draw, show, cpu, at s] {r['longest']}"
            + (f"\n      live frames (between the start and the results frame): p99 {r['live_p99_ms']:.1f} ms, longest"
               f" {r['live_max_ms']:.1f} ms; start and results frames [ms, share, draw, show, cpu] {r['layout_frames']}"
               if r.get("live_p99_ms") is not None else ""))
print(f"speed test (loopback hub, {secs} s per direction), MB/s, every round in the order run:")
for r in runs:
    if r["what"] == "hardware":
        continue
    cpu = f"  cpu {r['cpu_s']:.1f} s" if "cpu_s" in r else ""
    print(f"  round {r['round']}  {label[r['what']]:9} {'nilvo_gui' if r['who'] == 'gui' else 'nilvo':9}"
          f" down {r['download']:8.1f}  up {r['upload']:8.1f}{cpu}{frames_text(r)}")
    if r.get("threads"):
        print(f"      window threads: {r['threads']}")
print()
print(f"{'speed test, median of rounds':34} {'nilvo':>14} {'nilvo_gui':>14} {'gui/cli':>8}")
verdict = []
for what in ("quic", "https"):
    for key in ("download", "upload"):
        c = statistics.median(r[key] for r in of("cli", what))
        g = statistics.median(r[key] for r in of("gui", what))
        share = 100 * g / c
        verdict.append(share >= 90)
        print(f"{label[what] + ' ' + key:34} {c:9.1f} MB/s {g:9.1f} MB/s {share:7.0f}%")
print()
print("speed test, each round's window run as a share of the command line's of that round:")
paired = []
for what in ("quic", "https"):
    for key in ("download", "upload"):
        shares = []
        for g in of("gui", what):
            c = [r for r in of("cli", what) if r["round"] == g["round"]]
            shares.append(100 * g[key] / c[0][key])
        paired.extend(s >= 90 for s in shares)
        print(f"  {label[what] + ' ' + key:32} " + "  ".join(f"{s:4.0f}%" for s in shares))

print()
print("speed test, each side against itself: each round's run as a share of its own run of the round before")
print("(how far two runs of one program differ; the per-round comparison above cannot be finer than this):")
for what in ("quic", "https"):
    for key in ("download", "upload"):
        cells = []
        for who, name in (("cli", "nilvo"), ("gui", "nilvo_gui")):
            xs = [r[key] for r in sorted(of(who, what), key=lambda r: r["round"])]
            cells.append(f"{name} " + " ".join(f"{100 * b / a:.0f}%" for a, b in zip(xs, xs[1:])))
        print(f"  {label[what] + ' ' + key:32} " + "   ".join(cells))
print()
print("speed test, each side's own spread over its rounds (lowest and highest as a share of its median):")
for what in ("quic", "https"):
    for key in ("download", "upload"):
        cells = []
        for who, name in (("cli", "nilvo"), ("gui", "nilvo_gui")):
            xs = [r[key] for r in of(who, what)]
            m = statistics.median(xs)
            cells.append(f"{name} {100 * min(xs) / m:.0f}–{100 * max(xs) / m:.0f}%")
        print(f"  {label[what] + ' ' + key:32} " + "   ".join(cells))

def flat(d, prefix=""):
    for k, v in d.items():
        if isinstance(v, dict):
            yield from flat(v, prefix + k + ".")
        elif isinstance(v, (int, float)) and not isinstance(v, bool) and k.endswith(("_bps", "_iops")):
            yield prefix + k, v
print()
print(f"hardware ({mib} MiB per stage), every round in the order run:")
for r in runs:
    if r["what"] != "hardware":
        continue
    unit = lambda k, v: f"{v:.0f}" if k.endswith("_iops") else f"{v / 1e6:.0f}"
    cells = "  ".join(f"{k.split('.')[-1]} {unit(k, v)}" for k, v in flat(r["bench"]))
    print(f"  round {r['round']}  {'nilvo_gui' if r['who'] == 'gui' else 'nilvo':9} {cells}{frames_text(r)}")
print(f"{'hardware, median of rounds':34} {'nilvo':>14} {'nilvo_gui':>14} {'gui/cli':>8}")
cli_hw = [dict(flat(r["bench"])) for r in of("cli", "hardware")]
gui_hw = [dict(flat(r["bench"])) for r in of("gui", "hardware")]
for k in cli_hw[0]:
    cs = [d[k] for d in cli_hw if k in d]
    gs = [d[k] for d in gui_hw if k in d]
    if not cs or not gs:
        continue
    c, g = statistics.median(cs), statistics.median(gs)
    unit, scale = ("IOPS", 1) if k.endswith("_iops") else ("MB/s", 1e-6)
    share = f"{100 * g / c:.0f}%" if c else "-"
    print(f"{k:34} {c * scale:>9.1f} {unit:4} {g * scale:>9.1f} {unit:4} {share:>8}")
print()
worst = max(r["p99_ms"] for r in runs if r["who"] == "gui" and r["what"] != "hardware")
print("verdict: speed test within 10% of the command line on medians:", "yes" if all(verdict) else "no")
print("verdict: speed test within 10% of the command line in every round:", "yes" if all(paired) else "no")
print(f"verdict: window p99 frame time under 25 ms in every speed-test run: {'yes' if worst < 25 else 'no'}"
      f" (worst run's p99 {worst:.1f} ms)")
live = [r["live_p99_ms"] for r in runs if r["who"] == "gui" and r["what"] != "hardware" and r.get("live_p99_ms") is not None]
if live:
    print(f"  of which the live frames alone (the start and results frames left out): worst run's p99 {max(live):.1f} ms")
PY
