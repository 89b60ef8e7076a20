#!/usr/bin/env bash
# A flood of forged QUIC connection attempts against the hub's storage QUIC endpoint, on
# loopback inside a network namespace of its own: bench/quic_initial_flood (build it beside
# nilvo) sends FLOOD_COUNT client Initials (default 100000) from random source ports of
# 127.0.0.1 within FLOOD_SECS seconds (default 10) through a raw socket. While it runs, a real
# client starts a storage upload over QUIC (`nilvo cloud up --quic`, UPLOAD_MIB MiB, default 64)
# and a QUIC speed test (6 s each way); both must complete. The hub's resident memory is
# printed before, every second during and after the flood, and the hub's own lines about the
# handshake limits (how many handshakes were in progress at most, against the cap; how many
# Initials got a Retry or were dropped) are printed at the end.
#
#   bench/quic_flood.sh [build dir, default build/release]
#
# The hub requires sign-in for storage: the OpenID provider of the sign-in tests
# (tests/tools/oidc, signed in through headless Chromium), a throw-away PostgreSQL cluster
# (scripts/fixtures/pg.sh) and the objects in a folder, all in the namespace. Needs root.
# Everything started here is stopped, and every file removed, at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
nilvod="$build/webd/nilvod"
flood="$build/bench/quic_initial_flood"
oidc="$root/tests/tools/oidc"
count="${FLOOD_COUNT:-100000}"
secs="${FLOOD_SECS:-10}"
upload_mib="${UPLOAD_MIB:-64}"
for b in "$nilvo" "$nilvod" "$flood"; do
  [ -x "$b" ] || { echo "missing $b (ninja -C $build nilvo nilvod quic_initial_flood)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (a network namespace, a raw socket)" >&2; exit 1; }
for tool in node /usr/bin/chromium ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -d "$oidc/node_modules/oidc-provider" ] || { echo "missing the npm test tools (scripts/install-deps.sh)" >&2; exit 1; }

