#!/usr/bin/env bash
# `nilvo send` / `nilvo recv` of whole folders of many files, inside one network namespace of its
# own (two veth ends in it, so every packet stays on this machine's loopback path), beside
# `tar | socat` of the same folder into the same destination in the same run. Prints, for every
# folder, destination and route, the files per second and the seconds of the transfer itself
# (the receiver's "connected" event to its "done" event), the wall time with set-up and the CPU
# seconds of both processes.
#
#   bench/folder_bench.sh [build dir, default build/release]
#
# Folders: "2000x16KiB" (2,000 files of 16 KiB in 40 subfolders), "4000x1KiB" (4,000 files of
# 1 KiB in 100 subfolders: the per-file cost as the count grows), "200x1MiB" (200 files of 1 MiB
# in 10 subfolders) and "1x1GiB" (one file of 1 GiB: the CPU per byte of each route is printed
# beside the others'), random bytes. Destinations: "tmpfs" (a fresh folder below
# FOLDER_BENCH_TMPFS, default /dev/shm) and "disk" (below FOLDER_BENCH_DISK, default /var/tmp):
# tmpfs measures the software, disk adds the destination's syncs. Routes: "QUIC direct",
# "HTTPS direct" and "default (auto)"; the baseline "tar | socat" always runs. Below each
# transfer's line: when its first file was in place, counted from the sender's start (the time
# to first byte), beside the receiver's "connected" and "done". The peer tool magic-wormhole
# (`wormhole send` / `wormhole receive`, with its own mailbox server and transit relay on the
# hub's address in the same namespace) copies the folders of many files in the same rounds as
# "magic-wormhole", and under the load as "magic-wormhole [load]": the targets give nilvo's pace
# against it.
#
# Benchmarks on a shared machine are disturbed by whatever else runs: every case is measured
# FOLDER_BENCH_RUNS times (default 3), the rounds interleaved (each round runs the baseline and
# every route once for every folder and destination), and the closing table gives the median
# with the lowest and highest figure of the rounds beside it.
#
# Settings (environment):
#   FOLDER_BENCH_RUNS    rounds, default 3
#   FOLDER_BENCH_ROUTES  extended regular expression picking routes by name (the baseline always runs)
#   FOLDER_BENCH_SETS    extended regular expression picking folders by name
#   FOLDER_BENCH_DESTS   extended regular expression picking destinations ("tmpfs", "disk")
#   FOLDER_BENCH_LOGS    folder that keeps each transfer's standard error and JSON events
#   FOLDER_BENCH_COMPARE build dir of another tree (its cli/nilvo): every route runs with it too,
#                        in the same rounds, as "<route> [compare]", e.g. the tree before a change
#                        (it runs after the tree's own in odd rounds, before it in even ones)
#   FOLDER_BENCH_COUNTS  when set, preloads libnilvo_call_counts.so (ninja -C <build> nilvo_call_counts)
#                        into both nilvo processes and prints, per file and per side, heap
#                        allocations, exceptions thrown and context switches (voluntary: a thread
#                        that blocked for a wake-up); "stacks" also records the most frequent
#                        stacks of the throws and of every 16th allocation (FOLDER_BENCH_LOGS
#                        keeps them; bench/support/count_stacks.sh names their frames);
#                        FOLDER_BENCH_STACKS_SHOWN sets how many allocation stacks are kept (40)
#   FOLDER_BENCH_PEER    extended regular expression picking the folders magic-wormhole copies too,
#                        default "^(2000x16KiB|4000x1KiB|200x1MiB)$" (it zips a folder before it
#                        sends it: the large file would take minutes); "none" leaves it out
#   FOLDER_BENCH_LOAD    when set, every transfer also runs under a standard processor load, as
#                        "<route> [load]" beside its quiet run in the same round: as many busy
#                        loops as processors (nice 0, each ended after the transfer and bounded by
#                        FOLDER_BENCH_LOAD_SECS, default 300); it preloads the counter as
#                        FOLDER_BENCH_COUNTS does and prints, per file and side, the hand-offs
#                        between threads (voluntary switches), the times a thread was given a
#                        processor (its wake-ups and returns after preemption) and the time its
#                        threads spent runnable but not running (schedstat); the targets compare
#                        the loaded wall time with the quiet one
#   FOLDER_BENCH_SYSCALLS when set, the receiver of every transfer onto the disk destination runs
#                        under `strace -f -c` (every thread), and below its line the system calls
#                        it made per file are printed, the most frequent first, with the failed
#                        ones and the seconds spent in each (strace slows the receiver: its line's
#                        times are not the quiet figures); "all" traces the tmpfs transfers too
#   NILVO_BENCH_PERF     folder for `perf record -g` profiles of both nilvo processes of every
#                        transfer (<n>-send.data, <n>-recv.data); NILVO_BENCH_PERF_ARGS replaces
#                        "record -g -q"
#
# Needs root (ip netns). nilvod hosts the hub and coturn serves STUN and TURN inside the
# namespace; nothing leaves it. The folders and every copy are deleted at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# The standard processor load (bench/support/cpu_load.sh).
# shellcheck source=support/cpu_load.sh
. "$root/bench/support/cpu_load.sh"
build="${1:-$root/build/release}"
runs="${FOLDER_BENCH_RUNS:-3}"
tools=(socat turnserver ip tar bc python3)
peer_sets="${FOLDER_BENCH_PEER:-^(2000x16KiB|4000x1KiB|200x1MiB)$}"
[ "$peer_sets" = none ] || tools+=(wormhole twist3)
[ -z "${FOLDER_BENCH_SYSCALLS:-}" ] || tools+=(strace)
# shellcheck source=support/netns_hub.sh
. "$root/bench/support/netns_hub.sh"
# shellcheck source=support/stamp.sh
. "$root/bench/support/stamp.sh"
bench_preflight "$build" "${tools[@]}"

