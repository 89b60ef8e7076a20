#!/usr/bin/env bash
# The desktop's cloud tab beside `nilvo cloud`, on one loopback hub: one file goes up with
# `nilvo cloud up` and comes back with `nilvo cloud down`, then the same bytes go up through
# nilvo_gui's cloud tab (a real window under Xvfb, signed in as the same account, the file
# dialog answered by a script, its buttons clicked at the rectangles of its frame trace) and
# come back through the row's Download. Prints seconds and MB/s side by side (the fastest of
# the rounds, every round on standard error), the window's share of the command line's rate,
# and the window's median and p99 frame time during its transfers.
#
#   bench/gui_cloud.sh [build dir, default build/release] [size in MiB, default 1024]
#
# Settings (environment): GUI_CLOUD_ROUNDS, rounds of the four transfers, default 4 (on a
# shared machine a one-second loopback download varies by a fifth from run to run). The window
# draws through Mesa's software renderer, whose threads (one per processor, LP_NUM_THREADS to
# change it) wake together for every frame: on four processors they take a download's share
# while the window shows its progress (a window with a GPU does not pay this).
#
# The hub is bench/cloud_transfer.sh's on loopback: `nilvod --embed-signal` requiring sign-in
# (the OpenID provider of tests/tools/oidc, a throw-away PostgreSQL cluster, bench/support/
# signin.sh), its objects in a folder of TMPDIR (default /dev/shm), its QUIC upload endpoint on 127.0.0.1. Both sides run on
# alice's profile (`nilvo login` once), each on its default lane. The command line's seconds
# are the wall time of the command (its start, token refresh and requests included); the
# window's run by its frames' own clock from the first frame after the click to the first frame
# showing its "Uploaded"/"Saved" notice (the conflict check before the transfer included).
# Every copy is compared byte for byte. Needs Xvfb, xdotool, python3, node, chromium and
# PostgreSQL's server binaries; everything goes at the end (NILVO_BENCH_KEEP keeps the folder).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
mib="${2:-1024}"
rounds="${GUI_CLOUD_ROUNDS:-4}"
work_label="gui-cloud"
# As bench/cloud_transfer.sh: the files, the objects and the copies in memory, so that one
# transfer's write-back to a shared disk does not slow the next one.
work_base="${TMPDIR:-/dev/shm}"
# shellcheck source=support/gui_window.sh
. "$root/bench/support/gui_window.sh"
# shellcheck source=support/signin.sh
. "$root/bench/support/signin.sh"
chmod 700 "$work"
trap 'bench_signin_stop; cleanup' EXIT

bench_signin_up
mkdir -p "$work/hub/cfg" "$work/hub/keys" "$work/alice/config" "$work/alice/keys" "$work/in" "$work/got"
env -u NILVO_WEBD_TOKEN HOME="$work/hub" NILVO_CONFIG_ROOT="$work/hub/cfg" NILVO_KEYCHAIN_DIR="$work/hub/keys" \
  NILVO_BROWSER_CMD=none "${hub_signin_env[@]}" NILVO_CLOUD_DIR="$work/objects" \
  NILVO_CLOUD_LIMITS='{"premium":[1099511627776,1099511627776,1099511627776]}' NILVO_CLOUD_QUIC_ADDR=127.0.0.1:0 \
  "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 --signal-addr 127.0.0.1:0 > "$work/hub.log" 2>&1 &
pids+=($!)
hub="$(bench_first_line "$work/hub.log" 'embedded signaling on ' | sed 's/.*embedded signaling on \(ws:[^ ]*\).*/\1/')"
bench_first_line "$work/hub.log" 'cloud QUIC upload ENABLED on ' > /dev/null
http="http://${hub#ws://}"
http="${http%/ws}"
alice=(NILVO_CONFIG_ROOT="$work/alice/config" NILVO_KEYCHAIN_DIR="$work/alice/keys" HOME="$work/alice"
  NILVO_TAG_URL="$http/tag")
bench_login alice "${alice[@]}"
for setting in security_profile=standard show_start_page=false tag_enabled=false; do
  env "${alice[@]}" "$nilvo" config set "${setting%%=*}" "${setting#*=}" > /dev/null
done

head -c $((mib * 1048576)) /dev/urandom > "$work/file.bin"
bytes=$(stat -c %s "$work/file.bin")
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }

# The window, on alice's profile; its downloads go to its home's Downloads folder, its file
# dialog answers with the path in $work/pick.
trace="$work/trace.jsonl"
printf '#!/bin/sh\ncat "%s"\n' "$work/pick" > "$work/picker.sh"
chmod 700 "$work/picker.sh"
mkdir -p "$work/gui-run"
chmod 700 "$work/gui-run"
env "${alice[@]}" DISPLAY="$display" XDG_RUNTIME_DIR="$work/gui-run" NILVO_GUI_TRACE="$trace" \
  NILVO_OIDC_ISSUER="$issuer" NILVO_CLOUD_URL="$http/storage" NILVO_PICKER_CMD="$work/picker.sh" \
  LIBGL_ALWAYS_SOFTWARE=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$gui" > /dev/null 2> "$work/gui.err" &
