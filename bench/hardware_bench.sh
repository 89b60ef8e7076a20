#!/usr/bin/env bash
# `nilvo benchmark hardware` beside the tools that measure the same ceilings, on the same
# machine in the same run: fio (direct I/O, write-through writes, the same 4 MiB blocks) for the
# disk, `b3sum --num-threads 1` for BLAKE3, `openssl speed -aead -evp` on 1350-byte records for
# AES-256-GCM and ChaCha20-Poly1305. Prints each figure, the tool's, and the ratio.
#
# The tool and the stage do not run the same work per record (OpenSSL 3.0's speed program):
# for AES-256-GCM it sets key and nonce again for every record (a key schedule per record; the
# stage keeps its key); for ChaCha20-Poly1305 it runs no per-record loop at all (that loop is
# only for GCM, CCM, OCB and SIV) and streams 1350-byte updates through one context: no nonce,
# no Poly1305 key and no tag per record, which the stage pays for every packet.
#
#   bench/hardware_bench.sh [build dir, default build/release]
#
# Settings (environment):
#   HW_DIR   folder on the disk to test (not tmpfs: direct I/O), default the build folder
#   HW_MIB   MiB per stage, default 1024
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
dir="${HW_DIR:-$build}"
mib="${HW_MIB:-1024}"
[ -x "$nilvo" ] || { echo "missing $nilvo (ninja -C $build nilvo)" >&2; exit 1; }
for tool in fio b3sum openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d "$dir/nilvo-hw.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/cfg" "$work/home/keys" "$work/disk"

# nilvo: its own profile, so the stored record does not touch the user's.
NILVO_CONFIG_ROOT="$work/home/cfg" NILVO_KEYCHAIN_DIR="$work/home/keys" HOME="$work/home" \
  "$nilvo" benchmark hardware --json --mb "$mib" --path "$work/disk" > "$work/nilvo.json"

# fio: sequential write-through direct writes, then direct reads of the same file.
fio_rate() {  # <rw> <write|read>
  fio --name=seq --filename="$work/disk/fio.bin" --rw="$1" --bs=4M --size="${mib}M" --direct=1 \
      --sync=dsync --ioengine=psync --numjobs=1 --output-format=json > "$work/fio-$1.json"
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["jobs"][0][sys.argv[2]]["bw_bytes"])' \
    "$work/fio-$1.json" "$2"
}
fio_write=$(fio_rate write write)
fio_read=$(fio_rate read read)
rm -f "$work/disk/fio.bin"

# b3sum on one thread over a file in the page cache: its hashing rate is the bytes over its
# user CPU time (the reading of the file is the kernel's work, not the hash's).
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/hash.bin"
b3_rate=$(python3 - "$work/hash.bin" "$mib" <<'PY'
import resource, subprocess, sys
subprocess.run(["b3sum", "--num-threads", "1", "--no-mmap", sys.argv[1]], check=True, stdout=subprocess.DEVNULL)
before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
subprocess.run(["b3sum", "--num-threads", "1", "--no-mmap", sys.argv[1]], check=True, stdout=subprocess.DEVNULL)
print(int(sys.argv[2]) * 1048576 / (resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before))
PY
)
rm -f "$work/hash.bin"

# openssl: bytes per second over 1350-byte records (machine-readable "+F:" line); see the top of
# this file for what it runs per record.
ossl_rate() {
  openssl speed -mr -aead -evp "$1" -bytes 1350 -seconds 3 2>/dev/null | awk -F: '/^\+F:/ {print $4}'
}
aes_rate=$(ossl_rate aes-256-gcm)
chacha_rate=$(ossl_rate chacha20-poly1305)

python3 - "$work/nilvo.json" "$fio_write" "$fio_read" "$b3_rate" "$aes_rate" "$chacha_rate" <<'PY'
import json, sys
n = json.load(open(sys.argv[1]))
fio_w, fio_r, b3, aes, chacha = (float(x) for x in sys.argv[2:7])
rows = [
    ("disk write (direct, write-through)", n["disk"]["write_bps"], fio_w, "fio"),
    ("disk read (direct)", n["disk"]["read_bps"], fio_r, "fio"),
    ("BLAKE3, one thread", n["hash_bps"], b3, "b3sum --num-threads 1 (user CPU)"),
    ("AES-256-GCM, 1350 B", n["crypto_bps"], aes, "openssl speed -aead -evp (re-keys per record)"),
    ("ChaCha20-Poly1305, 1350 B", n.get("crypto_chacha_bps"), chacha,
     "openssl speed -aead -evp (streams: no nonce or tag per record)"),
]
print(f"{'ceiling':36} {'nilvo MB/s':>12} {'tool MB/s':>12} {'ratio':>7}  tool")
for name, mine, tool, which in rows:
    if mine is None:
        print(f"{name:36} {'-':>12} {tool / 1e6:12.1f} {'-':>7}  {which}")
        continue
    print(f"{name:36} {mine / 1e6:12.1f} {tool / 1e6:12.1f} {mine / tool:7.2f}  {which}")
PY