ns="nilvo-fbench-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-fbench.XXXXXX")"
chmod 700 "$work"
declare -A dest_of
dest_of[tmpfs]="$(mktemp -d "${FOLDER_BENCH_TMPFS:-/dev/shm}/nilvo-fbench-dst.XXXXXX")"
dest_of[disk]="$(mktemp -d "${FOLDER_BENCH_DISK:-/var/tmp}/nilvo-fbench-dst.XXXXXX")"
chmod 700 "${dest_of[tmpfs]}" "${dest_of[disk]}"
pids=()
cleanup() { load_down; bench_netns_cleanup "${dest_of[tmpfs]}" "${dest_of[disk]}"; }
trap cleanup EXIT
bench_netns_up 10.78.0
bench_coturn_up
bench_hub_up "$nilvod"
# magic-wormhole's own servers on the hub's address: the mailbox (its rendezvous) and the
# transit relay (the peers still connect directly when they can).
if [ "$peer_sets" != none ]; then
  inns twist3 wormhole-mailbox --port "tcp:4000:interface=$hub_ip" --channel-db="$work/mailbox.sqlite" >"$work/mailbox.log" 2>&1 &
  pids+=($!)
  inns twist3 transitrelay --port "tcp:4001:interface=$hub_ip" >"$work/transit.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    inns bash -c "exec 3<>/dev/tcp/$hub_ip/4000 && exec 4<>/dev/tcp/$hub_ip/4001" 2>/dev/null && break
    sleep 0.1
  done
fi

# The folders: name, file count, file size in KiB, subfolders.
sets=("2000x16KiB 2000 16 40" "4000x1KiB 4000 1 100" "200x1MiB 200 1024 10" "1x1GiB 1 1048576 1")
want() { [ -z "$2" ] || [[ "$1" =~ $2 ]]; }
make_folder() {
  local name="$1" count="$2" kib="$3" dirs="$4" i
  local top="$work/src/$name"
  mkdir -p "$top"
  for ((i = 0; i < dirs; i++)); do mkdir -p "$top/d$(printf %02d "$i")"; done
  # One stream of random bytes cut into the files (one `head` per file would cost more than
  # the files themselves).
  head -c $((count * kib * 1024)) /dev/urandom >"$work/blob"
  split -a 5 -d -b $((kib * 1024)) "$work/blob" "$work/piece."
  i=0
  for p in "$work"/piece.*; do
    mv "$p" "$top/d$(printf %02d $((i % dirs)))/f$(printf %05d "$i").bin"
    i=$((i + 1))
  done
  rm -f "$work/blob"
  find "$top" -type f -exec cat {} + >/dev/null  # into the page cache
}
# The content of a tree as one line: every file's relative path, size and checksum, sorted.
tree_sum() { (cd "$1" && find . -type f -printf '%P %s\n' | sort | md5sum | cut -d' ' -f1; \
  find . -type f -print0 | sort -z | xargs -0 cat | md5sum | cut -d' ' -f1) | tr '\n' ' '; }

