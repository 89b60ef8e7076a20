#!/usr/bin/env bash
# The desktop client's transfers beside the command line's, on one loopback hub: one file sent
# by `nilvo send` to `nilvo recv`; the same file sent by nilvo_gui (a real window under Xvfb, its
# Send button clicked at the rectangle of its frame trace) to `nilvo recv`; and sent by
# `nilvo send` to nilvo_gui (opened on nilvo://receive/<code>, Receive and Download all clicked).
# Prints, side by side for each route, seconds and MB/s and the CPU time (user + system, from
# /proc) of the sending and the receiving process with its share of one core over the transfer;
# for the window the median and p99 frame time during each transfer (from the trace) and its
# CPU share over 10 s idle before and after; for the window's receive also its time less the
# script's click (the robot's reaction from the frame that listed the file to the one that drew it
# asked for, which `nilvo recv` has no counterpart of). For each route whose sender is
# `nilvo send`, what it said of its subflows: whether the data moved over one QUIC connection or
# over two (see subflow_layout below); the window's threads by name show how its QUIC I/O threads
# shared it.
#
#   bench/gui_transfer.sh [build dir, default build/release] [size in MiB, default 1024]
#
# NILVO_BENCH_FANOUT=N adds a fourth route: the window hosting the file with fan-out on and N
# `nilvo recv` taking it at once, with the window's frames and its threads (count and CPU time by
# name: the runtime's workers and the blocking pool are "nilvo_gui", the software renderer's
# "llvmpipe-N") during that transfer. The window's runtime has two workers, as the command
# line's, unless NILVO_WORKER_THREADS says otherwise (it is passed through to every program);
# NILVO_BENCH_WINDOW_WORKERS=N gives the window alone N workers.
#
# NILVO_BENCH_FOLDER=N sends a folder instead of one file: N files of 16 KiB in 40 subfolders
# (random bytes; the size argument is then not used), each route's copy compared whole with
# diff -r, the window's receive ended when all N files are in place.
#
# NILVO_BENCH_SENDS=N has the window's hosted file taken N times, one `nilvo recv` after another
# on the same code (the window waits for the next receiver after each delivery), and prints after
# each the window's resident and anonymous memory and its thread count: a window that keeps what
# each transfer used grows line by line.
#
# Every copy is deleted once compared (a folder's copies are moved aside and deleted at the end,
# see drop_copy), and right before each route a scratch file of the copies'
# size is written and deleted (`warm_memory`, bench/support/gui_window.sh): otherwise the route
# that came first in a round took the memory the round before had freed and the others memory
# never used, which on this kind of machine cost their receivers twice the processor time.
#
# NILVO_BENCH_BASE=DIR puts the bench's folder (the payload, the programs' folders and the copies)
# under DIR instead of /tmp: /dev/shm measures the programs without the disk. On this machine /tmp
# is ext4 without a journal, which passes over every inode freed in the last minute or so for
# each new file: a folder run right after another (whose files were just deleted) is slower on
# every route, the first one most.
#
# Both sides run with the security level "simple" (no SAS question stops a transfer). Needs
# Xvfb, xdotool and python3. Everything runs on 127.0.0.1; the file and the copies are deleted at
# the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
size_mib="${2:-1024}"
work_label="gui-bench"
work_base="${NILVO_BENCH_BASE:-/tmp}"
# shellcheck source=support/gui_window.sh
. "$root/bench/support/gui_window.sh"

profile() {  # the environment of one program with folders of its own
  mkdir -p "$work/$1/config" "$work/$1/keys"
  echo "NILVO_CONFIG_ROOT=$work/$1/config NILVO_KEYCHAIN_DIR=$work/$1/keys HOME=$work/$1 NILVO_STUN_URL=stun:127.0.0.1:9"
}

# The hub.
env $(profile hub) "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 --signal-addr 127.0.0.1:0 \
  2> "$work/hub.err" > /dev/null &
