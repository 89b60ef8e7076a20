# Sourced by the S3 benchmarks: checks the tools, makes the work folder (removed on exit),
# starts s3rver on loopback with bucket `bench` and a nilvo integration `bench` on it, and sets
# up aws (`aws`, path-style, $par requests at once) and rclone (`$remote`) for the same server.
# Needs: $root, $build, $nilvo, $par. Gives: $work, $endpoint, $remote, aws, timed.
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
mkdir -p "$work/data" "$work/home/cfg" "$work/home/keys"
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

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 AWS_CA_BUNDLE=
export AWS_CONFIG_FILE="$work/aws-config" AWS_SHARED_CREDENTIALS_FILE="$work/aws-credentials"
printf '[default]\ns3 =\n    addressing_style = path\n    max_concurrent_requests = %s\n' "$par" > "$AWS_CONFIG_FILE"
remote=":s3,provider=Other,access_key_id=S3RVER,secret_access_key=S3RVER,endpoint='$endpoint',force_path_style=true:bench"
aws() { /usr/bin/aws --endpoint-url "$endpoint" "$@"; }
timed() {  # prints seconds; the command's output goes to the log
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >> "$work/log" 2>&1 || { echo "failed: $* (see the log below)" >&2; tail -20 "$work/log" >&2; exit 1; }
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.3f}')"
}

