#!/usr/bin/env bash
# Runs a command with throw-away HOME, XDG folders, a private D-Bus session and
# an unlocked gnome-keyring, so that settings and secrets never reach the real
# user's stores.
set -euo pipefail
if [ -z "${TANDREL_IN_SESSION:-}" ]; then
  tmp=$(mktemp -d /tmp/tandrel-session.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  TANDREL_IN_SESSION=1 HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" \
    XDG_RUNTIME_DIR="$tmp/runtime" dbus-run-session -- bash "$0" "$@"
  exit $?
fi
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  eval "$(printf 'tandrel' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
fi
"$@"
