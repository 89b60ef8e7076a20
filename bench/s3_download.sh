#!/usr/bin/env bash
# Download rate of one large object from an S3 server on loopback (npm s3rver from
# tests/tools/s3rver): `nilvo s3 down` beside `rclone copyto` and `aws s3 cp` of the same
# objects, round after round in the same run so that the machine's other load falls on all of
# them alike. Two objects: one uploaded in parts (its ETag is not an MD5) and one uploaded whole
# (its ETag is the MD5 of its bytes, so nilvo checks the bytes it received against it).
#
#   bench/s3_download.sh [build dir, default build/release]
#
# Settings (environment):
#   S3_BIG_MIB        object size, default 200
#   S3_ROUNDS         rounds, default 3
#   S3_PARALLEL       nilvo's --parallel and aws's requests at once, default 8 (rclone: its own one stream)
#   NILVO_BASELINE    a second nilvo binary (for example one built from main) measured beside
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
baseline="${NILVO_BASELINE:-}"
big_mib="${S3_BIG_MIB:-200}"
rounds="${S3_ROUNDS:-3}"
par="${S3_PARALLEL:-8}"
source "$root/bench/s3_bench_setup.sh"
mkdir -p "$work/out"

head -c "$((big_mib * 1024 * 1024))" /dev/urandom > "$work/big.bin"
ln "$work/big.bin" "$work/parts.bin"
"$nilvo" s3 up bench "$work/parts.bin" > /dev/null 2>&1
aws s3api put-object --bucket bench --key whole.bin --body "$work/big.bin" > /dev/null
md5sum < "$work/big.bin" > "$work/big.bin.sum"

check() {
  [ "$(md5sum < "$1")" = "$(cat "$work/big.bin.sum")" ] || { echo "$1 differs from the source" >&2; exit 1; }
  rm -f "$1"
}

results="$work/results"
: > "$results"
for round in $(seq 1 "$rounds"); do
  for object in parts.bin whole.bin; do
    s=$(timed "$nilvo" s3 down bench "$object" "$work/out/n" --parallel "$par"); check "$work/out/n"
    echo "nilvo $object $s" >> "$results"
    if [ -n "$baseline" ]; then
      s=$(timed "$baseline" s3 down bench "$object" "$work/out/b" --parallel "$par"); check "$work/out/b"
      echo "baseline $object $s" >> "$results"
    fi
    s=$(timed /usr/bin/rclone copyto "$remote/$object" "$work/out/r"); check "$work/out/r"
    echo "rclone $object $s" >> "$results"
    s=$(timed aws s3 cp "s3://bench/$object" "$work/out/a"); check "$work/out/a"
    echo "aws $object $s" >> "$results"
  done
done

python3 - "$big_mib" "$results" <<'PY'
import sys, collections
size = int(sys.argv[1]) * 1048576
runs = collections.defaultdict(list)
for line in open(sys.argv[2]):
    tool, obj, secs = line.split()
    runs[(obj, tool)].append(float(secs))
print(f"{size >> 20} MiB per download, MB/s of each round (best, median)")
for obj in ("parts.bin", "whole.bin"):
    for tool in ("nilvo", "baseline", "rclone", "aws"):
        t = runs.get((obj, tool))
        if not t:
            continue
        rates = [size / s / 1e6 for s in t]
        med = sorted(rates)[len(rates) // 2]
        print(f"{obj:10} {tool:9} " + " ".join(f"{r:7.1f}" for r in rates) + f"   best {max(rates):7.1f}  median {med:7.1f}")
PY