echo "== folders (random bytes, in the page cache)"
declare -A files_of bytes_of sum_of
for s in "${sets[@]}"; do
  read -r name count kib dirs <<<"$s"
  want "$name" "${FOLDER_BENCH_SETS:-}" || continue
  make_folder "$name" "$count" "$kib" "$dirs"
  files_of[$name]=$count
  bytes_of[$name]=$((count * kib * 1024))
  sum_of[$name]="$(tree_sum "$work/src/$name")"
  echo "   $name: $count files of $kib KiB in $dirs subfolders"
done
for d in tmpfs disk; do
  want "$d" "${FOLDER_BENCH_DESTS:-}" && echo "   destination $d: ${dest_of[$d]} ($(stat -f -c %T "${dest_of[$d]}"))"
done
echo "   hub $hub; $runs rounds"

now() { date +%s.%N; }
cpu_of() { awk '{ print $2 + $3 }' "$1"; }  # "real user sys" as written by TIMEFORMAT below
TIMEFORMAT='%R %U %S'

results="$work/results.txt"  # set, dest, case, seconds, wall, cpu per line, tab-separated
: >"$results"
row() {  # set dest case seconds wall cpu_send cpu_recv
  local files=${files_of[$1]}
  awk -v s="$1" -v d="$2" -v c="$3" -v t="$4" -v w="$5" -v a="$6" -v b="$7" -v f="$files" 'BEGIN {
    printf "   %-11s %-6s %-26s %7.2f s %8.0f files/s   (wall %6.2f s)  cpu %6.2f s + %6.2f s\n",
      s, d, c, t, f / t, w, a, b }'
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$(echo "$6 + $7" | bc)" >>"$results"
}
check_copy() {  # set, received top folder: empty when it matches
  local got
  got="$(tree_sum "$2" 2>/dev/null || true)"
  [ "$got" = "${sum_of[$1]}" ] || echo "copy differs"
}

# Baseline: tar of the folder through one TCP connection into tar in the destination.
baseline() {
  local set="$1" dest="$2" out="$3"
  local port=$((7100 + RANDOM % 800)) start
  start=$(now)
  ( { time inns socat -u -b 1048576 TCP-LISTEN:$port,bind=10.78.0.2,reuseaddr STDOUT | tar -x -C "$out"; } \
      2>"$work/tar-r.time" ) &
  local rpid=$!
  ( { time tar -C "$work/src" -cf - "$set" | inns socat -u -b 1048576 STDIN \
      TCP:10.78.0.2:$port,retry=200,interval=0.02; } 2>"$work/tar-s.time" ) &
  local spid=$!
  wait "$spid" || true
  wait "$rpid" || true
  baseline_row "$set" "$dest" "$out" "tar | socat" "$start" "$work/tar-s.time" "$work/tar-r.time"
}

# baseline_row SET DEST OUT NAME START SEND-TIMES RECV-TIMES: a baseline's line, its wall time
# counted from START to now, once its copy is checked.
baseline_row() {
  local wall
  wall="$(echo "$(now) - $5" | bc)"
  if [ -n "$(check_copy "$1" "$3/$1")" ]; then
    printf "   %-11s %-6s %-26s FAILED (copy differs)\n" "$1" "$2" "$4"
    return
  fi
  row "$1" "$2" "$4" "$wall" "$wall" "$( [ -z "$6" ] && echo 0 || cpu_of "$6")" "$(cpu_of "$7")"
}

# The peer tool: `wormhole send` of the folder, `wormhole receive` into the destination, through
# its mailbox and transit relay in the namespace; the wall time from the sender's start to both
# exits, the CPU of both.
peer_n=0
peer_copy() {
  local set="$1" dest="$2" out="$3" name="$4" start
  peer_n=$((peer_n + 1))
  local code="$((100 + peer_n))-nilvo-bench" wh=(wormhole --relay-url "ws://$hub_ip:4000/v1" --transit-helper "tcp:$hub_ip:4001")
  start=$(now)
  ( { time inns "${wh[@]}" send --hide-progress --code "$code" "$work/src/$set" >"$work/wh-s.log" 2>&1; } \
      2>"$work/wh-s.time" ) &
  local spid=$!
  { time inns timeout 600 "${wh[@]}" receive --hide-progress --accept-file -o "$out/$set" "$code" >"$work/wh-r.log" 2>&1; } \
    2>"$work/wh-r.time" || true
  wait "$spid" || true
  baseline_row "$set" "$dest" "$out" "$name" "$start" "$work/wh-s.time" "$work/wh-r.time"
}
# peer_case SET DEST OUT: the peer tool's copy, and under the load when asked.
peer_case() {
  want "$1" "$peer_sets" && [ "$peer_sets" != none ] || return 0
  fresh_out "$1" "$2" "$3"
  peer_copy "$1" "$2" "$3" "magic-wormhole"
  [ -n "${FOLDER_BENCH_LOAD:-}" ] || return 0
  fresh_out "$1" "$2" "$3"
  load_up "${FOLDER_BENCH_LOAD_SECS:-300}"
  peer_copy "$1" "$2" "$3" "magic-wormhole [load]"
  load_down
}

