# Sourced by the bench scripts that run real nilvo peers: one network namespace of their own
# (two veth ends in it, so every packet stays on this machine's loopback path), coturn serving
# STUN and TURN in it, and nilvod hosting the hub in it. Nothing leaves the namespace.
#
# The caller sets `ns` (the namespace's name), `work` (a private folder) and `pids` (an array
# of the processes it starts), and ends with bench_netns_cleanup (its EXIT trap).

inns() { ip netns exec "$ns" "$@"; }

# bench_preflight BUILD TOOL...: sets `nilvo` and `nilvod` to BUILD's programs and ends the
# bench with what is missing: either program, root (the namespace needs it) or a TOOL.
bench_preflight() {
  local build="$1" b tool
  shift
  nilvo="$build/cli/nilvo"
  nilvod="$build/webd/nilvod"
  for b in "$nilvo" "$nilvod"; do
    [ -x "$b" ] || { echo "missing $b (ninja -C $build nilvo nilvod)" >&2; exit 1; }
  done
  [ "$(id -u)" = 0 ] || { echo "needs root: the bench runs inside a network namespace of its own" >&2; exit 1; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
}

# The end of a run: every process in `pids` stopped, the namespace and `work` deleted, and the
# folders given as arguments too.
bench_netns_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # A program started in the background through inns is the child of the subshell that `pids`
  # holds, and outlives it: whatever still runs in the namespace is stopped too.
  local left
  left=$(ip netns pids "$ns" 2>/dev/null || true)
  # shellcheck disable=SC2086 # one process id per word
  [ -z "$left" ] || kill $left 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work" "$@"
}

# A profile of its own for one program: config root, keychain folder and home.
profile() {
  mkdir -p "$work/$1/config" "$work/$1/keys"
  echo "NILVO_CONFIG_ROOT=$work/$1/config NILVO_KEYCHAIN_DIR=$work/$1/keys HOME=$work/$1"
}

# bench_netns_up PREFIX: the namespace with PREFIX.1 on va (the hub's address, `hub_ip`) and
# PREFIX.2 on vb.
bench_netns_up() {
  ip netns add "$ns"
  inns ip link set lo up
  inns ip link add va type veth peer name vb
  inns ip addr add "$1.1/24" dev va
  inns ip addr add "$1.2/24" dev vb
  inns ip link set va up
  inns ip link set vb up
  inns ip route add 224.0.0.0/4 dev va
  hub_ip="$1.1"
}

# coturn on the hub's address with a random shared secret (from a private file, never on a
# command line), so that the default route finds the candidates it finds in real use. Sets
# `turn_secret`, `turn_port` and `turn_pid`.
bench_coturn_up() {
  turn_secret="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  turn_port=3478
  cat >"$work/turnserver.conf" <<EOF
listening-ip=$hub_ip
relay-ip=$hub_ip
listening-port=$turn_port
min-port=49152
max-port=65535
use-auth-secret
static-auth-secret=$turn_secret
realm=nilvo.bench
no-cli
no-tls
no-dtls
no-software-attribute
fingerprint
simple-log
log-file=stdout
pidfile=$work/turnserver.pid
userdb=$work/turndb
EOF
  chmod 600 "$work/turnserver.conf"
  # Background programs start through `ip netns exec` itself (it execs them), so $! is theirs.
  ip netns exec "$ns" turnserver -c "$work/turnserver.conf" >"$work/turn.log" 2>&1 &
  turn_pid=$!
  pids+=("$turn_pid")
}

# bench_hub_up NILVOD [ENV...]: nilvod with the embedded hub on the hub's address, TURN pointed
# at coturn, both relays' rate caps off, and the environment assignments ENV (for example those
# that require sign-in). The hub listens on the hub's address, or on `hub_signal_ip` when the
# caller set it (127.0.0.1 for a hub that takes sign-in: accounts' tokens go only to a loopback
# or TLS hub). Sets `hub` (its ws: URL) and `daemon_pid`.
bench_hub_up() {
  local nilvod="$1"
  shift
  ip netns exec "$ns" env $(profile daemon) NILVO_RELAY_TCP_BYTES_PER_SEC=0 NILVO_RELAY_BYTES_PER_SEC=0 \
    NILVO_TURN_URL="turn:$hub_ip:$turn_port" NILVO_TURN_SECRET="$turn_secret" "$@" "$nilvod" --embed-signal --no-open \
    --addr 127.0.0.1:0 --signal-addr "${hub_signal_ip:-$hub_ip}:0" >"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
  hub=""
  for _ in $(seq 1 100); do
    hub="$(sed -n 's/.*embedded signaling on \(ws:[^ ]*\).*/\1/p' "$work/daemon.log" 2>/dev/null | head -n1 || true)"
    [ -n "$hub" ] && break
    sleep 0.1
  done
  [ -n "$hub" ] || { cat "$work/daemon.log"; echo "nilvod did not start" >&2; exit 1; }
}

# bench_source_file SIZE_MIB: a file of random bytes in `work`, read once into the page cache.
# Sets `src` (its path) and `bytes` (its size).
bench_source_file() {
  src="$work/src.bin"
  echo "== writing a $1 MiB file of random bytes"
  head -c $(($1 * 1024 * 1024)) /dev/urandom >"$src"
  bytes=$(stat -c %s "$src")
  cat "$src" >/dev/null
}
