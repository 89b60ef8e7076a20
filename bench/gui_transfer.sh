#!/usr/bin/env bash
# The desktop client's send beside the command line's, on one loopback hub: one file sent by
# `nilvo send` to `nilvo recv`, then the same file sent by nilvo_gui (a real window under Xvfb,
# its Send button clicked at the rectangle of its frame trace) to `nilvo recv`. Prints seconds
# and MB/s side by side, and the window's median and p99 frame time during its transfer from
# the trace.
#
#   bench/gui_transfer.sh [build dir, default build/release] [size in MiB, default 1024]
#
# Both sides run with the security level "simple" (no SAS question stops a transfer). Needs
# Xvfb, xdotool and python3. Everything runs on 127.0.0.1; the file and the copies are deleted at
# the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
size_mib="${2:-1024}"
nilvo="$build/cli/nilvo"
nilvod="$build/webd/nilvod"
gui="$build/gui/nilvo_gui"
for b in "$nilvo" "$nilvod" "$gui"; do
  [ -x "$b" ] || { echo "missing $b (ninja -C $build nilvo nilvod nilvo_gui)" >&2; exit 1; }
done
for tool in Xvfb xdotool python3; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d /tmp/nilvo-gui-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  [ -n "${NILVO_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

profile() {  # the environment of one program with folders of its own
  mkdir -p "$work/$1/config" "$work/$1/keys"
  echo "NILVO_CONFIG_ROOT=$work/$1/config NILVO_KEYCHAIN_DIR=$work/$1/keys HOME=$work/$1 NILVO_STUN_URL=stun:127.0.0.1:9"
}

# The X server and the hub.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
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

file="$work/payload.bin"
head -c "$((size_mib << 20))" /dev/urandom > "$file"
bytes=$(stat -c %s "$file")

# One `nilvo recv` into $2 for code $1; prints its wall seconds.
receive() {
  local start end
  start=$(date +%s.%N)
  env $(profile "cli-$2") "$nilvo" --json --yes recv --security-profile simple --out "$work/$2" --code "$1" \
    --signal "$hub" --wait 120 > "$work/$2.out" 2> "$work/$2.err"
  end=$(date +%s.%N)
  cmp -s "$file" "$work/$2/payload.bin" || { echo "$2: the copy differs" >&2; exit 1; }
  echo "$end - $start" | bc
}

# 1. The command line to the command line.
code_cli="BENCHCLIABCDEFGHJKLMNPQRSTUVW"
mkdir -p "$work/out-cli"
env $(profile cli-send) "$nilvo" --json --yes send "$file" --security-profile simple --code "$code_cli" \
  --signal "$hub" --wait 120 > /dev/null 2> "$work/cli-send.err" &
sender=$!
pids+=($sender)
echo "nilvo send -> nilvo recv…" >&2
cli_secs=$(receive "$code_cli" out-cli)
kill "$sender" 2> /dev/null || true

# 2. The window to the command line.
mkdir -p "$work/gui/config" "$work/gui/keys" "$work/gui/run" "$work/out-gui"
chmod 700 "$work/gui/run"
cat > "$work/gui/config/gui_settings.json" << JSON
{"show_start_page": false, "security_profile": "simple", "signal": "$hub", "out_dir": "$work/gui/out"}
JSON
trace="$work/gui/trace.jsonl"
DISPLAY="$display" HOME="$work/gui" XDG_RUNTIME_DIR="$work/gui/run" NILVO_CONFIG_ROOT="$work/gui/config" \
  NILVO_KEYCHAIN_DIR="$work/gui/keys" NILVO_GUI_TRACE="$trace" LIBGL_ALWAYS_SOFTWARE=1 \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$gui" "$file" > /dev/null 2> "$work/gui.err" &
pids+=($!)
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
window=$(DISPLAY="$display" timeout 20 xdotool search --sync --name '^nilvo$' | head -n1)
code_gui=""
for _ in $(seq 60); do
  at="$(centre_of button Send)"
  if [ -n "$at" ]; then
    DISPLAY="$display" xdotool mousemove --window "$window" --sync $at click 1
    sleep 2
    code_gui="$(python3 -c 'import json,sys; f=[json.loads(l) for l in open(sys.argv[1])][-1]; print(f["code"] if any(i["kind"]=="status" and i["text"] in ("Connecting", "Hosting — share the code") for i in f["items"]) else "")' "$trace" || true)"
    [ -n "$code_gui" ] && break
  fi
  sleep 0.5
done
[ -n "$code_gui" ] || { echo "the window did not start hosting" >&2; tail -c 2000 "$work/gui.err" >&2; exit 1; }
echo "nilvo_gui -> nilvo recv…" >&2
frames_before=$(wc -l < "$trace")
gui_secs=$(receive "$code_gui" out-gui)
frames_stats="$(tail -n +"$((frames_before + 1))" "$trace" | python3 -c '
import json, sys
ms = sorted(json.loads(l)["frame_ms"] for l in sys.stdin if l.strip())
if not ms:
    print("no frames")
else:
    p99 = ms[min(len(ms) - 1, int(round(0.99 * (len(ms) - 1))))]
    print(f"{len(ms)} frames, median {ms[len(ms) // 2]:.1f} ms, p99 {p99:.1f} ms")')"

mbs() { echo "scale=1; $bytes / 1000000 / $1" | bc; }
printf '%-28s %10s %10s\n' "route ($size_mib MiB, loopback hub)" seconds MB/s
printf '%-28s %10.2f %10s\n' "nilvo send -> nilvo recv" "$cli_secs" "$(mbs "$cli_secs")"
printf '%-28s %10.2f %10s\n' "nilvo_gui -> nilvo recv" "$gui_secs" "$(mbs "$gui_secs")"
echo "window during its send: $frames_stats"