# The floor of a receiver that forces every file to the disk, as the receiver does: one process
# copies the folder file by file (open, write, fdatasync, close, rename into place), no network.
# Run for the disk destination beside the baseline, it tells what the disk itself costs now.
synced_copy() {
  local set="$1" dest="$2" out="$3" start
  start=$(now)
  { time python3 - "$work/src/$set" "$out/$set" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
for root, dirs, files in os.walk(src):
    dirs.sort()
    rel = os.path.relpath(root, src)
    there = os.path.normpath(os.path.join(dst, rel))
    os.makedirs(there, exist_ok=True)
    for name in sorted(files):
        with open(os.path.join(root, name), "rb") as f:
            data = f.read()
        final = os.path.join(there, name)
        fd = os.open(final + ".part", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fdatasync(fd)
        os.close(fd)
        os.rename(final + ".part", final)
PY
  } 2>"$work/synced.time"
  baseline_row "$set" "$dest" "$out" "synced copy" "$start" "" "$work/synced.time"
}

counts_lib="$build/bench/libnilvo_call_counts.so"
[ -z "${FOLDER_BENCH_LOAD:-}" ] || FOLDER_BENCH_COUNTS="${FOLDER_BENCH_COUNTS:-1}"
if [ -n "${FOLDER_BENCH_COUNTS:-}" ] && [ ! -f "$counts_lib" ]; then
  echo "missing $counts_lib (ninja -C $build nilvo_call_counts)" >&2; exit 1
fi
# counts_env FILE: the environment that preloads the counter into a process, writing to FILE.
counts_env() {
  [ -n "${FOLDER_BENCH_COUNTS:-}" ] || return 0
  echo "LD_PRELOAD=$counts_lib NILVO_COUNTS_OUT=$1"
  [ "$FOLDER_BENCH_COUNTS" != stacks ] ||
    echo "NILVO_COUNTS_THROW_STACKS=12 NILVO_COUNTS_ALLOC_STACKS=16 NILVO_COUNTS_ALLOC_SHOWN=${FOLDER_BENCH_STACKS_SHOWN:-40}"
}
# counts_row SIDE FILES COUNTS-FILE: one line of per-file figures from the counter's line.
counts_row() {
  [ -s "$3" ] || return 0
  head -n1 "$3" | awk -v side="$1" -v f="$2" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "     %-4s per file: %8.1f allocs %9.0f bytes %6.2f throws %7.2f vcsw %6.2f ivcsw %7.2f runs %8.1f us waiting  (cpu %.2f s user + %.2f s sys)\n",
      side, v["allocs"] / f, v["alloc_bytes"] / f, v["throws"] / f, v["vcsw"] / f, v["ivcsw"] / f, v["runs"] / f,
      v["wait_s"] * 1e6 / f, v["user_s"], v["sys_s"] }'
}

# syscalls_row FILES STRACE-SUMMARY: the receiver's system calls per file (strace -c, every
# thread), the most frequent first, on two lines: the calls, then the failed ones.
syscalls_row() {
  [ -s "$2" ] || return 0
  [ -z "${FOLDER_BENCH_LOGS:-}" ] || cp "$2" "$FOLDER_BENCH_LOGS/$n-recv.syscalls"
  awk -v f="$1" '
    $1 ~ /^[0-9]+$/ && NF >= 3 && $NF != "total" {
      name = $NF; calls[name] = $1; if (NF >= 4) errs[name] = $2; secs[name] = $(NF - 1); order[++k] = name
      total += $1; if (NF >= 4) terr += $2
    }
    END {
      if (!k) exit
      line = sprintf("     recv syscalls per file: %.1f in all", total / f)
      for (i = 1; i <= k && i <= 14; i++) line = line sprintf(", %s %.2f", order[i], calls[order[i]] / f)
      print line
      line = sprintf("     recv failed per file: %.2f in all", terr / f)
      for (i = 1; i <= k; i++) if (errs[order[i]] > 0) line = line sprintf(", %s %.2f", order[i], errs[order[i]] / f)
      print line
      line = "     recv seconds in calls:"
      for (i = 1; i <= k && i <= 8; i++) line = line sprintf(" %s %.3f", order[i], secs[order[i]])
      print line
    }' "$2"
}

