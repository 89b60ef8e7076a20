# shellcheck shell=bash
# Sourced by the bench scripts that compare a transfer on a quiet machine with the same transfer
# beside the standard processor load: one busy loop per processor at nice 0, each bounded in time
# so that none outlives an interrupted run.

load_pids=()
# load_up [SECONDS]: the loops, each ended after SECONDS (default 300) unless load_down ends it first.
load_up() {
  local i cpus
  cpus=$(nproc)
  for ((i = 0; i < cpus; i++)); do
    nice -n 0 timeout "${1:-300}" sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
}
load_down() {
  local p
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  load_pids=()
}
