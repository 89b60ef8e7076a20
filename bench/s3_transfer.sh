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
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
big_mib="${S3_BIG_MIB:-1024}"
files="${S3_FILES:-2000}"
par="${S3_PARALLEL:-8}"
s3rver="$root/tests/tools/s3rver/node_modules/s3rver/bin/s3rver.js"
[ -x "$nilvo" ] || { echo "missing $nilvo (ninja -C $build nilvo)" >&2; exit 1; }
[ -f "$s3rver" ] || { echo "missing $s3rver (scripts/install-deps.sh)" >&2; exit 1; }
for tool in node /usr/bin/aws /usr/bin/rclone python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-s3bench.XXXXXX")"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data" "$work/home/cfg" "$work/home/keys" "$work/in/small"
# s3rver's continuation tokens use DES, which node's OpenSSL 3 keeps in its legacy provider:
# without it every listing past 1,000 keys fails with a 500.
node --openssl-legacy-provider "$s3rver" -d "$work/data" -a 127.0.0.1 -p 0 --silent > "$work/s3rver.out" 2>&1 &
server_pid=$!
for _ in $(seq 150); do grep -q "listening on 127.0.0.1:" "$work/s3rver.out" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/s3rver.out" | head -1)
[ -n "$port" ] || { echo "s3rver did not start: $(cat "$work/s3rver.out")" >&2; exit 1; }
endpoint="http://127.0.0.1:$port"

export NILVO_CONFIG_ROOT="$work/home/cfg" NILVO_KEYCHAIN_DIR="$work/home/keys" HOME="$work/home" NILVO_S3_SECRET=S3RVER
"$nilvo" s3 add --name bench --provider minio --bucket bench --endpoint "$endpoint" --access-key S3RVER \
  --path-style --allow-http > /dev/null
"$nilvo" s3 create-bucket bench > /dev/null

head -c "$((big_mib * 1024 * 1024))" /dev/urandom > "$work/in/big.bin"
for i in $(seq 1 "$files"); do head -c 4096 /dev/urandom > "$work/in/small/f$i.bin"; done
small_bytes=$((files * 4096))

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 AWS_CA_BUNDLE=
export AWS_CONFIG_FILE="$work/aws-config" AWS_SHARED_CREDENTIALS_FILE="$work/aws-credentials"
printf '[default]\ns3 =\n    addressing_style = path\n    max_concurrent_requests = %s\n' "$par" > "$AWS_CONFIG_FILE"
remote=":s3,provider=Other,access_key_id=S3RVER,secret_access_key=S3RVER,endpoint='$endpoint',force_path_style=true:bench"
aws() { /usr/bin/aws --endpoint-url "$endpoint" "$@"; }
rclone() { /usr/bin/rclone --transfers "$par" --s3-upload-concurrency "$par" "$@"; }

timed() {  # prints seconds; the command's output goes to the log
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >> "$work/log" 2>&1 || { echo "failed: $* (see the log below)" >&2; tail -20 "$work/log" >&2; exit 1; }
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.3f}')"
}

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
