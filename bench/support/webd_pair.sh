# Sourced by the bench scripts that drive two daemons through their /api routes beside the
# command line: checks the programs, makes the private folder and the namespace (with coturn
# and the hub, support/netns_hub.sh), and starts daemons a and b on the hub, each with its own
# profile, a fixed session token and the test picker, which "chooses" `$work/picked`'s target.
#
# The caller sets `root`, `build`, `ns_label` (the namespace's and folder's name part) and
# `net_prefix` (three octets) first; it gets `nilvo`, `nilvod`, `drive`, `work`, `pids`, `ns`,
# `hub`, `local_only`, `port_a`/`token_a`, `port_b`/`token_b`, and `pick_path PATH`, which sets
# what the daemons' picker answers. With `pair_signed_in=1` the hub requires sign-in (the
# services of support/signin.sh, inside the namespace, and the hub on the namespace's loopback,
# since an account's token goes only to a loopback or TLS hub) and daemon a runs signed in as
# alice, daemon b as bob. With WEBD_BENCH_COUNTS set, libnilvo_call_counts.so (ninja -C <build>
# nilvo_call_counts) is preloaded into both daemons, writing to `$work/<name>.counts` when the
# daemon exits (`daemons_down` stops them), and `counts_env FILE` gives the same environment for
# the command line's processes; WEBD_BENCH_COUNTS=stacks also samples every 16th allocation's
# stack (WEBD_BENCH_STACKS_SHOWN kept, default 40; bench/support/count_stacks.sh names them).

nilvo="$build/cli/nilvo"
nilvod="$build/webd/nilvod"
drive="$build/bench/webd_api_drive"
for b in "$nilvo" "$nilvod" "$drive"; do
  [ -x "$b" ] || { echo "missing $b (ninja -C $build nilvo nilvod webd_api_drive)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root: the bench runs inside a network namespace of its own" >&2; exit 1; }
command -v turnserver >/dev/null || { echo "missing turnserver (scripts/install-deps.sh)" >&2; exit 1; }

ns="nilvo-$ns_label-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-$ns_label.XXXXXX")"
chmod 700 "$work"
pids=()
# shellcheck source=netns_hub.sh
. "$root/bench/support/netns_hub.sh"
# shellcheck source=signin.sh
. "$root/bench/support/signin.sh"
pair_cleanup() {
  bench_signin_stop
  bench_netns_cleanup
}
trap pair_cleanup EXIT
trap 'exit 143' INT TERM
bench_netns_up "$net_prefix"
bench_coturn_up
hub_signin_env=()
if [ "${pair_signed_in:-0}" = 1 ]; then
  bench_signin_up ip netns exec "$ns"
  hub_signal_ip=127.0.0.1
  echo "== PostgreSQL and the OpenID provider $issuer in the namespace"
fi
bench_hub_up "$nilvod" "${hub_signin_env[@]}"
echo "== hub $hub (nilvod --embed-signal, relays' rate caps off$([ "${pair_signed_in:-0}" = 1 ] && echo ', sign-in required'))"

counts_lib="$build/bench/libnilvo_call_counts.so"
if [ -n "${WEBD_BENCH_COUNTS:-}" ] && [ ! -f "$counts_lib" ]; then
  echo "missing $counts_lib (ninja -C $build nilvo_call_counts)" >&2; exit 1
fi
# counts_env FILE: the environment that preloads the counter into a process, writing to FILE.
counts_env() {
  [ -n "${WEBD_BENCH_COUNTS:-}" ] || return 0
  echo "LD_PRELOAD=$counts_lib NILVO_COUNTS_OUT=$1"
  [ "$WEBD_BENCH_COUNTS" != stacks ] || echo "NILVO_COUNTS_ALLOC_STACKS=16 NILVO_COUNTS_ALLOC_SHOWN=${WEBD_BENCH_STACKS_SHOWN:-40}"
}

# The daemons' test picker answers what pick_path last set.
pick_path() { printf '%s\n' "$1" >"$work/picked"; }
printf '#!/bin/sh\ncat %s\n' "$work/picked" >"$work/picker.sh"
chmod 700 "$work/picker.sh"

# Both peers' environment: no STUN, address or direct-upgrade lookups outside the namespace.
local_only=(NILVO_STUN_URL="stun:$hub_ip:$turn_port" NILVO_PUBLIC_IP_URL="http://127.0.0.1:9/")

# daemon_up NAME [USER]: a daemon (no hub of its own) with its own profile and a fixed session
# token; its profile signed in as USER first when one is named. Sets `port_NAME` and `token_NAME`.
daemon_up() {
  local name="$1" token
  mkdir -p "$work/$name/Downloads"
  if [ -n "${2:-}" ]; then
    bench_login "$2" $(profile "$name") "${local_only[@]}" -- ip netns exec "$ns"
  fi
  token="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  # shellcheck disable=SC2046  # the counter's settings are words
  ip netns exec "$ns" env $(profile "$name") NILVO_WEBD_TOKEN="$token" NILVO_PICKER_CMD="$work/picker.sh" \
    NILVO_BROWSER_CMD=none "${local_only[@]}" $(counts_env "$work/$name.counts") \
    "$nilvod" --signal "$hub" --addr 127.0.0.1:0 --no-open >"$work/$name.log" 2>&1 &
  pids+=("$!")
  printf -v "pid_$name" '%s' "$!"
  local port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's|.*authorized entry point[^:]*: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/$name.log" 2>/dev/null | head -n1 || true)"
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/$name.log"; echo "nilvod $name did not start" >&2; exit 1; }
  printf -v "port_$name" '%s' "$port"
  printf -v "token_$name" '%s' "$token"
}
if [ "${pair_signed_in:-0}" = 1 ]; then
  daemon_up a alice
  daemon_up b bob
else
  daemon_up a
  daemon_up b
fi

now() { date +%s.%N; }

# daemons_down: stops daemons a and b and waits for them (their counts are written at exit).
daemons_down() {
  local p
  for p in "$pid_a" "$pid_b"; do kill "$p" 2>/dev/null || true; done
  for p in "$pid_a" "$pid_b"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
}

# cli_send_recv ROUTE CODE OUT N: `nilvo send $src` waits in the room for `settle` seconds, then
# `nilvo recv` into OUT is timed (seconds in `cli_wall`); the receiver's exit status. Their
# output goes to $work/cs<N>.* and $work/cr<N>.*.
cli_send_recv() {
  local route="$1" code="$2" out="$3" k="$4"
  mkdir -p "$out"
  local common=(--code "$code" --signal "$hub" --wait 120 --transport "$route" --no-relay-fallback)
  # shellcheck disable=SC2046
  inns env $(profile "cs$k") "${local_only[@]}" $(counts_env "$work/cs$k.counts") timeout 900 "$nilvo" --yes send "$src" "${common[@]}" \
    >"$work/cs$k.out" 2>"$work/cs$k.err" &
  local spid=$!
  sleep "$settle"
  local start end rs=0
  start=$(now)
  # shellcheck disable=SC2046
  inns env $(profile "cr$k") "${local_only[@]}" $(counts_env "$work/cr$k.counts") timeout 900 "$nilvo" --yes recv --out "$out" "${common[@]}" \
    >"$work/cr$k.out" 2>"$work/cr$k.err" || rs=$?
  end=$(now)
  wait "$spid" || true
  cli_wall="$(echo "$end - $start" | bc)"
  return "$rs"
}