# first_file_row START CONNECTED DONE FOLDER: when the first file of the copy was in place (its
# change time: the receiver's rename), against the sender's start and the receiver's events.
first_file_row() {
  local first
  first="$(find "$4" -type f -printf '%C@\n' | awk 'NR == 1 || $1 < m { m = $1 } END { if (NR) printf "%.6f\n", m }')"
  [ -n "$first" ] || return 0
  awk -v s="$1" -v c="$2" -v d="$3" -v f="$first" 'BEGIN {
    printf "     first file in place %.3f s after the start (connected at %.3f s, done at %.3f s)\n", f - s, c - s, d - s }'
}

# phases_row START N CONNECTED DONE: where the wall time went, from the sender's start: the walk
# and hashing (to the sender's "connecting…"), pairing (to the receiver's "connected"), the
# transfer (to its "done") and the ends (to the later of both programs' exits).
phases_row() {
  local hashed sexit rexit
  hashed=$(grep -m1 'connecting' "$work/s$2.err" | cut -d' ' -f1 || true)
  sexit=$(cat "$work/s$2.exit" 2>/dev/null || true)
  rexit=$(cat "$work/r$2.exit" 2>/dev/null || true)
  [ -n "$hashed" ] && [ -n "$sexit" ] && [ -n "$rexit" ] || return 0
  awk -v s="$1" -v h="$hashed" -v c="$3" -v d="$4" -v a="$sexit" -v b="$rexit" 'BEGIN {
    e = (a > b) ? a : b
    printf "     phases: walk and hashing %.3f s, pairing %.3f s, transfer %.3f s, ends %.3f s (sender exit %.3f s, receiver exit %.3f s)\n",
      h - s, c - h, d - c, e - d, a - s, b - s }'
}

# fresh_out SET DEST OUT: an empty OUT for the next copy. On the disk, a copy of a folder of
# many files is moved aside (into the destination's "aside" folder, deleted at the end) instead
# of being deleted: a file system without a journal (ext4 in that mode) does not hand out again
# an inode freed in the last minutes, and scans past every one of them for each file it
# creates, so thousands of files deleted just before would slow the next copy (its syncs, not
# the baseline's unsynced writes) by how recently and how much the rounds before deleted. (The
# same holds for what was deleted in the minute or so before the bench started.) And before
# each copy to the disk everything still unwritten on it is written out: the copies that do not
# sync (tar | socat, magic-wormhole) leave tens of megabytes that the kernel would otherwise
# write back in the middle of whichever copy comes next.
aside_n=0
fresh_out() {
  local set="$1" dest="$2" out="$3"
  if [ "$dest" = disk ] && [ -e "$out" ] && [ "${files_of[$set]}" -ge 100 ]; then
    aside_n=$((aside_n + 1))
    mkdir -p "${dest_of[disk]}/aside"
    mv "$out" "${dest_of[disk]}/aside/$aside_n"
  fi
  rm -rf "$out"; mkdir -p "$out"
  [ "$dest" != disk ] || sync -f "$out"
}

# run_case NILVO SET DEST OUT NAME OPTIONS...: the transfer, and under the load when asked.
run_case() {
  local bin="$1" set="$2" dest="$3" out="$4" name="$5"; shift 5
  fresh_out "$set" "$dest" "$out"
  transfer "$bin" "$set" "$dest" "$out" "$name" "$@"
  [ -n "${FOLDER_BENCH_LOAD:-}" ] || return 0
  fresh_out "$set" "$dest" "$out"
  load_up "${FOLDER_BENCH_LOAD_SECS:-300}"
  transfer "$bin" "$set" "$dest" "$out" "$name [load]" "$@"
  load_down
}

