#!/usr/bin/env bash
# bench/gui_transfer.sh several times in a row, each round's output kept, then the medians over
# the rounds: each route's seconds and MB/s with the window's rates as a share of the command
# line's in the same round, the window's median and p99 frame times during its send and its
# receive, and its idle CPU share.
#
#   bench/gui_transfer_rounds.sh [rounds, default 3] [the arguments of bench/gui_transfer.sh]
#
# Round outputs go to $NILVO_BENCH_OUT (default a folder under /tmp, named at the end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-3}"
shift || true
out="${NILVO_BENCH_OUT:-$(mktemp -d /tmp/nilvo-gui-rounds.XXXXXX)}"
mkdir -p "$out"
for r in $(seq "$rounds"); do
  echo "round $r of $rounds (load $(cut -d' ' -f1-3 /proc/loadavg))…" >&2
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" > "$out/round-$r.txt"
  # A round that fails (a window that did not appear in time, a copy that differs) is told with
  # its error and left out of the medians; the other rounds still run.
  if ! "$root/bench/gui_transfer.sh" "$@" >> "$out/round-$r.txt" 2> "$out/round-$r.err"; then
    echo "round $r failed: $(tail -n 3 "$out/round-$r.err" | tr '\n' ' ')" | tee -a "$out/round-$r.txt" >&2
  fi
  cat "$out/round-$r.txt"
done
python3 - "$out" "$rounds" << 'PY'
import re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
routes = ["nilvo send -> nilvo recv", "nilvo_gui -> nilvo recv", "nilvo send -> nilvo_gui"]
secs = {r: [] for r in routes}
pairs = {r: [] for r in routes}  # (command line's seconds, this route's) of the rounds with both
frames = {"send": [], "receive": []}
idle = []
for n in range(1, rounds + 1):
    text = open(f"{out}/round-{n}.txt").read()
    found = {}
    for r in routes:
        m = re.search(re.escape(r) + r"\s+([0-9.]+)", text)
        if m:
            found[r] = float(m.group(1))
            secs[r].append(found[r])
    for r in routes[1:]:
        if routes[0] in found and r in found:
            pairs[r].append((found[routes[0]], found[r]))
    for kind in frames:
        m = re.search(rf"window frames during its {kind}:\s+\d+ frames, median ([0-9.]+) ms, p99 ([0-9.]+) ms", text)
        if m:
            frames[kind].append((float(m.group(1)), float(m.group(2))))
    m = re.search(r"window idle CPU \(10 s\): ([0-9.]+)% of a core before its send, ([0-9.]+)% after", text)
    if m:
        idle.append(max(float(m.group(1)), float(m.group(2))))
med = statistics.median
print(f"\nmedians over the rounds that ran ({len(secs[routes[0]])} of {rounds}; outputs in {out}):")
for r in routes:
    if not secs[r]:
        continue
    line = f"  {r:<26} {med(secs[r]):8.2f} s"
    if r != routes[0] and pairs[r]:
        ratios = [c / s for c, s in pairs[r]]
        line += f"   rate {100 * med(ratios):.0f}% of the command line's (rounds: {', '.join(f'{100 * x:.0f}' for x in ratios)})"
    print(line)
for kind, xs in frames.items():
    if xs:
        print(f"  window frames during its {kind}: median {med([a for a, _ in xs]):.1f} ms, p99 {med([b for _, b in xs]):.1f} ms"
              f" (rounds: {', '.join(f'{a:.1f}/{b:.1f}' for a, b in xs)})")
if idle:
    print(f"  window idle CPU, the larger of before and after: median {med(idle):.2f}% of a core"
          f" (rounds: {', '.join(f'{x:.2f}' for x in idle)})")
PY
