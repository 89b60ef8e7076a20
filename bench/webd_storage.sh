#!/usr/bin/env bash
# The daemon's storage routes beside the command line on the same storage: one large file and a
# folder of many small files up and down through nilvod's /api/s3 routes (the page's part played
# by a small driver: connect, upload with the stand-in file dialog, download into a picked
# folder, poll /api/s3/progress until the job ends) beside `nilvo s3 up` / `nilvo s3 down` of
# the same data against the same S3 server (npm s3rver on loopback), interleaved in one run;
# then the same through /api/cloud beside `nilvo cloud up` / `nilvo cloud down` on one hub with
# hosted storage (nilvod --embed-signal requiring sign-in: the test OpenID provider of
# tests/tools/oidc signs the user in through headless Chromium, a throw-away PostgreSQL cluster
# from scripts/fixtures/pg.sh, the objects in a folder). Prints seconds and MB/s of each
# and the daemon's rate as a ratio to the command line's (target: at least 0.9).
#
#   bench/webd_storage.sh [build dir, default build/release]
#
# Settings (environment):
#   S3_BIG_MIB     size of the large file, default 1024
#   S3_FILES       number of small files, default 2000 (4 KiB each)
#   S3_PARALLEL    parallelism of both, default 8
#   ROUNDS         rounds of the pairs, default 1
#   CLOUD          0 leaves the hosted cloud out, default 1
#
# Timing: the command line's wall time (its start-up, connection and requests included); the
# daemon's from the POST that starts the job to the first progress poll (every 50 ms) that shows
# it ended, the connection being open already (as it is for a page). Every copy is compared
# byte for byte with the source; everything is removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nilvo="$build/cli/nilvo"
nilvod="$build/webd/nilvod"
big_mib="${S3_BIG_MIB:-1024}"
files="${S3_FILES:-2000}"
par="${S3_PARALLEL:-8}"
rounds="${ROUNDS:-1}"
[ -x "$nilvod" ] || { echo "missing $nilvod (ninja -C $build nilvod nilvo)" >&2; exit 1; }
cloud="${CLOUD:-1}"
source "$root/bench/s3_bench_setup.sh"
pids=()
# shellcheck source=support/signin.sh
. "$root/bench/support/signin.sh"
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bench_signin_stop
  cleanup
}
trap stop_all EXIT

# The hub with hosted storage, and the user signed in to it (the command line and the daemon
# share the profile, so both are).
signal="ws://127.0.0.1:9/ws"
if [ "$cloud" != 0 ]; then
  bench_signin_up
  mkdir -p "$work/hub/cfg" "$work/hub/keys"
  env -u NILVO_WEBD_TOKEN -u NILVO_S3_SECRET HOME="$work/hub" NILVO_CONFIG_ROOT="$work/hub/cfg" NILVO_KEYCHAIN_DIR="$work/hub/keys" \
    NILVO_BROWSER_CMD=none "${hub_signin_env[@]}" NILVO_CLOUD_DIR="$work/hub/objects" \
    NILVO_CLOUD_LIMITS='{"premium":[1099511627776,1099511627776,1099511627776]}' \
    "$nilvod" --embed-signal --no-open --addr 127.0.0.1:0 --signal-addr 127.0.0.1:0 > "$work/hub.log" 2>&1 &
  pids+=($!)
  signal="$(bench_first_line "$work/hub.log" 'embedded signaling on ' | sed 's/.*embedded signaling on \(ws:[^ ]*\).*/\1/')"
  bench_login alice
fi

mkdir -p "$work/in/small" "$work/picks"
head -c "$((big_mib * 1024 * 1024))" /dev/urandom > "$work/in/big.bin"
for i in $(seq 1 "$files"); do head -c 4096 /dev/urandom > "$work/in/small/f$i.bin"; done
small_bytes=$((files * 4096))

