#!/usr/bin/env bash
# `nilvo cloud up` / `nilvo cloud down` of one large file against the hosted storage of
# `nilvod --embed-signal`, over the HTTPS lane (resumable multipart, parts in parallel) and the
# QUIC lane (`--quic`, forced), beside curl moving the same file with the hub's single-request
# routes (one PUT and one GET of /storage/file) on the same hub in the same run: on loopback,
# then across an emulated wide-area link (shared/tools/wan-pair.sh) at each loss rate. Prints
# seconds and MB/s for every transfer and the ratios of the targets: on loopback the HTTPS lane
# over curl (at least 0.9), on every lossy link the QUIC lane over the HTTPS lane for uploads (at
# least 1; the QUIC lane carries no downloads, its download row is the HTTPS GET again).
#
#   bench/cloud_transfer.sh [build dir, default build/release]
#
# Settings (environment):
#   CLOUD_MIB      file size, default 1024
#   WAN_LOSSES     the loss rates of the wide-area runs, default "0.01"
#   WAN_DELAY_MS   one-way delay, default 25 (50 ms round trip)
#   WAN_RATE_MBIT  link rate, default 1000
#   WAN_QUEUE_MS   bottleneck queue, default 100
#   CLOUD_CAP_S    time limit of one transfer, default 1800
#   LOOP_ROUNDS    rounds of the six transfers on loopback, default 3
#   WAN_ROUNDS     rounds of the six transfers on each wide-area link, default 1
#   WAN_TOOLS      folder of wan-pair.sh, default /work/shared/tools
#   TMPDIR         where the files, the objects and the database go, default /dev/shm
#
# Each run has a hub of its own requiring sign-in: the OpenID provider of the sign-in tests
# (tests/tools/oidc, signed in through headless Chromium), a throw-away PostgreSQL cluster
# (scripts/fixtures/pg.sh) and the objects in a folder, all in the hub's namespace. curl carries
# the account's bearer token, which bench/curl_bearer writes into a curl config file (never
# shown) just before each curl run. Seconds are the wall time of the whole command (nilvo's
# token refresh and its requests before and after the bytes included). Every download is
# compared byte for byte with the file. A round runs the six transfers one after another; with
# several rounds every transfer is printed and the ratios take each row's fastest round (on a
# shared machine a one-second loopback transfer varies by a fifth from run to run, the same for
# curl and nilvo). The QUIC lane carries uploads only: its download row is
# `nilvo cloud down --quic`, which takes the same GET as the HTTPS lane.
#
# Across the link the client reaches the hub's HTTP port through a relay on its own loopback
# (socat, TCP across the link): the QUIC lane trusts the hub's /quic-info (the endpoint's
# certificate pin) only over TLS or from this machine, and the hub serves plain HTTP. curl takes
# the same relay. The QUIC lane's UDP crosses the link directly. The issuer is reached from the
# client's namespace through a UNIX socket beside the link.
#
# Needs root. Everything started here is stopped, and every file removed, at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
nilvod="$build/webd/nilvod"
bearer="$build/bench/curl_bearer"
oidc="$root/tests/tools/oidc"
tools="${WAN_TOOLS:-/work/shared/tools}"
mib="${CLOUD_MIB:-1024}"
losses="${WAN_LOSSES:-0.01}"
delay="${WAN_DELAY_MS:-25}"
rate="${WAN_RATE_MBIT:-1000}"
queue="${WAN_QUEUE_MS:-100}"
cap="${CLOUD_CAP_S:-1800}"
loop_rounds="${LOOP_ROUNDS:-3}"
wan_rounds="${WAN_ROUNDS:-1}"
for b in "$nilvo" "$nilvod" "$bearer"; do
  [ -x "$b" ] || { echo "missing $b (ninja -C $build nilvo nilvod curl_bearer)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in node /usr/bin/chromium curl socat ip cmp; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -d "$oidc/node_modules/oidc-provider" ] || { echo "missing the npm test tools (scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$tools/wan-pair.sh" ] || { echo "missing $tools/wan-pair.sh" >&2; exit 1; }

base="${TMPDIR:-/dev/shm}"
work="$(mktemp -d "$base/nilvo-cloud.XXXXXX")"
chmod 700 "$work"
pair="ncl$$"
pids=()
pg_dirs=()
namespaces=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for d in "${pg_dirs[@]}"; do "$root/scripts/fixtures/pg.sh" stop "$d" >/dev/null 2>&1 || true; rm -rf "$d"; done
  for n in "${namespaces[@]}"; do
    if [ "$n" = "$pair-lo" ]; then ip netns del "$n" 2>/dev/null || true
    else "$tools/wan-pair.sh" down "$n" >/dev/null 2>&1 || true; rm -f "/tmp/wanem-$n.log"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 30 s for a line matching $2 in file $1; prints it.
await_line() {
  for _ in $(seq 300); do grep -m1 -e "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1:" >&2; tail -n 20 "$1" >&2; return 1
}
# A relay in namespace $1 from 127.0.0.1:$2 to the socat address $3.
relay() {
  ip netns exec "$1" socat -b 262144 TCP-LISTEN:"$2",bind=127.0.0.1,fork,reuseaddr "$3" 2>>"$work/socat.log" &
  pids+=($!)
  for _ in $(seq 100); do ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q . && return 0; sleep 0.05; done
  echo "relay on port $2 did not start" >&2; return 1
}

head -c $((mib * 1048576)) /dev/urandom >"$work/file.bin"
bytes=$(stat -c %s "$work/file.bin")
accounts='[{"sub":"user-1","username":"alice","password":"alice-pw","email":"alice@example.test","plan":"premium"}]'
limits='{"premium":[1099511627776,1099511627776,1099511627776]}'
declare -A mbs  # "<run>/<row>/<direction>" -> MB/s

# One run: its name, the hub's namespace, the client's namespace, the hub's address there.
run() {
  local name="$1" hns="$2" cns="$3" addr="$4" rounds="$5"
  local d="$work/$name"
  mkdir -p "$d/hub/cfg" "$d/hub/keys" "$d/client/config" "$d/client/keys" "$d/in" "$d/got"
  local pg_dir pg_url issuer hub http
  pg_dir="$(mktemp -d "$base/nilvo-pg-XXXXXX")"
  pg_dirs+=("$pg_dir")
  pg_url="$(ip netns exec "$hns" "$root/scripts/fixtures/pg.sh" start "$pg_dir")"
  ip netns exec "$hns" env OIDC_PORT=0 OIDC_ACCESS_TTL=3600 OIDC_ACCOUNTS="$accounts" node "$oidc/provider.mjs" \
    >"$d/oidc.log" 2>&1 &
  pids+=($!)
  issuer="$(await_line "$d/oidc.log" '^listening ' | cut -d' ' -f2)"
  ip netns exec "$hns" env -u NILVO_WEBD_TOKEN HOME="$d/hub" NILVO_CONFIG_ROOT="$d/hub/cfg" \
    NILVO_KEYCHAIN_DIR="$d/hub/keys" NILVO_BROWSER_CMD=none NILVO_REQUIRE_AUTH=1 NILVO_OIDC_ISSUER="$issuer" \
    NILVO_OIDC_JWKS="$issuer/jwks" NILVO_OIDC_AUDIENCE=urn:nilvo:hub NILVO_PG="$pg_url" \
    NILVO_CLOUD_DIR="$d/objects" NILVO_CLOUD_LIMITS="$limits" NILVO_CLOUD_QUIC_ADDR="$addr:0" \
    "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 --signal-addr "$addr:0" >"$d/hub.log" 2>&1 &
  pids+=($!)
  hub="$(await_line "$d/hub.log" 'embedded signaling on ' | sed 's/.*embedded signaling on \(ws:[^ ]*\).*/\1/')"
  await_line "$d/hub.log" 'cloud QUIC upload ENABLED on ' >/dev/null
  if [ "$hns" != "$cns" ]; then
    local port="${hub##*:}" issuer_port="${issuer##*:}"
    port="${port%%/*}"
    relay "$cns" "$port" "TCP:$addr:$port"
    ip netns exec "$hns" socat UNIX-LISTEN:"$d/oidc.sock",fork TCP:127.0.0.1:"$issuer_port" 2>>"$work/socat.log" &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$d/oidc.sock" ] && break; sleep 0.05; done
    relay "$cns" "$issuer_port" "UNIX-CONNECT:$d/oidc.sock"
    hub="ws://127.0.0.1:$port/ws"
  fi
  http="http://${hub#ws://}"
  http="${http%/ws}"
  local client=(ip netns exec "$cns" env NILVO_CONFIG_ROOT="$d/client/config" NILVO_KEYCHAIN_DIR="$d/client/keys"
    HOME="$d/client" NILVO_OIDC_ISSUER="$issuer" NILVO_TAG_URL="$http/tag")
  "${client[@]}" NILVO_BROWSER_CMD="$oidc/open-url.sh" OIDC_BROWSER_LOG="$d/browser.log" OIDC_USER=alice \
    OIDC_PASSWORD=alice-pw timeout 120 "$nilvo" login >"$d/login.out" 2>&1 ||
    { cat "$d/login.out" "$d/browser.log" >&2; echo "nilvo login failed" >&2; return 1; }

  # One timed transfer: the row, the direction, the file it leaves (compared with the source
  # after a download; empty after an upload), the text its standard error must hold, the command.
  local n=0
  transfer() {
    local row="$1" dir="$2" out="$3" must="$4"; shift 4
    n=$((n + 1))
    local t0 t1 rc=0 why=""
    t0=$EPOCHREALTIME
    ip netns exec "$cns" timeout "$cap" "$@" >"$d/$n.out" 2>"$d/$n.err" || rc=$?
    t1=$EPOCHREALTIME
    if [ "$rc" != 0 ]; then why="exit $rc: $(tail -c 300 "$d/$n.err" "$d/$n.out" | tr '\n' ' ')"
    elif [ -n "$must" ] && ! grep -q -e "$must" "$d/$n.err"; then why="no '$must' on standard error"
    elif [ -n "$out" ] && ! cmp -s "$out" "$work/file.bin"; then why="$out differs from the file"
    fi
    [ -z "$out" ] || rm -f "$out"
    if [ -n "$why" ]; then
      printf '%-10s %-34s %-5s FAILED (%s)\n' "$name" "$row" "$dir" "$why"
      return 0
    fi
    local secs rate_mbs
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
    rate_mbs=$(awk -v by="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", by / s / 1e6 }')
    local key="$name/$row/$dir"
    if [ -z "${mbs[$key]:-}" ] || awk -v a="$rate_mbs" -v b="${mbs[$key]}" 'BEGIN { exit !(a > b) }'; then
      mbs["$key"]="$rate_mbs"
    fi
    printf '%-10s %-34s %-5s %9s %9s\n' "$name" "$row" "$dir" "$secs" "$rate_mbs"
  }
  # curl's token is written just before its clock starts: a lossy run can outlast a token.
  with_token() { "${client[@]}" "$bearer" "$d/curl.cfg"; transfer "$@"; }
  local curl=(curl -sS -f -K "$d/curl.cfg")
  local nilvo_env=(env NILVO_CONFIG_ROOT="$d/client/config" NILVO_KEYCHAIN_DIR="$d/client/keys" HOME="$d/client"
    NILVO_TAG_URL="$http/tag" NILVO_CLOUD_QUIC_DEBUG=1)
  local r
  for r in $(seq "$rounds"); do
    ln -f "$work/file.bin" "$d/in/https-$r.bin"
    ln -f "$work/file.bin" "$d/in/quic-$r.bin"
    with_token "curl PUT/GET /storage/file" up "" "" \
      "${curl[@]}" -o /dev/null -T "$work/file.bin" "$http/storage/file?path=curl-$r.bin"
    with_token "curl PUT/GET /storage/file" down "$d/got/curl-$r.bin" "" \
      "${curl[@]}" -o "$d/got/curl-$r.bin" "$http/storage/file?path=curl-$r.bin"
    transfer "nilvo HTTPS lane" up "" "multipart: " \
      "${nilvo_env[@]}" "$nilvo" cloud --signal "$hub" up "$d/in/https-$r.bin"
    transfer "nilvo HTTPS lane" down "$d/got/https-$r.bin" "" \
      "${nilvo_env[@]}" "$nilvo" cloud --signal "$hub" down "https-$r.bin" --to "$d/got"
    transfer "nilvo QUIC lane" up "" "dispatch: QUIC done" \
      "${nilvo_env[@]}" NILVO_CLOUD_QUIC_FORCE=1 "$nilvo" cloud --signal "$hub" --quic up "$d/in/quic-$r.bin"
    transfer "nilvo QUIC lane (down: HTTPS GET)" down "$d/got/quic-$r.bin" "" \
      "${nilvo_env[@]}" NILVO_CLOUD_QUIC_FORCE=1 "$nilvo" cloud --signal "$hub" --quic down "quic-$r.bin" --to "$d/got"
    # The round's objects go before the next round (not timed).
    local f
    for f in "curl-$r.bin" "https-$r.bin" "quic-$r.bin"; do
      ip netns exec "$cns" "${nilvo_env[@]}" "$nilvo" cloud --signal "$hub" rm "$f" >/dev/null 2>&1 || true
    done
  done

  # This run's processes and files go before the next one starts.
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  "$root/scripts/fixtures/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true
  rm -rf "$d" "$pg_dir"
}

echo "== file: $mib MiB of random bytes; TCP congestion control $(cat /proc/sys/net/ipv4/tcp_congestion_control) (the namespaces take the host's)"
printf '%-10s %-34s %-5s %9s %9s\n' link "route / lane" dir seconds "MB/s"
ip netns add "$pair-lo"
namespaces+=("$pair-lo")
ip -n "$pair-lo" link set lo up
run loopback "$pair-lo" "$pair-lo" 127.0.0.1 "$loop_rounds"
ip netns del "$pair-lo"
for loss in $losses; do
  link="$pair-$(echo "$loss" | tr -dc '0-9')"
  "$tools/wan-pair.sh" up "$link" --delay-ms "$delay" --loss "$loss" --rate-mbit "$rate" --queue-ms "$queue"
  namespaces+=("$link")
  for _ in $(seq 50); do [ -s "/tmp/wanem-$link.log" ] && break; sleep 0.1; done
  echo "== link: $(head -n1 "/tmp/wanem-$link.log")"
  run "loss$loss" "$link-a" "$link-b" 10.99.0.1 "$wan_rounds"
  "$tools/wan-pair.sh" down "$link" >/dev/null
done

# The ratios of the targets.
ratio() {  # <label> <numerator key> <denominator key> <target, or a note when there is none>
  local a="${mbs[$2]:-}" b="${mbs[$3]:-}"
  if [ -z "$a" ] || [ -z "$b" ]; then printf '  %-44s    n/a (a transfer failed)\n' "$1"; return; fi
  awk -v l="$1" -v a="$a" -v b="$b" -v t="$4" 'BEGIN {
    r = a / b
    if (t ~ /^[0-9.]+$/) printf "  %-44s %6.2f  (target >= %s: %s)\n", l, r, t, (r >= t ? "met" : "MISSED")
    else printf "  %-44s %6.2f  (%s)\n", l, r, t }'
}
echo "== ratios (MB = 10^6 bytes)"
for dir in up down; do
  ratio "loopback: HTTPS lane / curl, $dir" "loopback/nilvo HTTPS lane/$dir" "loopback/curl PUT/GET /storage/file/$dir" 0.9
done
for loss in $losses; do
  ratio "loss $loss: QUIC lane / HTTPS lane, up" "loss$loss/nilvo QUIC lane/up" "loss$loss/nilvo HTTPS lane/up" 1
  ratio "loss $loss: QUIC lane / HTTPS lane, down" "loss$loss/nilvo QUIC lane (down: HTTPS GET)/down" \
    "loss$loss/nilvo HTTPS lane/down" "no target: both rows are the same HTTPS GET"
  ratio "loss $loss: HTTPS lane / curl, up" "loss$loss/nilvo HTTPS lane/up" "loss$loss/curl PUT/GET /storage/file/up" 0.9
  ratio "loss $loss: HTTPS lane / curl, down" "loss$loss/nilvo HTTPS lane/down" \
    "loss$loss/curl PUT/GET /storage/file/down" 0.9
done
