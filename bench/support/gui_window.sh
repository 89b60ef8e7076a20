# Sourced by the bench scripts that drive nilvo_gui under Xvfb beside the command line: checks
# the programs and tools, makes the private folder with its clean-up, starts the X server, and
# gives the frame-time summary of the window's trace.
#
# The caller sets `build` and `work_label` (the folder's name part) first, and `work_base` (the
# folder's place, default /tmp) when it wants another; it gets `nilvo`,
# `nilvod`, `gui`, `work`, `pids` (killed at exit; `NILVO_BENCH_KEEP` keeps the folder) and
# `display`, `click_at X Y` (a click at a point of `$window`), `frame_stats LINE` for the frames
# of `$trace` after line LINE, `cpu_of PID`, `children_cpu PID`, `thread_cpu PID` and
# `thread_groups BEFORE AFTER` for the processor time of a process, of the children a shell waited
# for, and of a process's threads by name, and `warm_memory MIB DIR` before a measured run.

# The bench runs in a network namespace of its own (its loopback and one veth pair inside it):
# the window and the command line look for their peers on every interface, and would otherwise
# meet over the machine's own. Needs root; NILVO_BENCH_NETNS names the namespace once inside.
if [ -z "${NILVO_BENCH_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root (the bench makes a network namespace of its own)" >&2; exit 1; }
  # shellcheck source=netns_hub.sh
  . "$(dirname "${BASH_SOURCE[0]}")/netns_hub.sh"
  ns="nilvo-bench-$$"
  bench_netns_up 10.77.0
  bench_rc=0
  NILVO_BENCH_NETNS="$ns" inns bash "$0" "$@" || bench_rc=$?
  ip netns del "$ns"
  exit "$bench_rc"
fi

nilvo="$build/cli/nilvo"
nilvod="$build/webd/nilvod"
gui="$build/gui/nilvo_gui"
for b in "$nilvo" "$nilvod" "$gui"; do
  [ -x "$b" ] || { echo "missing $b (ninja -C $build nilvo nilvod nilvo_gui)" >&2; exit 1; }
done
for tool in Xvfb xdotool python3; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d "${work_base:-/tmp}/nilvo-$work_label.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  [ -n "${NILVO_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The X server; its display name in `display`.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"

# Moves the pointer to X Y of `$window` and clicks there. Without --sync: xdotool's --sync waits
# until the pointer has moved, and a move to where the pointer already is waits 15 s for nothing
# (the time then counted in the figure of whatever the click started). `--delay 0`: xdotool's
# click otherwise waits 100 ms more before it sends the click (half of the robot's reaction that
# the window's receive was timed with).
click_at() {
  DISPLAY="$display" xdotool mousemove --window "$window" "$1" "$2" click --delay 0 1
}

# Frame count, median and p99 of the trace's frames after line $1; then the frames shown (those
# that changed a pixel: the others are neither drawn nor swapped), shown per second, their
# median and p99 time and the median share of the window they drew again.
frame_stats() {
  tail -n +"$(($1 + 1))" "$trace" | python3 -c '
import json, sys
frames = [json.loads(l) for l in sys.stdin if l.strip()]
def pick(xs, q):
    return xs[min(len(xs) - 1, int(round(q * (len(xs) - 1))))]
ms = sorted(f["frame_ms"] for f in frames)
if not ms:
    print("no frames")
else:
    line = f"{len(ms)} frames, median {ms[len(ms) // 2]:.1f} ms, p99 {pick(ms, 0.99):.1f} ms"
    shown = [f for f in frames if f.get("shown", True)]
    span = (frames[-1]["t_ms"] - frames[0]["t_ms"]) / 1000 if len(frames) > 1 else 0
    if shown:
        sm = sorted(f["frame_ms"] for f in shown)
        share = sorted(f.get("drawn_px", 0) / (f["window"][0] * f["window"][1]) for f in shown)
        rate = f"{len(shown) / span:.1f}/s" if span > 0 else "-"
        line += (f"; {len(shown)} shown ({rate}), median {sm[len(sm) // 2]:.1f} ms, p99 {pick(sm, 0.99):.1f} ms,"
                 f" {100 * share[len(share) // 2]:.0f}% of the window drawn (median)")
    print(line)'
}

ticks=$(getconf CLK_TCK)
# User + system CPU seconds of a running process so far (fields 14 and 15 of /proc/<pid>/stat,
# counted after the command name's closing parenthesis).
# Writes and deletes a scratch file of MIB MiB in DIR, right before a measured run, so that the
# run's files and buffers take memory that was just given back. On a virtual machine whose memory
# is backed on first use, memory never used before costs several times more kernel time to take
# than memory just freed (`dd` of 1 GiB here: 0.25 s into freed memory, 3.7 s into new), and the
# run that came right after another's files were deleted or another program ended took the cheap
# memory: a route's receiver ~3.5 s more kernel time per GiB than the route before it, a hardware
# test's disk and cipher figures up to a third below the other side's. It evens the runs out but
# does not make them steady (the machine gives freed memory back to its host now and then), so
# compare the medians of several rounds.
warm_memory() {
  dd if=/dev/zero of="$2/warm-scratch" bs=1M count="$1" status=none
  rm -f "$2/warm-scratch"
}

cpu_of() { awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / t }' "/proc/$1/stat"; }
# The same of the children the shell $1 has waited for (fields 16 and 17).
children_cpu() { awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($14 + $15) / t }' "/proc/$1/stat"; }

# CPU seconds of each thread of process $1 so far, as "thread-id<TAB>name<TAB>seconds" lines
# (digits of a name dropped, so the renderer's threads are one group).
thread_cpu() {
  for t in /proc/"$1"/task/*; do
    [ -r "$t/stat" ] || continue
    awk -v t="$ticks" -v id="${t##*/}" -v name="$(tr -d '0-9' < "$t/comm" 2> /dev/null)" \
      '{ sub(/^.*\) /, ""); printf "%s\t%s\t%.2f\n", id, name, ($12 + $13) / t }' "$t/stat" 2> /dev/null || true
  done
}
# A process's threads between two thread_cpu listings ($1 before, $2 after): per name, how many
# threads there were at the end and the CPU seconds they used in between, busiest first; for a
# group of several threads, in brackets the seconds of its busiest three, so that one thread
# carrying a whole group's work (the QUIC I/O thread of the only connection that moves data)
# shows beside several sharing it.
thread_groups() {
  python3 - "$1" "$2" << 'PY'
import collections, sys
def read(p):
    rows = {}
    for line in open(p):
        tid, name, secs = line.rstrip("\n").split("\t")
        rows[tid] = (name, float(secs))
    return rows
before, after = read(sys.argv[1]), read(sys.argv[2])
groups = collections.defaultdict(list)
for tid, (name, secs) in after.items():
    groups[name].append(max(secs - before.get(tid, (name, 0.0))[1], 0.0))
out = []
for name, used in sorted(groups.items(), key=lambda kv: -sum(kv[1])):
    text = f"{name or '?'} x{len(used)} {sum(used):.2f} s"
    if len(used) > 1:
        text += " (" + ", ".join(f"{u:.2f}" for u in sorted(used, reverse=True)[:3]) + ")"
    out.append(text)
print(", ".join(out))
PY
}
