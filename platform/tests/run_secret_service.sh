#!/bin/sh
# Runs the Secret Service keychain test against a private gnome-keyring on a private D-Bus
# session bus. Exits 77 (skipped) when dbus-run-session or gnome-keyring-daemon is missing, or
# fails there in CI (CI set), where scripts/install-deps.sh installs them.
# Usage: run_secret_service.sh <test binary> [gtest arguments]
set -eu
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  case "${CI:-}" in
    "" | 0 | false) ;;
    *) echo "failed: dbus-run-session or gnome-keyring-daemon is not installed (CI)"; exit 1 ;;
  esac
  echo "skipped: dbus-run-session or gnome-keyring-daemon is not installed"
  exit 77
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/nilvo-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
chmod 700 "$home"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home"
export NILVO_SECRET_SERVICE_TEST=1
unset NILVO_KEYCHAIN_DIR
rc=0
dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' run "$@" || rc=$?
exit "$rc"