pids+=($!)
hub=""
for _ in $(seq 300); do
  hub="$(grep -o 'embedded signaling on ws://[^ ]*' "$work/hub.err" 2> /dev/null | head -n1 | cut -d' ' -f4 || true)"
  [ -n "$hub" ] && break
  sleep 0.1
done
[ -n "$hub" ] || { echo "nilvod announced no hub" >&2; cat "$work/hub.err" >&2; exit 1; }

folder_files="${NILVO_BENCH_FOLDER:-0}"
if [ "$folder_files" -gt 0 ]; then
  file="$work/payload"
  python3 - "$file" "$folder_files" << 'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    sub = os.path.join(root, f"d{i % 40:02d}")
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(16384))
PY
  bytes=$((folder_files * 16384))
  size_mib=$(((bytes + (1 << 20) - 1) >> 20))
  payload_label="$folder_files files"
else
  file="$work/payload.bin"
  head -c "$((size_mib << 20))" /dev/urandom > "$file"
  bytes=$(stat -c %s "$file")
  payload_label="$size_mib MiB"
fi
copy_name="$(basename "$file")"
# Whether the copy $1 is the payload, byte for byte (a folder: every file and no other).
same_copy() {
  if [ -d "$file" ]; then diff -rq "$file" "$1" > /dev/null 2>&1; else cmp -s "$file" "$1"; fi
}
# Whether the copy $1 is complete: the file at its full size, or the folder with all its files
# in place (a file still being received has another name).
copy_complete() {
  if [ -d "$file" ]; then
    [ -d "$1" ] && [ "$(find "$1" -type f -name 'f*.bin' | wc -l)" = "$folder_files" ]
  else
    [ -f "$1" ] && [ "$(stat -c %s "$1")" = "$bytes" ]
  fi
}
# Puts a compared copy $1 away: a file is deleted; a folder is moved aside until the end. Its
# files deleted at once would have the next route's files made slower: on a file system without
# a journal (this machine's), ext4 passes over every inode freed in the last minute for each new
# file, which made each route of a round slower than the one before.
drop_copy() {
  if [ -d "$file" ]; then
    mkdir -p "$work/compared"
    mv "$1" "$work/compared/$(date +%s%N)"
  else
    rm -rf "$1"
  fi
}

# One `nilvo recv` into $2 for code $1; prints its wall seconds and its CPU seconds.
receive() {
  local start end cpu me=$BASHPID
  start=$(date +%s.%N)
  env $(profile "cli-$2") "$nilvo" --json --yes recv --security-profile simple --out "$work/$2" --code "$1" \
    --signal "$hub" --wait 120 > "$work/$2.out" 2> "$work/$2.err"
  end=$(date +%s.%N)
  cpu=$(children_cpu "$me")
  same_copy "$work/$2/$copy_name" || { echo "$2: the copy differs" >&2; exit 1; }
  drop_copy "${work:?}/$2"
  echo "$(echo "$end - $start" | bc) $cpu"
}

# What the sender's standard error $1 says of its link's subflows: how many it bonded and how
# many data streams it re-striped onto them mid-file. A subflow bonded before the first file
# takes every data stream (new streams avoid the first connection while another subflow is
# live), so the data then moves over one connection; one bonded mid-file takes streams of its
# own beside the first connection's, and the data moves over two.
subflow_layout() {
  python3 - "$1" << 'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read().replace("\r", "\n")
bonded = len(re.findall(r"\[(?:direct-upgrade|multiconnect)\] bonded", text))
restriped = sum(int(n) for n in re.findall(r"re-striped (\d+) more data stream", text))
if not bonded:
    print("no subflow bonded: the data on the first connection")
elif restriped:
    print(f"{bonded} subflow(s) bonded mid-file, {restriped} data stream(s) re-striped onto them beside the first connection's")
else:
    print(f"{bonded} subflow(s) bonded, none re-striped mid-file: the data streams on the bonded subflow(s), not on the first connection")
PY
}