base="${TMPDIR:-/dev/shm}"
work="$(mktemp -d "$base/nilvo-flood.XXXXXX")"
chmod 700 "$work"
ns="nflood$$"
pids=()
pg_dir=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$pg_dir" ] || { "$root/scripts/fixtures/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true; rm -rf "$pg_dir"; }
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
await_line() {  # <file> <pattern>: waits up to 30 s for a matching line; prints it
  for _ in $(seq 300); do grep -m1 -e "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1:" >&2; tail -n 20 "$1" >&2; return 1
}
rss() { awk '/^VmRSS/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$1/status"; }

ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "$work/hub/cfg" "$work/hub/keys" "$work/client/config" "$work/client/keys"
pg_dir="$(mktemp -d "$base/nilvo-pg-XXXXXX")"
pg_url="$(ip netns exec "$ns" "$root/scripts/fixtures/pg.sh" start "$pg_dir")"
accounts='[{"sub":"user-1","username":"alice","password":"alice-pw","email":"alice@example.test","plan":"premium"}]'
ip netns exec "$ns" env OIDC_PORT=0 OIDC_ACCESS_TTL=3600 OIDC_ACCOUNTS="$accounts" node "$oidc/provider.mjs" \
  >"$work/oidc.log" 2>&1 &
pids+=($!)
issuer="$(await_line "$work/oidc.log" '^listening ' | cut -d' ' -f2)"
ip netns exec "$ns" env -u NILVO_WEBD_TOKEN HOME="$work/hub" NILVO_CONFIG_ROOT="$work/hub/cfg" \
  NILVO_KEYCHAIN_DIR="$work/hub/keys" NILVO_BROWSER_CMD=none NILVO_REQUIRE_AUTH=1 NILVO_OIDC_ISSUER="$issuer" \
  NILVO_OIDC_JWKS="$issuer/jwks" NILVO_OIDC_AUDIENCE=urn:nilvo:hub NILVO_PG="$pg_url" \
  NILVO_CLOUD_DIR="$work/objects" NILVO_CLOUD_LIMITS='{"premium":[1099511627776,1099511627776,1099511627776]}' \
  NILVO_CLOUD_QUIC_ADDR=127.0.0.1:7202 NILVO_SPEEDTEST_TCP_ADDR=127.0.0.1:7201 \
  "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 --signal-addr 127.0.0.1:7200 >"$work/hub.log" 2>&1 &
hub_pid=$!
pids+=("$hub_pid")
await_line "$work/hub.log" 'cloud QUIC upload ENABLED on ' >/dev/null
hub="ws://127.0.0.1:7200/ws"
client=(ip netns exec "$ns" env NILVO_CONFIG_ROOT="$work/client/config" NILVO_KEYCHAIN_DIR="$work/client/keys"
  HOME="$work/client" NILVO_OIDC_ISSUER="$issuer" NILVO_TAG_URL="http://127.0.0.1:7200/tag")
"${client[@]}" NILVO_BROWSER_CMD="$oidc/open-url.sh" OIDC_BROWSER_LOG="$work/browser.log" OIDC_USER=alice \
  OIDC_PASSWORD=alice-pw timeout 120 "$nilvo" login >"$work/login.out" 2>&1 ||
  { cat "$work/login.out" "$work/browser.log" >&2; echo "nilvo login failed" >&2; exit 1; }
head -c $((upload_mib * 1048576)) /dev/urandom >"$work/upload.bin"

echo "== hub RSS before the flood: $(rss "$hub_pid")"
ip netns exec "$ns" "$flood" 127.0.0.1:7202 "$count" "$secs" 127.0.0.1 >"$work/flood.log" 2>&1 &
flood_pid=$!
pids+=("$flood_pid")
await_line "$work/flood.log" '^made ' | sed 's/^/== flood: /'
sleep 0.5  # the flood is under way
"${client[@]}" NILVO_CLOUD_QUIC_FORCE=1 NILVO_CLOUD_QUIC_DEBUG=1 timeout 120 "$nilvo" cloud --signal "$hub" --quic \
  up "$work/upload.bin" >"$work/upload.out" 2>"$work/upload.err" &
up_pid=$!
# The speed test a moment later: the two would otherwise refresh the account's token at once, and
# the provider takes only one use of a refresh token.
sleep 2
"${client[@]}" timeout 120 "$nilvo" speedtest --server http://127.0.0.1:7200 --transport quic --secs 6 \
  >"$work/speedtest.out" 2>&1 &
st_pid=$!
peak_rss=0
t0=$SECONDS
while kill -0 "$flood_pid" 2>/dev/null; do
  kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$hub_pid/status")
  (( kb > peak_rss )) && peak_rss=$kb
  echo "   during the flood, +$((SECONDS - t0)) s: hub RSS $(rss "$hub_pid")"
  sleep 1
done
wait "$flood_pid" || true
sed 's/^/== flood: /' "$work/flood.log" | grep -v '^== flood: made '
echo "== hub RSS at most $(awk -v k="$peak_rss" 'BEGIN { printf "%.1f MiB", k / 1024 }') during the flood"
st_rc=0; wait "$st_pid" || st_rc=$?
up_rc=0; wait "$up_pid" || up_rc=$?
echo "== speed test started during the flood: exit $st_rc"
grep -E 'Download|Upload' "$work/speedtest.out" | sed 's/^/   /' || true
echo "== storage upload of $upload_mib MiB over QUIC started during the flood: exit $up_rc"
tr '\r' '\n' <"$work/upload.err" | grep -E 'QUIC done|error' | head -3 | sed 's/^ */   /' || true
# The forged handshakes end at the handshake time-out; then the hub says what its limits did.
for _ in $(seq 30); do grep -q 'busy spell over' "$work/hub.log" && break; sleep 1; done
echo "== hub RSS after the flood: $(rss "$hub_pid")"
echo "== the hub's lines on its handshake limits:"
grep -F '[quic] serving endpoint: ' "$work/hub.log" | sed 's/^/   /' || echo "   (none)"
[ "$st_rc" = 0 ] && [ "$up_rc" = 0 ] || { echo "FAILED: a transfer started during the flood did not complete"; exit 1; }