pids+=($!)

# What the window's trace shows: `find_item LIMIT MODE ARGS…` waits up to LIMIT seconds (0:
# looks once) for the newest frame to have it and prints it; nothing when it never did. MODE
# `item KIND TEXT` gives the item's centre as "x y", `prefix KIND TEXT` the same for a text that
# starts so, `text KIND TEXT` the whole text of such an item, `rowmenu LABEL` the centre of the
# "•••" button on the row of that label, and `seconds N KIND TEXT` the seconds by the frames'
# own clock from the first frame after line N (the first that can have taken in a click made
# after it) to the first later frame drawing the item. One process follows the trace as it
# grows (a process per look would take a processor's share from the window while it works).
find_item() {
  python3 - "$trace" "$@" << 'PY'
import json, os, sys, time
path, limit, mode, args = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4:]
def centre(r):
    return f"{int((r[0] + r[2]) / 2)} {int((r[1] + r[3]) / 2)}"
def look(frame):
    items = frame["items"]
    if mode == "item":
        return next((centre(i["rect"]) for i in items if i["kind"] == args[0] and i["text"] == args[1]), "")
    if mode == "prefix":
        return next((centre(i["rect"]) for i in items if i["kind"] == args[0] and i["text"].startswith(args[1])), "")
    if mode == "text":
        return next((i["text"] for i in items if i["kind"] == args[0] and i["text"].startswith(args[1])), "")
    if mode == "rowmenu":
        row = next((i for i in items if i["kind"] in ("label", "button") and i["text"] == args[0]), None)
        if not row:
            return ""
        y = (row["rect"][1] + row["rect"][3]) / 2
        return next((centre(i["rect"]) for i in items if i["kind"] == "button" and i["text"] == "\u2022\u2022\u2022"
                     and i["rect"][1] <= y <= i["rect"][3]), "")
    return ""
deadline, offset, line_no, first_t, found, newest = time.time() + limit, 0, 0, None, "", None
while not found:
    if os.path.exists(path):
        with open(path) as f:
            f.seek(offset)
            for line in f:
                if not line.endswith("\n"):
                    break
                offset += len(line.encode())
                line_no += 1
                frame = json.loads(line)
                if mode == "seconds":
                    if line_no <= int(args[0]):
                        continue
                    if first_t is None:
                        first_t = frame["t_ms"]
                    if any(i["kind"] == args[1] and i["text"].startswith(args[2]) for i in frame["items"]):
                        found = f"{(frame['t_ms'] - first_t) / 1000:.3f}"
                        break
                else:
                    newest = frame
        if newest is not None and mode != "seconds":
            found = look(newest)
    if found or time.time() >= deadline:
        break
    time.sleep(0.1)
print(found)
PY
}
# find_item that fails the run when the trace never shows the item.
wait_item() {
  local at
  at="$(find_item "$@")"
  [ -n "$at" ] || { echo "the window drew no $* in time" >&2; tail -c 2000 "$work/gui.err" >&2; return 1; }
  echo "$at"
}
# A click at X Y once the pointer has rested there for a frame (the window sees it hover first);
# the trace's length just before the click in `clicked_line`.
press() {
  DISPLAY="$display" xdotool mousemove --window "$window" "$1" "$2"
  sleep 0.3
  clicked_line=$(wc -l < "$trace")
  DISPLAY="$display" xdotool click 1
}
window=$(DISPLAY="$display" timeout 20 xdotool search --sync --name '^nilvo$' | head -n1)
[ -n "$window" ] || { echo "the window did not come up" >&2; tail -c 2000 "$work/gui.err" >&2; exit 1; }
# The cloud tab, once its status lines came; the tag claim that the signed-in profile's load
# asks for is answered "Later" on the way.
shown=""
for _ in $(seq 120); do
  [ -n "$(find_item 0 prefix label "Plan: ")" ] && { shown=1; break; }
  at="$(find_item 0 item button Later)"
  [ -n "$at" ] || at="$(find_item 0 item nav nCloud)"
  # shellcheck disable=SC2086
  [ -z "$at" ] || press $at
  sleep 0.5
done
[ -n "$shown" ] || { echo "the cloud tab showed no status" >&2; tail -c 2000 "$work/gui.err" >&2; exit 1; }
sleep 1