# 1. The command line to the command line.
code_cli="BENCHCLIABCDEFGHJKLMNPQRSTUVW"
mkdir -p "$work/out-cli"
# A `nilvo send` of the file to code $1 in the background (its pid in $work/$2.pid); its CPU
# seconds go to $work/$2.cpu when it has ended.
send_in_background() {
  ( env $(profile "cli-$2") "$nilvo" --json --yes send "$file" --security-profile simple --code "$1" \
      --signal "$hub" --wait 120 > /dev/null 2> "$work/$2.err" &
    echo $! > "$work/$2.pid"
    wait || true
    children_cpu "$BASHPID" > "$work/$2.cpu" ) &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$work/$2.pid" ] && break; sleep 0.1; done
  pids+=("$(cat "$work/$2.pid")")
}
# The CPU seconds of the background send $1: once it has ended (it ends when its receiver closes
# the session; 10 s at most), else what it has used so far.
sender_cpu() {
  for _ in $(seq 100); do [ -s "$work/$1.cpu" ] && break; sleep 0.1; done
  if [ -s "$work/$1.cpu" ]; then cat "$work/$1.cpu"; else cpu_of "$(cat "$work/$1.pid")"; fi
}
send_in_background "$code_cli" send-cli
echo "nilvo send -> nilvo recv…" >&2
warm_memory "$size_mib" "$work"
read -r cli_secs cli_recv_cpu <<< "$(receive "$code_cli" out-cli)"
cli_send_cpu=$(sender_cpu send-cli)
cli_layout="$(subflow_layout "$work/send-cli.err")"

# A window with folders of its own under $work/$1, its trace in $work/$1/trace.jsonl, the rest of
# the arguments its command line; sets gui_pid and trace.
start_window() {
  local who="$1"
  shift
  mkdir -p "$work/$who/config" "$work/$who/keys" "$work/$who/run" "$work/$who/out"
  chmod 700 "$work/$who/run"
  cat > "$work/$who/config/gui_settings.json" << JSON
{"show_start_page": false, "security_profile": "simple", "signal": "$hub", "out_dir": "$work/$who/out"${window_settings:-}}
JSON
  trace="$work/$who/trace.jsonl"
  local workers=()
  [ -z "${NILVO_BENCH_WINDOW_WORKERS:-}" ] || workers=(NILVO_WORKER_THREADS="$NILVO_BENCH_WINDOW_WORKERS")
  env "${workers[@]}" DISPLAY="$display" HOME="$work/$who" XDG_RUNTIME_DIR="$work/$who/run" NILVO_CONFIG_ROOT="$work/$who/config" \
    NILVO_KEYCHAIN_DIR="$work/$who/keys" NILVO_GUI_TRACE="$trace" LIBGL_ALWAYS_SOFTWARE=1 NILVO_STUN_URL=stun:127.0.0.1:9 \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$gui" "$@" > /dev/null 2> "$work/$who.err" &
  gui_pid=$!
  pids+=($gui_pid)
}
# The window's CPU share of one core over 10 s of idling, in percent.
idle_share() {
  local before
  before=$(cpu_of "$1")
  sleep 10
  printf '%.2f' "$(echo "scale=4; ($(cpu_of "$1") - $before) * 100 / 10" | bc)"
}

