#!/usr/bin/env bash
# The memory a long-running host keeps from one transfer to the next: nilvod (its embedded hub on
# 127.0.0.1) hosts one file through its API, `nilvo recv` takes it N times one after another, and
# after each receiver the daemon's resident and anonymous memory and its thread count are
# printed. A host that keeps what each transfer used grows line by line; one that gives its free
# memory back stays near the first line.
#
#   bench/host_memory.sh [build dir, default build/release] [receivers, default 12] [size in MiB, default 200]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
rounds="${2:-12}"
size_mib="${3:-200}"
work="$(mktemp -d)"
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2> /dev/null && wait "$daemon" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/host/config" "$work/host/keys" "$work/peer/config" "$work/peer/keys" "$work/got"
file="$work/payload.bin"
head -c "$((size_mib << 20))" /dev/urandom > "$file"
printf '#!/bin/sh\necho "%s"\n' "$file" > "$work/pick.sh"
chmod +x "$work/pick.sh"
env NILVO_CONFIG_ROOT="$work/host/config" NILVO_KEYCHAIN_DIR="$work/host/keys" HOME="$work/host" \
  NILVO_STUN_URL=stun:127.0.0.1:9 NILVO_PICKER_CMD="$work/pick.sh" NILVO_BROWSER_CMD=none \
  "$build/webd/nilvod" --embed-signal --no-open --addr 127.0.0.1:0 --signal-addr 127.0.0.1:0 2> "$work/host.err" > /dev/null &
daemon=$!
for _ in $(seq 300); do
  grep -q "authorized entry point" "$work/host.err" && grep -q "embedded signaling on" "$work/host.err" && break
  sleep 0.1
done
hub="$(grep -o 'embedded signaling on ws://[^ ]*' "$work/host.err" | head -n1 | cut -d' ' -f4)"
entry="$(grep -o 'authorized entry point: http://[^ ]*' "$work/host.err" | head -n1 | awk '{print $NF}')"
[ -n "$hub" ] && [ -n "$entry" ] || { echo "nilvod did not start" >&2; cat "$work/host.err" >&2; exit 1; }
port="$(sed -E 's#http://127.0.0.1:([0-9]+).*#\1#' <<< "$entry")"
token="$(cat "$work/host/config/webd-token")"  # the daemon's lines name the file, never the token
csrf="$(curl -s -H "x-nilvo-token: $token" "http://127.0.0.1:$port/api/csrf" | python3 -c 'import sys, json; print(json.load(sys.stdin)["csrf"])')"
api() { curl -sf -H "x-nilvo-token: $token" -H "x-nilvo-csrf: $csrf" -H 'content-type: application/json' -d "$2" "http://127.0.0.1:$port$1"; }
api /api/pick '{"kind":"files"}' > /dev/null
code="bench-memory-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
api /api/host "{\"paths\":[\"$file\"],\"code\":\"$code\",\"signal_url\":\"$hub\"}" > /dev/null
line() {
  printf '%-12s resident %6d MB  anonymous %6d MB  threads %3d\n' "$1" \
    "$(($(awk '/VmRSS/ {print $2}' "/proc/$daemon/status") / 1024))" \
    "$(($(awk '/RssAnon/ {print $2}' "/proc/$daemon/status") / 1024))" "$(ls "/proc/$daemon/task" | wc -l)"
}
line "hosting"
for i in $(seq "$rounds"); do
  rm -rf "${work:?}/got/"*
  env NILVO_CONFIG_ROOT="$work/peer/config" NILVO_KEYCHAIN_DIR="$work/peer/keys" HOME="$work/peer" \
    NILVO_STUN_URL=stun:127.0.0.1:9 timeout 120 "$build/cli/nilvo" recv --signal "$hub" --out "$work/got" --code "$code" \
    > "$work/peer.log" 2>&1 || { echo "receiver $i failed:" >&2; tail -n 3 "$work/peer.log" >&2; exit 1; }
  cmp -s "$file" "$work/got/payload.bin" || { echo "receiver $i: copy differs" >&2; exit 1; }
  sleep 2.5  # the host gives free memory back a second after a session's end
  line "receiver $i"
done