n=0
transfer() {  # nilvo set dest out route-name options...
  local bin="$1" set="$2" dest="$3" out="$4" name="$5"; shift 5
  n=$((n + 1))
  local code="BENCHFOLDER$$X${n}QZWKPLMRTVH"
  local common=(--json --code "$code" --signal "$hub" --wait 60 "$@")
  local rwrap=() swrap=() rs=0 ss=0 start end
  if [ -n "${NILVO_BENCH_PERF:-}" ]; then
    mkdir -p "$NILVO_BENCH_PERF"
    local perf_args
    read -r -a perf_args <<<"${NILVO_BENCH_PERF_ARGS:-record -g -q}"
    rwrap=(perf "${perf_args[@]}" -o "$NILVO_BENCH_PERF/$n-recv.data" --)
    swrap=(perf "${perf_args[@]}" -o "$NILVO_BENCH_PERF/$n-send.data" --)
  fi
  if [ -n "${FOLDER_BENCH_SYSCALLS:-}" ] && { [ "$dest" = disk ] || [ "$FOLDER_BENCH_SYSCALLS" = all ]; }; then
    rwrap=(strace -f -c -U calls,errors,total-time,name -S calls -o "$work/r$n.syscalls" "${rwrap[@]}")
  fi
  start=$(now)
  rm -f "$work/r$n.counts" "$work/s$n.counts" "$work/r$n.syscalls"
  # shellcheck disable=SC2046  # the settings are words
  ( { time inns env $(profile "r$n") $(counts_env "$work/r$n.counts") timeout 600 "${rwrap[@]}" "$bin" --yes recv --out "$out" \
      "${common[@]}" 2>"$work/r$n.err" | stamp >"$work/r$n.out"; } 2>"$work/r$n.time"; now >"$work/r$n.exit" ) &
  local rpid=$!
  # shellcheck disable=SC2046
  ( { time inns env $(profile "s$n") $(counts_env "$work/s$n.counts") timeout 600 "${swrap[@]}" "$bin" --yes send "$work/src/$set" \
      "${common[@]}" 2> >(stamp >"$work/s$n.err") | stamp >"$work/s$n.out"; } 2>"$work/s$n.time"; now >"$work/s$n.exit" ) &
  local spid=$!
  wait "$spid" || ss=$?
  wait "$rpid" || rs=$?
  end=$(now)
  if [ -n "${FOLDER_BENCH_LOGS:-}" ]; then
    mkdir -p "$FOLDER_BENCH_LOGS"
    cp "$work/s$n.err" "$FOLDER_BENCH_LOGS/$n-send.err"
    cp "$work/r$n.err" "$FOLDER_BENCH_LOGS/$n-recv.err"
    cp "$work/r$n.out" "$FOLDER_BENCH_LOGS/$n-recv.json"
    for side in s r; do [ ! -f "$work/$side$n.counts" ] || cp "$work/$side$n.counts" "$FOLDER_BENCH_LOGS/$n-$side.counts"; done
  fi
  if [ "$rs" != 0 ] || [ "$ss" != 0 ] || ! grep -q '"event":"done"' "$work/r$n.out" ||
     [ -n "$(check_copy "$set" "$out/$set")" ]; then
    printf "   %-11s %-6s %-26s FAILED (recv %s, send %s)\n" "$set" "$dest" "$name" "$rs" "$ss"
    tail -n 3 "$work/r$n.err" "$work/s$n.err" | sed 's/^/     /'
    return
  fi
  local t0 t1
  t0=$(grep -m1 '"event":"connected"' "$work/r$n.out" | cut -d' ' -f1)
  t1=$(grep -m1 '"event":"done"' "$work/r$n.out" | cut -d' ' -f1)
  row "$set" "$dest" "$name" "$(echo "$t1 - $t0" | bc)" "$(echo "$end - $start" | bc)" \
    "$(cpu_of "$work/s$n.time")" "$(cpu_of "$work/r$n.time")"
  first_file_row "$start" "$t0" "$t1" "$out/$set"
  phases_row "$start" "$n" "$t0" "$t1"
  counts_row send "${files_of[$set]}" "$work/s$n.counts"
  counts_row recv "${files_of[$set]}" "$work/r$n.counts"
  syscalls_row "${files_of[$set]}" "$work/r$n.syscalls"
}

routes=("QUIC direct|--transport quic --no-relay-fallback" "HTTPS direct|--transport https" "default (auto)|")
compare=""
if [ -n "${FOLDER_BENCH_COMPARE:-}" ]; then
  compare="$FOLDER_BENCH_COMPARE/cli/nilvo"
  [ -x "$compare" ] || { echo "missing $compare" >&2; exit 1; }
  echo "   compared with $compare"