# 2. The window to the command line.
start_window gui "$file"
# The last fitted frame's rectangle of a traced item (kind, text), as "x y" of its centre.
centre_of() {
  python3 - "$trace" "$1" "$2" << 'PY'
import json, os, sys
found = None
lines = open(sys.argv[1]) if os.path.exists(sys.argv[1]) else []
for line in lines:
    f = json.loads(line)
    if f["window"] != [1280.0, 940.0]:
        continue
    for item in f["items"]:
        if item["kind"] == sys.argv[2] and item["text"] == sys.argv[3]:
            r = item["rect"]
            found = f"{int((r[0] + r[2]) / 2)} {int((r[1] + r[3]) / 2)}"
print(found or "")
PY
}
# The window of `$gui_pid` once it is drawn, into `window`.
find_window() {
  window=""
  for _ in $(seq 100); do
    window=$(DISPLAY="$display" xdotool search --name '^nilvo$' 2> /dev/null | while read -r w; do
      [ "$(DISPLAY="$display" xdotool getwindowpid "$w" 2> /dev/null)" = "$gui_pid" ] && echo "$w"; done | head -n1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
}
# Clicks Send and prints the code the window hosts ($1: its standard error's name, for a failure).
host_code() {
  local code=""
  for _ in $(seq 60); do
    at="$(centre_of button Send)"
    if [ -n "$at" ]; then
      # shellcheck disable=SC2086
      click_at $at
      sleep 2
      code="$(python3 -c 'import json,sys; f=[json.loads(l) for l in open(sys.argv[1])][-1]; print(f["code"] if any(i["kind"]=="status" and i["text"] in ("Connecting", "Hosting — share the code") for i in f["items"]) else "")' "$trace" || true)"
      [ -n "$code" ] && break
    fi
    sleep 0.5
  done
  [ -n "$code" ] || { echo "the window did not start hosting" >&2; tail -c 2000 "$work/$1.err" >&2; exit 1; }
  echo "$code"
}
find_window
code_gui="$(host_code gui)"; [ -n "$code_gui" ] || exit 1
idle_before=$(idle_share "$gui_pid")
warm_memory "$size_mib" "$work"
echo "nilvo_gui -> nilvo recv…" >&2
frames_before=$(wc -l < "$trace")
cpu_before=$(cpu_of "$gui_pid")
thread_cpu "$gui_pid" > "$work/threads-send-0"
read -r gui_secs gui_recv_cpu <<< "$(receive "$code_gui" out-gui)"
gui_send_cpu=$(printf '%.2f' "$(echo "$(cpu_of "$gui_pid") - $cpu_before" | bc)")
thread_cpu "$gui_pid" > "$work/threads-send-1"
send_frames="$(frame_stats "$frames_before")"
send_threads="$(thread_groups "$work/threads-send-0" "$work/threads-send-1")"
sends="${NILVO_BENCH_SENDS:-1}"
memory_lines=()
memory_of() {  # "RSS MB, anonymous MB, threads" of the window
  awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} /^Threads:/ {t = $2}
       END {printf "RSS %.1f MB, anonymous %.1f MB, %d threads\n", r / 1024, a / 1024, t}' "/proc/$gui_pid/status"
}
if [ "$sends" -gt 1 ]; then
  echo "nilvo_gui -> nilvo recv, $sends sends…" >&2
  # Each reading waits for the session's end and then for the heap's trim, which the window does
  # one second after a session ended (runtime::return_free_memory_later): a reading taken at one
  # second fell before or after it by chance, and moved by 10 MB from one send to the next.
  settle=2.5
  sleep "$settle"
  memory_lines+=("send 1: $(memory_of)")
  for i in $(seq 2 "$sends"); do
    read -r more_secs _ <<< "$(receive "$code_gui" out-gui)"
    sleep "$settle"
    memory_lines+=("send $i: $(memory_of) ($more_secs s)")
  done
fi
idle_after=$(idle_share "$gui_pid")
kill "$gui_pid" 2> /dev/null || true

