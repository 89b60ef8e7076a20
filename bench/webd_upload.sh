#!/usr/bin/env bash
# The page's file drop: POST /api/host/upload of one large file from the page cache into the
# daemon's staging folder (curl streaming the file as the page's fetch does), beside `cat` of
# the same file into the same folder, measured in the same run. Prints seconds, MB/s and the
# CPU seconds of the daemon (and of curl) for the upload, of cat for the copy.
#
#   bench/webd_upload.sh [build dir, default build/release] [size in MiB, default 1024]
#
# Target: 1 GiB in at most 3 s. The file is read once before the runs so that both come from
# the page cache; both copies are compared with it byte for byte; everything is removed at the
# end. ROUNDS (default 3) repeats the pair; each round's copies are removed before the next.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
size_mib="${2:-1024}"
rounds="${ROUNDS:-3}"
nilvod="$build/webd/nilvod"
[ -x "$nilvod" ] || { echo "missing $nilvod (ninja -C $build nilvod)" >&2; exit 1; }
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }
# shellcheck source=support/signin.sh
. "$root/bench/support/signin.sh"  # bench_first_line

work="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-upload-bench.XXXXXX")"
chmod 700 "$work"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/cfg" "$work/home" "$work/keys" "$work/run"
chmod 700 "$work/run"

head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/big.bin"
cat "$work/big.bin" > /dev/null  # into the page cache
bytes=$(stat -c %s "$work/big.bin")

token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
env -u NILVO_WEBD_ALLOWED_HOSTS NILVO_WEBD_TOKEN="$token" NILVO_BROWSER_CMD=none HOME="$work/home" \
  NILVO_CONFIG_ROOT="$work/cfg" NILVO_KEYCHAIN_DIR="$work/keys" XDG_RUNTIME_DIR="$work/run" \
  "$nilvod" --addr 127.0.0.1:0 --no-open --signal ws://127.0.0.1:9/ws > "$work/nilvod.log" 2>&1 &
pid=$!
port="$(bench_first_line "$work/nilvod.log" '^nilvod: authorized entry point' | sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p')"
[ -n "$port" ] || { echo "nilvod did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"
csrf="$(curl -sS -H "x-nilvo-token: $token" "$base/api/csrf" | sed -n 's/.*"csrf":"\([0-9a-f]*\)".*/\1/p')"
[ -n "$csrf" ] || { echo "no CSRF token from $base/api/csrf" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) of process $1 so far.
cpu_of() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }
now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }

staging="$work/run/nilvo-webd-drop"
printf '%-34s %8s %9s %10s %10s\n' "$((size_mib)) MiB from the page cache" "seconds" "MB/s" "CPU (s)" "curl CPU"
for round in $(seq 1 "$rounds"); do
  # cat into the staging folder's file system.
  mkdir -p "$staging"
  t0=$(now)
  TIMEFORMAT='%U %S'
  cat_cpu=$( { time cat "$work/big.bin" > "$staging/cat-copy.bin"; } 2>&1 | awk '{ printf "%.2f", $1 + $2 }')
  sync "$staging/cat-copy.bin"  # flushed, as the upload flushes its file
  t1=$(now)
  cmp -s "$work/big.bin" "$staging/cat-copy.bin" || { echo "cat copy differs" >&2; exit 1; }
  cat_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  printf '%-34s %8s %9s %10s %10s\n' "cat (round $round)" "$cat_s" "$(rate "$cat_s")" "$cat_cpu" "-"
  rm -f "$staging/cat-copy.bin"

  # The upload, timed from the request's start to its answer (the staged file flushed).
  c0=$(cpu_of "$pid")
  t0=$(now)
  curl_cpu=$( { time curl -sS -o "$work/reply.json" -X POST -T "$work/big.bin" -H 'Expect:' \
      -H "x-nilvo-token: $token" -H "x-nilvo-csrf: $csrf" -H 'content-type: application/octet-stream' \
      "$base/api/host/upload?name=big.bin"; } 2>&1 | awk '{ printf "%.2f", $1 + $2 }')
  t1=$(now)
  c1=$(cpu_of "$pid")
  staged="$(sed -n 's/.*"path":"\([^"]*\)".*/\1/p' "$work/reply.json")"
  [ -n "$staged" ] || { cat "$work/reply.json" >&2; echo; echo "the upload failed" >&2; exit 1; }
  cmp -s "$work/big.bin" "$staged" || { echo "the staged copy differs" >&2; exit 1; }
  up_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  up_cpu=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", b - a }')
  printf '%-34s %8s %9s %10s %10s\n' "POST /api/host/upload (round $round)" "$up_s" "$(rate "$up_s")" "$up_cpu" "$curl_cpu"
  rm -rf "$(dirname "$staged")"
done
echo "target: $((size_mib)) MiB in at most $(awk -v m="$size_mib" 'BEGIN { printf "%.1f", 3 * m / 1024 }') s"
