# Sourced by the bench scripts whose hub requires sign-in: a throw-away PostgreSQL cluster
# (scripts/fixtures/pg.sh), the test OpenID provider of tests/tools/oidc with the accounts alice
# and bob (passwords alice-pw and bob-pw, both on the premium plan), the hub's settings for them,
# and `nilvo login` through headless Chromium.
#
# The caller sets `root`, `nilvo`, `work` (a private folder) and `pids` (an array of the
# processes it starts) first, and calls bench_signin_stop when it ends (before a namespace the
# services run in goes).

# bench_first_line FILE PATTERN: the first line of FILE matching PATTERN, waited for up to 30 s.
bench_first_line() {
  for _ in $(seq 300); do grep -m1 -e "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1:" >&2; tail -n 20 "$1" >&2; return 1
}

pg_dir=""
oidc="$root/tests/tools/oidc"

# bench_signin_up [RUNNER...]: the cluster and the provider (each started through RUNNER, for
# example `ip netns exec NS`, when given: a program that execs what follows, not a shell
# function, so that the provider's process is the one entered in `pids`). Sets `pg_url`, `issuer` and `hub_signin_env` (the
# hub's settings that require sign-in against them), and exports NILVO_OIDC_ISSUER.
bench_signin_up() {
  [ -d "$oidc/node_modules/oidc-provider" ] || { echo "missing the npm test tools (scripts/install-deps.sh)" >&2; exit 1; }
  pg_dir="$(mktemp -d "${TMPDIR:-/tmp}/nilvo-pg-XXXXXX")"
  pg_url="$("$@" "$root/scripts/fixtures/pg.sh" start "$pg_dir")"
  "$@" env OIDC_PORT=0 OIDC_ACCESS_TTL=3600 OIDC_ACCOUNTS='[{"sub":"user-1","username":"alice","password":"alice-pw","email":"alice@example.test","plan":"premium"},{"sub":"user-2","username":"bob","password":"bob-pw","email":"bob@example.test","plan":"premium"}]' \
    node "$oidc/provider.mjs" >"$work/oidc.log" 2>&1 &
  pids+=($!)
  issuer="$(bench_first_line "$work/oidc.log" '^listening ' | cut -d' ' -f2)"
  hub_signin_env=(NILVO_REQUIRE_AUTH=1 NILVO_OIDC_ISSUER="$issuer" NILVO_OIDC_JWKS="$issuer/jwks"
    NILVO_OIDC_AUDIENCE=urn:nilvo:hub NILVO_PG="$pg_url")
  export NILVO_OIDC_ISSUER="$issuer"
}

# bench_login USER PROFILE_ENV... [-- RUNNER...]: `nilvo login` as USER (password USER-pw) on
# the profile the environment assignments name; exits the script when it fails.
bench_login() {
  local who="$1" envs=() runner=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; runner=("$@"); }
  "${runner[@]}" env "${envs[@]}" NILVO_BROWSER_CMD="$oidc/open-url.sh" OIDC_BROWSER_LOG="$work/browser-$who.log" \
    OIDC_USER="$who" OIDC_PASSWORD="$who-pw" timeout 120 "$nilvo" login >"$work/login-$who.out" 2>&1 ||
    { cat "$work/login-$who.out" "$work/browser-$who.log" >&2; echo "nilvo login as $who failed" >&2; exit 1; }
}

# The cluster stopped and its folder removed.
bench_signin_stop() {
  [ -z "$pg_dir" ] || { "$root/scripts/fixtures/pg.sh" stop "$pg_dir" >/dev/null 2>&1 || true; rm -rf "$pg_dir"; }
  pg_dir=""
}