# The daemon, as the same user as the command line (the integration `bench` is theirs), its
# file dialog answering what $work/picks/<kind> holds.
printf '#!/bin/sh\ncat "%s/picks/$1"\n' "$work" > "$work/pick.sh"
chmod 700 "$work/pick.sh"
token="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkdir -p "$work/run" && chmod 700 "$work/run"
NILVO_WEBD_TOKEN="$token" NILVO_PICKER_CMD="$work/pick.sh" NILVO_BROWSER_CMD=none XDG_RUNTIME_DIR="$work/run" \
  "$nilvod" --addr 127.0.0.1:0 --no-open --signal "$signal" > "$work/nilvod.log" 2>&1 &
pids+=($!)
dport="$(bench_first_line "$work/nilvod.log" 'authorized entry point' | sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p')"
[ -n "$dport" ] || { cat "$work/nilvod.log" >&2; echo "nilvod did not start" >&2; exit 1; }

# drive ACTION ARGS: the page's part against the daemon; prints the seconds of the job.
drive() {
  python3 - "$dport" "$token" "$work/picks" "$par" "$@" <<'PY'
import json, sys, time, urllib.request
port, token, picks, par, action = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
args = sys.argv[6:]
base = f"http://127.0.0.1:{port}"
def call(method, path, body=None, csrf=None):
    h = {"x-nilvo-token": token}
    if csrf: h["x-nilvo-csrf"] = csrf
    data = None
    if body is not None:
        h["content-type"] = "application/json"
        data = json.dumps(body).encode()
    with urllib.request.urlopen(urllib.request.Request(base + path, data=data, headers=h, method=method), timeout=3600) as r:
        return json.loads(r.read() or b"null")
csrf = call("GET", "/api/csrf")["csrf"]
post = lambda path, body: call("POST", path, body, csrf)
def pick(kind, path):
    with open(f"{picks}/{kind}", "w") as f: f.write(path + "\n")
def wait(group, ids, t0):
    while True:
        rows = {r["id"]: r for r in call("GET", f"/api/{group}/progress")["transfers"]}
        if all(i in rows and not rows[i]["active"] for i in ids):
            bad = [rows[i] for i in ids if rows[i].get("error") or rows[i].get("cancelled")]
            if bad: sys.exit(f"job failed: {bad}")
            return time.monotonic() - t0
        time.sleep(0.05)
def started(group, r):
    if not r.get("ok"): sys.exit(f"refused: {r}")
    return r.get("ids") or [r["id"]]
if action == "connect":
    ids = [p["id"] for p in call("GET", "/api/s3/profiles")["profiles"] if args[0] in (p["id"], p["name"])]
    if not ids: sys.exit(f"no integration named {args[0]}")
    r = post("/api/s3/connect", {"id": ids[0]})
    if not r.get("ok"): sys.exit(f"connect: {r}")
elif action in ("s3-up", "cloud-up"):
    local, folder, sub = args[0], args[1] == "folder", args[2]
    pick("folders" if folder else "files", local)
    t0 = time.monotonic()
    if action == "s3-up":
        r = post("/api/s3/upload", {"sub": sub, "parallelism": par, "interfaces": [], "folder": folder})
    else:
        r = post("/api/cloud/upload", {"path": sub, "folder": folder})
    print(f"{wait(action[:-3], started(action, r), t0):.3f}")
elif action in ("s3-down", "cloud-down"):
    remote, name, dest, folder = args[0], args[1], args[2], args[3] == "folder"
    pick("folders", dest)
    post("/api/pick", {"kind": "folders"})
    t0 = time.monotonic()
    if action == "s3-down":
        body = {"recursive": True, "sub": remote} if folder else {"key": remote}
        r = post("/api/s3/download", {**body, "name": name, "destDir": dest, "parallelism": par, "interfaces": []})
    else:
        r = post("/api/cloud/download", {"path": remote, "name": name, "dir": folder, "destDir": dest, "mode": "replace"})
    print(f"{wait(action[:-5], started(action, r), t0):.3f}")
PY
}

same_tree() { diff -rq "$1" "$2" > /dev/null; }
check() { cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }; }
drive connect bench >/dev/null

