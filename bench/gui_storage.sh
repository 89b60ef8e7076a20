#!/usr/bin/env bash
# The desktop's storage page beside the command line, on one s3rver on loopback: one file goes
# up with `nilvo s3 up` and comes back with `nilvo s3 down`, then the same file goes up through
# nilvo_gui's storage page (a real window under Xvfb, the file dialog answered by a script, its
# buttons clicked at the rectangles of its frame trace) and comes back through its Download
# button. Prints seconds and MB/s side by side, and the window's median and p99 frame time
# during its transfers from the trace.
#
#   bench/gui_storage.sh [build dir, default build/release] [size in MiB, default 1024]
#
# Both sides use the integration "bench" with 8 parallel requests (the page's and the command
# line's default). Needs s3rver (scripts/install-deps.sh), Xvfb, xdotool and python3; the
# integration set-up is bench/s3_bench_setup.sh's. Everything runs on 127.0.0.1; the work folder
# with the file and its copies is removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
size_mib="${2:-1024}"
nilvo="$build/cli/nilvo"
gui="$build/gui/nilvo_gui"
par=8
[ -x "$gui" ] || { echo "missing $gui (ninja -C $build nilvo nilvo_gui)" >&2; exit 1; }
for tool in Xvfb xdotool; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
# shellcheck source=bench/s3_bench_setup.sh
source "$root/bench/s3_bench_setup.sh"
xvfb_pid=""
gui_pid=""
stop_all() {
  [ -n "$gui_pid" ] && kill "$gui_pid" 2> /dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
  cleanup
}
trap stop_all EXIT

file="$work/payload.bin"
head -c "$((size_mib << 20))" /dev/urandom > "$file"
bytes=$(stat -c %s "$file")

# 1. The command line: up into the folder cli/, then down again.
echo "nilvo s3 up / down…" >&2
cli_up=$(timed "$nilvo" s3 up --parallel "$par" bench "$file" cli)
cli_down=$(timed "$nilvo" s3 down bench cli/payload.bin "$work/cli-copy.bin")
cmp -s "$file" "$work/cli-copy.bin" || { echo "the command line's copy differs" >&2; exit 1; }
rm -f "$work/cli-copy.bin"

# 2. The window: the same integration (the configuration root of s3_bench_setup.sh).
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
mkdir -p "$work/gui-run" "$work/gui-down"
chmod 700 "$work/gui-run"
cat > "$NILVO_CONFIG_ROOT/gui_settings.json" << JSON
{"show_start_page": false, "security_profile": "standard", "s3_dest_dir": "$work/gui-down"}
JSON
printf '#!/bin/sh\necho "%s"\n' "$file" > "$work/picker.sh"
chmod 700 "$work/picker.sh"
trace="$work/trace.jsonl"
DISPLAY="$display" XDG_RUNTIME_DIR="$work/gui-run" NILVO_GUI_TRACE="$trace" NILVO_PICKER_CMD="$work/picker.sh" \
  LIBGL_ALWAYS_SOFTWARE=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$gui" > /dev/null 2> "$work/gui.err" &
gui_pid=$!

# Waits (up to $3 seconds) for a fitted frame holding the item (kind $1, text $2); prints the
# centre of its rectangle as "x y", or nothing.
wait_item() {
  python3 - "$trace" "$1" "$2" "${3:-60}" << 'PY'
import json, os, sys, time
path, kind, text, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
deadline, offset, found = time.time() + limit, 0, None
while time.time() < deadline and not found:
    if os.path.exists(path):
        with open(path) as f:
            f.seek(offset)
            for line in f:
                if not line.endswith("\n"):
                    break
                offset += len(line.encode())
                frame = json.loads(line)
                if frame["window"] != [1280.0, 940.0]:
                    continue
                for item in frame["items"]:
                    if item["kind"] == kind and item["text"] == text:
                        r = item["rect"]
                        found = f"{int((r[0] + r[2]) / 2)} {int((r[1] + r[3]) / 2)}"
    if not found:
        time.sleep(0.05)
print(found or "")
PY
}
window=$(DISPLAY="$display" timeout 20 xdotool search --sync --name '^nilvo$' | head -n1)
[ -n "$(wait_item nav Storages 30)" ] || { echo "the window did not come up" >&2; tail -c 2000 "$work/gui.err" >&2; tail -c 1500 "$trace" >&2; exit 1; }
DISPLAY="$display" xdotool key --window "$window" ctrl+4
click() {  # kind, text: waits for the item, then clicks it; the click's time in $clicked_at
  local at
  at="$(wait_item "$1" "$2" 60)"
  [ -n "$at" ] || { echo "no $1 \"$2\" in the window" >&2; tail -c 2000 "$work/gui.err" >&2; exit 1; }
  sleep 0.3
  at="$(wait_item "$1" "$2" 5)"
  # shellcheck disable=SC2086
  DISPLAY="$display" xdotool mousemove --window "$window" $at
  clicked_at=$(date +%s.%N)
  DISPLAY="$display" xdotool click 1
}
now() { date +%s.%N; }
click button Connect
wait_item button "⬆ Upload file…" 60 > /dev/null
frames_before=$(wc -l < "$trace")
echo "nilvo_gui upload…" >&2
click button "⬆ Upload file…"
t0=$clicked_at
[ -n "$(wait_item label "Uploaded payload.bin" 3600)" ] || { echo "the window's upload did not finish" >&2; exit 1; }
gui_up=$(echo "$(now) - $t0" | bc)
echo "nilvo_gui download…" >&2
click row-menu payload.bin
click button "⬇ Download"
t0=$clicked_at
[ -n "$(wait_item label "Saved payload.bin → $work/gui-down/payload.bin" 3600)" ] || { echo "the window's download did not finish" >&2; exit 1; }
gui_down=$(echo "$(now) - $t0" | bc)
cmp -s "$file" "$work/gui-down/payload.bin" || { echo "the window's copy differs" >&2; exit 1; }
"$nilvo" s3 down bench payload.bin "$work/cli-check.bin" >> "$work/log" 2>&1
cmp -s "$file" "$work/cli-check.bin" || { echo "the window's upload differs as nilvo s3 down reads it" >&2; exit 1; }
frames_stats="$(tail -n +"$((frames_before + 1))" "$trace" | python3 -c '
import json, sys
ms = sorted(json.loads(l)["frame_ms"] for l in sys.stdin if l.strip())
if not ms:
    print("no frames")
else:
    p99 = ms[min(len(ms) - 1, int(round(0.99 * (len(ms) - 1))))]
    print(f"{len(ms)} frames, median {ms[len(ms) // 2]:.1f} ms, p99 {p99:.1f} ms")')"

mbs() { echo "scale=1; $bytes / 1000000 / $1" | bc; }
printf '%-30s %10s %10s\n' "route ($size_mib MiB, s3rver)" seconds MB/s
printf '%-30s %10.2f %10s\n' "nilvo s3 up" "$cli_up" "$(mbs "$cli_up")"
printf '%-30s %10.2f %10s\n' "nilvo_gui upload" "$gui_up" "$(mbs "$gui_up")"
printf '%-30s %10.2f %10s\n' "nilvo s3 down" "$cli_down" "$(mbs "$cli_down")"
printf '%-30s %10.2f %10s\n' "nilvo_gui download" "$gui_down" "$(mbs "$gui_down")"
echo "window during its transfers: $frames_stats"