# One round: the command line's upload and download of cli-R.bin and the window's of gui-R.bin,
# the command line first in odd rounds, the window first in even ones (the command line's
# seconds by the wall clock, the window's by its frames' clock).
declare -A best  # row -> fastest seconds
timed_row() {  # row, seconds: printed, the fastest kept
  printf '%-30s %10.2f %10s   (round %s)\n' "$1" "$2" "$(mbs "$2")" "$r" >&2
  if [ -z "${best[$1]:-}" ] || [ "$(echo "$2 < ${best[$1]}" | bc)" = 1 ]; then best[$1]=$2; fi
}
mbs() { echo "scale=1; $bytes / 1000000 / $1" | bc; }
cli_round() {
  ln -f "$work/file.bin" "$work/in/cli-$r.bin"
  t0=$(now)
  env "${alice[@]}" "$nilvo" cloud --signal "$hub" up "$work/in/cli-$r.bin" > "$work/cli-up.out" 2>&1 ||
    { cat "$work/cli-up.out" >&2; echo "nilvo cloud up failed" >&2; exit 1; }
  timed_row "nilvo cloud up" "$(since "$t0")"
  t0=$(now)
  env "${alice[@]}" "$nilvo" cloud --signal "$hub" down "cli-$r.bin" --to "$work/got" > "$work/cli-down.out" 2>&1 ||
    { cat "$work/cli-down.out" >&2; echo "nilvo cloud down failed" >&2; exit 1; }
  timed_row "nilvo cloud down" "$(since "$t0")"
  cmp -s "$work/file.bin" "$work/got/cli-$r.bin" || { echo "the command line's copy differs" >&2; exit 1; }
  rm -f "$work/got/cli-$r.bin"
}
gui_round() {
  ln -f "$work/file.bin" "$work/in/gui-$r.bin"
  echo "$work/in/gui-$r.bin" > "$work/pick"
  at="$(wait_item 30 item button $'\u2b06 Upload file\u2026')"
  # shellcheck disable=SC2086
  press $at
  wait_item 3600 prefix label "Uploaded gui-$r.bin" > /dev/null
  timed_row "nilvo_gui upload" "$(wait_item 10 seconds "$clicked_line" label "Uploaded gui-$r.bin")"
  transport="$(find_item 0 text status "Transport: ")"
  row=$'\u25a1'" gui-$r.bin"
  # shellcheck disable=SC2046
  press $(wait_item 60 rowmenu "$row")
  at="$(wait_item 10 item menu $'\u2b07 Download')"
  # shellcheck disable=SC2086
  press $at
  wait_item 3600 prefix label "Saved gui-$r.bin" > /dev/null
  timed_row "nilvo_gui download" "$(wait_item 10 seconds "$clicked_line" label "Saved gui-$r.bin")"
  cmp -s "$work/file.bin" "$work/alice/Downloads/gui-$r.bin" || { echo "the window's copy differs" >&2; exit 1; }
  rm -f "$work/alice/Downloads/gui-$r.bin"
  env "${alice[@]}" "$nilvo" cloud --signal "$hub" down "gui-$r.bin" --to "$work/got" > "$work/check.out" 2>&1
  cmp -s "$work/file.bin" "$work/got/gui-$r.bin" ||
    { echo "the window's upload differs as nilvo cloud down reads it" >&2; exit 1; }
  rm -f "$work/got/gui-$r.bin"
}
frames_before=$(wc -l < "$trace")
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then cli_round; gui_round; else gui_round; cli_round; fi
  for f in "cli-$r.bin" "gui-$r.bin"; do
    env "${alice[@]}" "$nilvo" cloud --signal "$hub" rm "$f" > /dev/null 2>&1 || true
  done
done
window_frames="$(frame_stats "$frames_before")"

share() { echo "scale=0; $2 * 100 / $1" | bc; }  # the window's rate as a share of the command line's
printf '%-30s %10s %10s %8s\n' "route ($mib MiB, hub cloud)" seconds MB/s "of cli"
printf '%-30s %10.2f %10s\n' "nilvo cloud up" "${best[nilvo cloud up]}" "$(mbs "${best[nilvo cloud up]}")"
printf '%-30s %10.2f %10s %7s%%\n' "nilvo_gui upload" "${best[nilvo_gui upload]}" "$(mbs "${best[nilvo_gui upload]}")" \
  "$(share "${best[nilvo_gui upload]}" "${best[nilvo cloud up]}")"
printf '%-30s %10.2f %10s\n' "nilvo cloud down" "${best[nilvo cloud down]}" "$(mbs "${best[nilvo cloud down]}")"
printf '%-30s %10.2f %10s %7s%%\n' "nilvo_gui download" "${best[nilvo_gui download]}" \
  "$(mbs "${best[nilvo_gui download]}")" "$(share "${best[nilvo_gui download]}" "${best[nilvo cloud down]}")"
echo "window during its transfers: $window_frames"
echo "window's status line after its uploads: ${transport:-none}"
