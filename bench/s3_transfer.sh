#!/usr/bin/env bash
# `nilvo s3 up` / `nilvo s3 down` of one large file and of a folder of many small files, beside
# `rclone copy` and `/usr/bin/aws s3 cp --recursive` doing the same against the same S3 server on
# loopback (npm s3rver from tests/tools/s3rver), in the same run. Prints seconds and MB/s side by
# side and nilvo's ratio to each tool.
#
#   bench/s3_transfer.sh [build dir, default build/release]
#
# Settings (environment):
#   S3_BIG_MIB     size of the large file, default 1024
#   S3_FILES       number of small files, default 2000 (4 KiB each)
#   S3_PARALLEL    nilvo's --parallel and the tools' concurrency, default 8
# Before the timed cases every tool fetches the same untimed warm-up folder once (see below).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
big_mib="${S3_BIG_MIB:-1024}"
files="${S3_FILES:-2000}"
par="${S3_PARALLEL:-8}"
source "$root/bench/s3_bench_setup.sh"
mkdir -p "$work/in/small"

head -c "$((big_mib * 1024 * 1024))" /dev/urandom > "$work/in/big.bin"
for i in $(seq 1 "$files"); do head -c 4096 /dev/urandom > "$work/in/small/f$i.bin"; done
small_bytes=$((files * 4096))

rclone() { /usr/bin/rclone --transfers "$par" --s3-upload-concurrency "$par" "$@"; }

# The server's first few hundred requests run slower than the rest (node compiles its handlers
# as they get hot): a folder of 500 small objects is fetched once by each tool, untimed, so no
# timed case pays for that warm-up.
mkdir -p "$work/in/warm"
for i in $(seq 1 500); do head -c 4096 /dev/urandom > "$work/in/warm/w$i.bin"; done
"$nilvo" s3 up bench "$work/in/warm" --parallel "$par" >> "$work/log" 2>&1
"$nilvo" s3 down bench warm/ "$work/warm-nilvo" >> "$work/log" 2>&1
rclone copy "$remote/warm" "$work/warm-rclone" >> "$work/log" 2>&1
aws s3 cp --recursive s3://bench/warm "$work/warm-aws" >> "$work/log" 2>&1

declare -A secs
secs[nilvo_up_big]=$(timed "$nilvo" s3 up bench "$work/in/big.bin" --parallel "$par")
secs[nilvo_down_big]=$(timed "$nilvo" s3 down bench big.bin "$work/nilvo-big.bin")
secs[nilvo_up_small]=$(timed "$nilvo" s3 up bench "$work/in/small" --parallel "$par")
secs[nilvo_down_small]=$(timed "$nilvo" s3 down bench small/ "$work/nilvo-small")
secs[rclone_up_big]=$(timed rclone copyto "$work/in/big.bin" "$remote/rclone/big.bin")
secs[rclone_down_big]=$(timed rclone copyto "$remote/rclone/big.bin" "$work/rclone-big.bin")
secs[rclone_up_small]=$(timed rclone copy "$work/in/small" "$remote/rclone/small")
secs[rclone_down_small]=$(timed rclone copy "$remote/rclone/small" "$work/rclone-small")
secs[aws_up_big]=$(timed aws s3 cp "$work/in/big.bin" s3://bench/aws/big.bin)
secs[aws_down_big]=$(timed aws s3 cp s3://bench/aws/big.bin "$work/aws-big.bin")
secs[aws_up_small]=$(timed aws s3 cp --recursive "$work/in/small" s3://bench/aws/small)
secs[aws_down_small]=$(timed aws s3 cp --recursive s3://bench/aws/small "$work/aws-small")

for f in nilvo-big.bin rclone-big.bin aws-big.bin; do
  cmp -s "$work/in/big.bin" "$work/$f" || { echo "$f differs from the source" >&2; exit 1; }
done
for d in nilvo-small rclone-small aws-small; do
  n=$(find "$work/$d" -type f | wc -l)
  [ "$n" = "$files" ] || { echo "$d holds $n files, not $files" >&2; exit 1; }
done

python3 - "$big_mib" "$small_bytes" "$files" \
  "${secs[nilvo_up_big]}" "${secs[nilvo_down_big]}" "${secs[nilvo_up_small]}" "${secs[nilvo_down_small]}" \
  "${secs[rclone_up_big]}" "${secs[rclone_down_big]}" "${secs[rclone_up_small]}" "${secs[rclone_down_small]}" \
  "${secs[aws_up_big]}" "${secs[aws_down_big]}" "${secs[aws_up_small]}" "${secs[aws_down_small]}" <<'PY'
import sys
big = int(sys.argv[1]) * 1048576
small, files = int(sys.argv[2]), int(sys.argv[3])
t = [float(x) for x in sys.argv[4:]]
tools = {"nilvo": t[0:4], "rclone": t[4:8], "aws": t[8:12]}
cases = [(f"up {big >> 20} MiB file", big), (f"down {big >> 20} MiB file", big),
         (f"up {files} files", small), (f"down {files} files", small)]
print(f"{'case':22} {'nilvo s':>8} {'MB/s':>8} {'rclone s':>9} {'MB/s':>8} {'aws s':>8} {'MB/s':>8} "
      f"{'vs rclone':>10} {'vs aws':>8}")
for i, (name, size) in enumerate(cases):
    n, r, a = tools["nilvo"][i], tools["rclone"][i], tools["aws"][i]
    print(f"{name:22} {n:8.2f} {size / n / 1e6:8.1f} {r:9.2f} {size / r / 1e6:8.1f} {a:8.2f} {size / a / 1e6:8.1f} "
          f"{r / n:10.2f} {a / n:8.2f}")
print("vs rclone / vs aws: how many times faster nilvo finished (above 1: faster).")
PY