# 3. The command line to the window.
code_in="BENCHGUIINABCDEFGHJKLMNPQRSTU"
send_in_background "$code_in" send-in
start_window gui-in "nilvo://receive/$code_in"
find_window
# The centre "x y" of the traced item (kind, text) in the trace's last line when that frame was
# fitted, else nothing; read by awk, so that a poll starts no python.
last_centre() {
  tail -n 1 "$trace" 2> /dev/null | awk -v item="{\"kind\":\"$1\",\"text\":\"$2\",\"rect\":[" '
    index($0, "\"window\":[1280.0,940.0]") && (i = index($0, item)) {
      rest = substr($0, i + length(item))
      split(substr(rest, 1, index(rest, "]") - 1), r, ",")
      printf "%d %d\n", (r[1] + r[3]) / 2, (r[2] + r[4]) / 2
    }'
}
# Clicks the traced item (kind, text) once it is drawn; false after 60 s. The trace's last line
# is looked at every 10 ms (what the script takes to see a button is not the window's), and the
# pointer moves without --sync: xdotool's --sync waits for a motion event, and a pointer already
# on the spot sends none (it waits 15 s then).
click() {
  local at
  for _ in $(seq 6000); do
    at="$(last_centre "$1" "$2")"
    if [ -n "$at" ]; then
      # shellcheck disable=SC2086
      click_at $at
      return 0
    fi
    sleep 0.01
  done
  return 1
}
sleep 1
warm_memory "$size_mib" "$work"
click button Receive || { echo "no Receive button" >&2; exit 1; }
echo "nilvo send -> nilvo_gui…" >&2
start=$(date +%s.%N)
frames_before=$(wc -l < "$trace")
cpu_before=$(cpu_of "$gui_pid")
thread_cpu "$gui_pid" > "$work/threads-recv-0"
got="$work/gui-in/out/$copy_name"
click button 'Download all' || { echo "no Download all button" >&2; exit 1; }
# The copy is moved into place once it is whole and checked: its full size is the end. The
# comparison comes after the clock stops, as for the command line's copy.
for _ in $(seq 12000); do
  copy_complete "$got" && break
  sleep 0.05
done
end=$(date +%s.%N)
in_recv_cpu=$(printf '%.2f' "$(echo "$(cpu_of "$gui_pid") - $cpu_before" | bc)")
thread_cpu "$gui_pid" > "$work/threads-recv-1"
recv_threads="$(thread_groups "$work/threads-recv-0" "$work/threads-recv-1")"
same_copy "$got" || { echo "the window's copy differs or is missing" >&2; tail -c 2000 "$work/gui-in.err" >&2; exit 1; }
drop_copy "$got"
in_secs=$(echo "$end - $start" | bc)
in_send_cpu=$(sender_cpu send-in)
in_layout="$(subflow_layout "$work/send-in.err")"
recv_frames="$(frame_stats "$frames_before")"
# The window's own times from its trace: from the frame that first listed the file to the one
# that first drew it being received (the script's click), and from then to the one that drew it
# saved.
in_steps="$(python3 - "$trace" << 'PY'
import json, sys
listed = asked = saved = None
for line in open(sys.argv[1]):
    f = json.loads(line)
    for row in f.get("receive_rows", []):
        if row["state"] == "listed" and not row["pending"] and listed is None:
            listed = f["t_ms"]
        if row["state"] == "downloading" and asked is None:
            asked = f["t_ms"]
        if row["state"] == "saved" and saved is None:
            saved = f["t_ms"]
if None in (listed, asked, saved):
    print("0 (the trace has no receive rows)")
else:
    print(f"{(asked - listed) / 1000:.3f} listed -> asked {(asked - listed) / 1000:.2f} s (the script's click), asked -> saved {(saved - asked) / 1000:.2f} s")
PY
)"
# The script's click (from the frame that listed the file to the one that drew it asked for) is
# the robot's reaction, which `nilvo recv` has none of: the window's time without it is the row
# to set beside the command line's.
in_click="${in_steps%% *}"
in_steps="${in_steps#* }"
in_net_secs=$(echo "$in_secs - $in_click" | bc)

kill "$gui_pid" 2> /dev/null || true

