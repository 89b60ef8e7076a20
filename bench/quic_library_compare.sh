#!/usr/bin/env bash
# Two builds of the tree side by side, interleaved round by round so that a busy machine
# disturbs both alike: typically a build on the previous QUIC library (the baseline) and one on
# the new. Runs the existing benches of each build in turn and keeps their whole output:
#   link       quic_link_bench (engine only: TCP copy, one QUIC link, 4 bonded subflows, at 1452-
#              and 9188-byte packets; Gbit/s and CPU seconds per GiB per side)
#   cli        bench/cli_transfer.sh on the default route, QUIC direct and HTTPS direct, from the
#              page cache to tmpfs (rates and CPU per byte against HTTPS direct of the same run)
#   speedtest  bench/speedtest_loopback.sh, QUIC plane, 8 streams
#   wan        bench/wan_transfer.sh (50 ms round trip, 1 Gbit/s, 1 % loss: the default controller
#              and NILVO_CC=bbr beside the kernel's CUBIC and BBR; lossless beside iperf3)
# and prints the rows that matter, labelled by build and round.
#
#   bench/quic_library_compare.sh BASE_BUILD NEW_BUILD
#
# Settings (environment): ROUNDS (default 3), PARTS (default "link cli speedtest wan"),
# LINK_GIB (default 2), CLI_MIB (default 2048), OUT (folder for the full outputs, default a new
# folder under /tmp, kept). Needs root (namespaces), like the benches it runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 2 ] || { echo "usage: $0 BASE_BUILD NEW_BUILD" >&2; exit 2; }
builds=("$1" "$2")
names=(base new)
rounds="${ROUNDS:-3}"
parts="${PARTS:-link cli speedtest wan}"
out="${OUT:-$(mktemp -d /tmp/nilvo-quic-compare.XXXXXX)}"
mkdir -p "$out"
need=()
[[ " $parts " == *" link "* ]] && need+=(bench/quic_link_bench)
[[ "$parts" =~ cli|speedtest|wan ]] && need+=(cli/nilvo webd/nilvod)
for b in "${builds[@]}"; do
  for t in "${need[@]}"; do
    [ -x "$b/$t" ] || { echo "missing $b/$t (ninja -C $b quic_link_bench nilvo nilvod)" >&2; exit 1; }
  done
done
echo "== outputs in $out"

for r in $(seq "$rounds"); do
  for i in 0 1; do
    b="${builds[$i]}" n="${names[$i]}"
    for part in $parts; do
      f="$out/$part-$n-$r.txt"
      case "$part" in
        link)
          NILVO_BENCH_GIB="${LINK_GIB:-2}" "$b/bench/quic_link_bench" >"$f" 2>&1 || true
          grep -E 'Gbit/s|bonded /' "$f" | sed "s/^/[$n r$r link] /" || true ;;
        cli)
          NILVO_BENCH_DEST=/dev/shm NILVO_BENCH_ROUTES='^(default \(auto\)|QUIC direct|HTTPS direct)$' \
            "$root/bench/cli_transfer.sh" "$b" "${CLI_MIB:-2048}" >"$f" 2>&1 || true
          grep -E 'MB/s|cpu per byte' "$f" | sed "s/^/[$n r$r cli] /" || true ;;
        speedtest)
          RUNS=1 ST_PLANES=quic "$root/bench/speedtest_loopback.sh" "$b" >"$f" 2>&1 || true
          grep -E '^quic' "$f" | sed "s/^/[$n r$r speedtest] /" || true ;;
        wan)
          WAN_CASES="${WAN_CASES:-^(default|bbr|lossless)$}" "$root/bench/wan_transfer.sh" "$b" >"$f" 2>&1 || true
          grep -E 'MB/s|ratio' "$f" | grep -v '^==' | sed "s/^/[$n r$r wan] /" || true ;;
      esac
    done
  done
done