# row CASE BYTES CLI_SECONDS DAEMON_SECONDS: one line of the table.
row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$work/rows"; }
big_bytes=$((big_mib * 1024 * 1024))
cloud_cli=("$nilvo" cloud --signal "$signal")
for r in $(seq 1 "$rounds"); do
  rm -rf "$work/out" && mkdir -p "$work/out/cli" "$work/out/webd" "$work/out/cli-cloud" "$work/out/webd-cloud"
  row "S3 up $big_mib MiB file" "$big_bytes" "$(timed "$nilvo" s3 up bench "$work/in/big.bin" --parallel "$par")" \
    "$(drive s3-up "$work/in/big.bin" file "webd$r")"
  row "S3 down $big_mib MiB file" "$big_bytes" "$(timed "$nilvo" s3 down bench big.bin "$work/out/cli/big.bin")" \
    "$(drive s3-down "webd$r/big.bin" big.bin "$work/out/webd" file)"
  check "$work/in/big.bin" "$work/out/cli/big.bin"
  check "$work/in/big.bin" "$work/out/webd/big.bin"
  row "S3 up $files files" "$small_bytes" "$(timed "$nilvo" s3 up bench "$work/in/small" --parallel "$par")" \
    "$(drive s3-up "$work/in/small" folder "webd$r")"
  row "S3 down $files files" "$small_bytes" "$(timed "$nilvo" s3 down bench small/ "$work/out/cli/small")" \
    "$(drive s3-down "webd$r/small" small "$work/out/webd" folder)"
  same_tree "$work/in/small" "$work/out/cli/small" || { echo "the command line's folder differs" >&2; exit 1; }
  same_tree "$work/in/small" "$work/out/webd/small" || { echo "the daemon's folder differs" >&2; exit 1; }
  [ "$cloud" != 0 ] || continue
  row "cloud up $big_mib MiB file" "$big_bytes" "$(timed "${cloud_cli[@]}" up "$work/in/big.bin" "cli$r")" \
    "$(drive cloud-up "$work/in/big.bin" file "webd$r")"
  row "cloud down $big_mib MiB file" "$big_bytes" "$(timed "${cloud_cli[@]}" down "cli$r/big.bin" --to "$work/out/cli-cloud")" \
    "$(drive cloud-down "webd$r/big.bin" big.bin "$work/out/webd-cloud" file)"
  check "$work/in/big.bin" "$work/out/cli-cloud/big.bin"
  check "$work/in/big.bin" "$work/out/webd-cloud/big.bin"
  row "cloud up $files files" "$small_bytes" "$(timed "${cloud_cli[@]}" up "$work/in/small" "cli$r")" \
    "$(drive cloud-up "$work/in/small" folder "webd$r")"
  row "cloud down $files files" "$small_bytes" "$(timed "${cloud_cli[@]}" down "cli$r/small" --dir --to "$work/out/cli-cloud")" \
    "$(drive cloud-down "webd$r/small" small "$work/out/webd-cloud" folder)"
  same_tree "$work/in/small" "$work/out/cli-cloud/small" || { echo "the command line's cloud folder differs" >&2; exit 1; }
  same_tree "$work/in/small" "$work/out/webd-cloud/small" || { echo "the daemon's cloud folder differs" >&2; exit 1; }
done

python3 - "$work/rows" <<'PY'
import sys
from collections import defaultdict
runs = defaultdict(list)
for line in open(sys.argv[1]):
    case, size, cli, webd = line.rstrip("\n").split("\t")
    runs[(case, int(size))].append((float(cli), float(webd)))
print("== loopback; seconds are the mean of the rounds; MB = 10^6 bytes")
print(f"{'case':26} {'nilvo s':>8} {'MB/s':>8} {'nilvod s':>9} {'MB/s':>8} {'ratio':>6}")
for (case, size), times in runs.items():
    c = sum(t[0] for t in times) / len(times)
    w = sum(t[1] for t in times) / len(times)
    print(f"{case:26} {c:8.2f} {size / c / 1e6:8.1f} {w:9.2f} {size / w / 1e6:8.1f} {c / w:6.2f}")
print("ratio: the daemon's rate over the command line's (target: at least 0.9).")
PY