fi
echo
echo "== rounds (files/s over the transfer's own seconds: connected to done; tar | socat: wall)"
for ((round = 1; round <= runs; round++)); do
  echo "-- round $round"
  for s in "${sets[@]}"; do
    read -r set _ <<<"$s"
    want "$set" "${FOLDER_BENCH_SETS:-}" || continue
    for dest in tmpfs disk; do
      want "$dest" "${FOLDER_BENCH_DESTS:-}" || continue
      out="${dest_of[$dest]}/got"
      fresh_out "$set" "$dest" "$out"
      baseline "$set" "$dest" "$out"
      peer_case "$set" "$dest" "$out"
      if [ "$dest" = disk ]; then
        fresh_out "$set" "$dest" "$out"
        synced_copy "$set" "$dest" "$out"
      fi
      for r in "${routes[@]}"; do
        name="${r%%|*}"
        opts="${r#*|}"
        want "$name" "${FOLDER_BENCH_ROUTES:-}" || continue
        # The tree compared with goes first in every other round: the one that runs first
        # after the unsynced copies above meets their write-back, and takes the disk as the
        # copies before it left it.
        if [ -n "$compare" ] && ((round % 2 == 0)); then
          # shellcheck disable=SC2086  # the options are words
          run_case "$compare" "$set" "$dest" "$out" "$name [compare]" $opts
        fi
        # shellcheck disable=SC2086
        run_case "$nilvo" "$set" "$dest" "$out" "$name" $opts
        if [ -n "$compare" ] && ((round % 2 == 1)); then
          # shellcheck disable=SC2086
          run_case "$compare" "$set" "$dest" "$out" "$name [compare]" $opts
        fi
      done
      fresh_out "$set" "$dest" "$out"
    done
  done
done
rm -rf "${dest_of[disk]}/aside"

