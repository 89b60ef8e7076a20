#!/usr/bin/env bash
# The desktop chat under load (a real window under Xvfb against `nilvod --embed-signal` with its
# tag service in a PostgreSQL temp cluster, sign-in through the OpenID fixture): a chat of 5,000
# messages loaded page by page and scrolled from its top to its end, 500 contacts in the list,
# then a burst of 1,000 events from the hub (200 messages, 400 contact requests, 400 file offers
# stored while the hub was down and replayed at once when the window's inbox is back). Prints the
# window's median, p99 and worst frame time over the whole run (from its frame trace) and what the
# window's chat store holds against what the hub was given; fails when p99 is 25 ms or more or
# when an event is missing or shown twice. The contacts beyond bob, the history and the burst are
# rows of the hub's own tables (its rate limits keep one account from posting 5,000 messages);
# everything the window shows comes to it through the hub.
#
#   bench/gui_chat.sh [build dir, default build/release]
#
# Needs Xvfb, xdotool, chromium, PostgreSQL's server binaries and the npm test tools
# (scripts/install-deps.sh). Everything runs on 127.0.0.1; the work folders go at the end.
# Screenshots (top of the history, its end, after the burst) stay in <build>/gui/artefacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
program="$build/gui/gui_chat_load"
for binary in "$program" "$build/gui/nilvo_gui" "$build/cli/nilvo" "$build/webd/nilvod"; do
  [ -x "$binary" ] || { echo "missing $binary (ninja -C $build gui_chat_load)" >&2; exit 1; }
done
for tool in Xvfb xdotool psql; do
  command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
"$program" --gtest_filter=GuiChatLoad.FiveThousandMessages500ContactsAndABurstOf1000Events > "$out" 2>&1 || status=$?
grep -E '^(frames |history of |held: )' "$out" || true
if [ "$status" -ne 0 ] || grep -q '\[  SKIPPED \]' "$out"; then
  grep -E 'Failure|error|Expected|Which is|SKIPPED|events lost' "$out" | head -n 40 >&2 || true
  echo "the load run failed (status $status); its whole output: $out kept" >&2
  trap - EXIT
  exit 1
fi