# 4. The window to several command lines at once (fan-out), when asked for.
fanout="${NILVO_BENCH_FANOUT:-0}"
if [ "$fanout" -gt 0 ]; then
  window_settings=', "allow_fanout": true'
  start_window gui-fan "$file"
  find_window
  code_fan="$(host_code gui-fan)"; [ -n "$code_fan" ] || exit 1
  sleep 1
  warm_memory "$((size_mib * fanout))" "$work"
  echo "nilvo_gui -> $fanout x nilvo recv (fan-out)…" >&2
  frames_before=$(wc -l < "$trace")
  cpu_before=$(cpu_of "$gui_pid")
  thread_cpu "$gui_pid" > "$work/threads-fan-0"
  start=$(date +%s.%N)
  fan_jobs=()
  for i in $(seq "$fanout"); do
    receive "$code_fan" "out-fan-$i" > "$work/fan-$i.res" &
    fan_jobs+=($!)
  done
  fan_failed=0
  for j in "${fan_jobs[@]}"; do wait "$j" || fan_failed=1; done
  end=$(date +%s.%N)
  [ "$fan_failed" = 0 ] || { echo "a fan-out receive failed" >&2; tail -c 2000 "$work/gui-fan.err" >&2; exit 1; }
  fan_secs=$(echo "$end - $start" | bc)
  fan_cpu=$(printf '%.2f' "$(echo "$(cpu_of "$gui_pid") - $cpu_before" | bc)")
  thread_cpu "$gui_pid" > "$work/threads-fan-1"
  fan_frames="$(frame_stats "$frames_before")"
  fan_threads="$(thread_groups "$work/threads-fan-0" "$work/threads-fan-1")"
  fan_each="$(for i in $(seq "$fanout"); do cut -d' ' -f1 "$work/fan-$i.res"; done | sort -n | tr '\n' ' ')"
  kill "$gui_pid" 2> /dev/null || true
fi

mbs() { echo "scale=1; $bytes / 1000000 / $1" | bc; }
share() { echo "scale=0; $1 * 100 / $2" | bc; }
row() {  # route, seconds, sender CPU, receiver CPU
  printf '%-26s %8.2f %8s %14s %14s\n' "$1" "$2" "$(mbs "$2")" "$3 s ($(share "$3" "$2")%)" "$4 s ($(share "$4" "$2")%)"
}
printf '%-26s %8s %8s %14s %14s\n' "route ($payload_label)" seconds MB/s "sender CPU" "receiver CPU"
row "nilvo send -> nilvo recv" "$cli_secs" "$cli_send_cpu" "$cli_recv_cpu"
row "nilvo_gui -> nilvo recv" "$gui_secs" "$gui_send_cpu" "$gui_recv_cpu"
row "nilvo send -> nilvo_gui" "$in_secs" "$in_send_cpu" "$in_recv_cpu"
row "  less the script's click" "$in_net_secs" "$in_send_cpu" "$in_recv_cpu"
if [ "$fanout" -gt 0 ]; then
  printf '%-26s %8.2f %8s %14s\n' "nilvo_gui -> ${fanout} x recv" "$fan_secs" \
    "$(echo "scale=1; $fanout * $bytes / 1000000 / $fan_secs" | bc)" "$fan_cpu s ($(share "$fan_cpu" "$fan_secs")%)"
  echo "  (fan-out: MB/s of all receivers together; each receiver's seconds: $fan_each)"
fi
echo "window frames during its send:    $send_frames"
echo "window frames during its receive: $recv_frames"
[ "$fanout" -gt 0 ] && echo "window frames during its fan-out: $fan_frames"
echo "window threads during its send:    $send_threads"
echo "window threads during its receive: $recv_threads"
[ "$fanout" -gt 0 ] && echo "window threads during its fan-out: $fan_threads"
echo "window's receive steps:           $in_steps"
echo "sender's subflows, nilvo send -> nilvo recv: $cli_layout"
echo "sender's subflows, nilvo send -> nilvo_gui:  $in_layout"
echo "window's runtime workers:         ${NILVO_BENCH_WINDOW_WORKERS:-${NILVO_WORKER_THREADS:-the default}}"
echo "window idle CPU (10 s): ${idle_before}% of a core before its send, ${idle_after}% after"
for line in "${memory_lines[@]}"; do echo "window memory after $line"; done
echo "(CPU shares are of one core over the route's wall time; \`nilvo send\` counts its whole run, the hashing"
echo " of the file included, the window only the transfer; the hub runs beside them.)"