echo
echo "== medians of $runs rounds [lowest .. highest seconds]; ratio: files/s against tar | socat"
awk -F'\t' '
  NR == 1 { m = split(files_spec, kv, ","); for (i = 1; i <= m; i++) if (split(kv[i], q, "=") == 2) files[q[1]] = q[2] }
  { key = $1 SUBSEP $2 SUBSEP $3; n[key]++; t[key, n[key]] = $4; c[key] += $6; if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  function median(key,   i, j, m, a, tmp) {
    m = n[key]; for (i = 1; i <= m; i++) a[i] = t[key, i]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { tmp = a[i]; a[i] = a[j]; a[j] = tmp }
    lo[key] = a[1]; hi[key] = a[m]
    return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  END {
    for (i = 1; i <= k; i++) med[order[i]] = median(order[i])
    for (i = 1; i <= k; i++) {
      key = order[i]; split(key, p, SUBSEP)
      base = p[1] SUBSEP p[2] SUBSEP "tar | socat"
      ratio = (base in med && med[key] > 0) ? med[base] / med[key] : 0
      f = (p[1] in files) ? files[p[1]] : 0
      printf "   %-11s %-6s %-26s %7.2f s [%6.2f .. %6.2f] %8.0f files/s  %5.2fx tar | socat   cpu %6.2f s\n",
        p[1], p[2], p[3], med[key], lo[key], hi[key], (med[key] > 0 ? f / med[key] : 0), ratio, c[key] / n[key]
    }
  }' files_spec="$(for k in "${!files_of[@]}"; do printf '%s=%s,' "$k" "${files_of[$k]}"; done)" "$results"
# The targets, on the medians of the wall time (the sender's start to both programs' exit) and
# the CPU of both processes; for the single large file, the CPU per byte of every route.
echo
echo "== targets (medians of $runs rounds: wall from the sender's start to both exits, cpu of both processes)"
awk -F'\t' -v bytes_spec="$(for k in "${!bytes_of[@]}"; do printf '%s=%s,' "$k" "${bytes_of[$k]}"; done)" \
    -v files_spec="$(for k in "${!files_of[@]}"; do printf '%s=%s,' "$k" "${files_of[$k]}"; done)" '
  BEGIN {
    m = split(bytes_spec, kv, ","); for (i = 1; i <= m; i++) if (split(kv[i], q, "=") == 2) bytes[q[1]] = q[2]
    m = split(files_spec, kv, ","); for (i = 1; i <= m; i++) if (split(kv[i], q, "=") == 2) files[q[1]] = q[2]
  }
  $3 == "synced copy" { sk = $1 SUBSEP $2; sn[sk]++; sw[sk, sn[sk]] = $5 }
  $3 ~ /^magic-wormhole/ { pk = $1 SUBSEP $2 SUBSEP ($3 ~ / \[load\]$/ ? "load" : "quiet"); pn[pk]++; pw[pk, pn[pk]] = $5 }
  $3 != "tar | socat" && $3 != "synced copy" && $3 !~ /^magic-wormhole/ { key = $1 SUBSEP $2 SUBSEP $3; n[key]++; w[key, n[key]] = $5; c[key, n[key]] = $6
                        if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  function med(arr, key,   i, j, m, a, x) {
    m = n[key]; for (i = 1; i <= m; i++) a[i] = arr[key, i]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
    return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  function verdict(ok) { return ok ? "met" : "NOT met" }
  # The pace against the peer tool on the same folder, destination and load (its median wall).
  function peer_line(set, dest, name, wall, flavour,   pk, j, l, x, a, m, pm) {
    pk = set SUBSEP dest SUBSEP flavour
    if (!(pk in pn) || wall <= 0) return
    m = pn[pk]; for (j = 1; j <= m; j++) a[j] = pw[pk, j]
    for (j = 1; j <= m; j++) for (l = j + 1; l <= m; l++) if (a[l] < a[j]) { x = a[j]; a[j] = a[l]; a[l] = x }
    pm = (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    printf "   %-11s %-6s %-26s pace %.2fx magic-wormhole%s (%.2f s; at least 1.0x: %s)\n", set, dest, name, pm / wall,
      flavour == "load" ? " [load]" : "", pm, verdict(pm / wall >= 1.0)
  }
  END {
    for (i = 1; i <= k; i++) { key = order[i]; mw[key] = med(w, key); mc[key] = med(c, key) }
    for (i = 1; i <= k; i++) {
      key = order[i]; split(key, p, SUBSEP)
      if (p[3] ~ / \[load\]$/) {
        quiet = p[1] SUBSEP p[2] SUBSEP substr(p[3], 1, length(p[3]) - 7)
        if (quiet in mw && mw[quiet] > 0)
          printf "   %-11s %-6s %-26s wall %6.2f s  %.2fx the quiet run (%.2f s)%s\n", p[1], p[2], p[3], mw[key],
            mw[key] / mw[quiet], mw[quiet], (p[1] == "2000x16KiB") ? sprintf(" (at most 2.0x: %s)", verdict(mw[key] / mw[quiet] <= 2.0)) : ""
        if (p[1] == "2000x16KiB") peer_line(p[1], p[2], p[3], mw[key], "load")
      } else if (p[1] == "2000x16KiB") {
        limit = 1.0
        printf "   %-11s %-6s %-26s wall %6.2f s (at most %.1f s: %s)  cpu %6.2f s (at most 1.5 s: %s)\n",
          p[1], p[2], p[3], mw[key], limit, verdict(mw[key] <= limit), mc[key], verdict(mc[key] <= 1.5)
        peer_line(p[1], p[2], p[3], mw[key], "quiet")
        if (p[2] == "disk") {
          quiet = p[1] SUBSEP "tmpfs" SUBSEP p[3]
          if (quiet in mw && mw[quiet] > 0)
            printf "   %-11s %-6s %-26s wall %.2fx the tmpfs run (at most 1.4x: %s)\n", p[1], p[2], p[3],
              mw[key] / mw[quiet], verdict(mw[key] / mw[quiet] <= 1.4)
          sk = p[1] SUBSEP p[2]
          if (sn[sk] > 0) {
            for (j = 1; j <= sn[sk]; j++) { a[j] = sw[sk, j] }
            for (j = 1; j <= sn[sk]; j++) for (l = j + 1; l <= sn[sk]; l++) if (a[l] < a[j]) { x = a[j]; a[j] = a[l]; a[l] = x }
            sm = (sn[sk] % 2) ? a[(sn[sk] + 1) / 2] : (a[sn[sk] / 2] + a[sn[sk] / 2 + 1]) / 2
            printf "   %-11s %-6s %-26s wall %.2fx the synced copy (%.2f s: what a sync per file costs on this disk now)\n",
              p[1], p[2], p[3], mw[key] / sm, sm
          }
        }
      } else if (p[1] == "4000x1KiB") {
        base = "2000x16KiB" SUBSEP p[2] SUBSEP p[3]
        line = sprintf("   %-11s %-6s %-26s wall %6.2f s", p[1], p[2], p[3], mw[key])
        if (p[2] == "tmpfs" && p[3] ~ /^default/) line = line sprintf(" (at most 1.5 s: %s)", verdict(mw[key] <= 1.5))
        if (base in mw) {
          ratio = (mw[key] / files[p[1]]) / (mw[base] / files["2000x16KiB"])
          line = line sprintf("  per file %.2fx the 2000-file case (at most 1.2x: %s)", ratio, verdict(ratio <= 1.2))
        }
        print line
      } else if (files[p[1]] == 1 && bytes[p[1]] > 0) {
        printf "   %-11s %-6s %-26s wall %6.2f s  %7.1f MB/s  cpu %6.2f s = %6.2f ns per byte\n",
          p[1], p[2], p[3], mw[key], bytes[p[1]] / mw[key] / 1e6, mc[key], mc[key] * 1e9 / bytes[p[1]]
      }
    }
  }' "$results"
