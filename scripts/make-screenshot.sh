#!/usr/bin/env bash
# Redraws docs/screenshot.png: the built program with its default settings on a
# virtual X display, inside a network namespace of its own, so that its default
# ports (all interfaces) touch no real network and no running instance.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
if [ -z "${TANDREL_IN_NETNS:-}" ]; then
  # As a normal user the namespace comes with a user namespace of its own.
  flags=(-n); [ "$(id -u)" -ne 0 ] && flags=(-r -n)
  TANDREL_IN_NETNS=1 exec unshare "${flags[@]}" bash "$0" "$@"
fi
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
ip link set lo up
g++ -std=c++17 -fPIC -O1 -o "$work/grab-screen" "$TANDREL_ROOT/scripts/grab-screen.cpp" \
  $(pkg-config --cflags --libs Qt6Gui)
mkdir -p "$work/config" "$work/tmp" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export DISPLAY=:77 XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp" HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" QT_QPA_PLATFORM=xcb
Xvfb :77 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
"$BUILD_DIR/app/tandrel" >/dev/null 2>&1 &
sleep 3
# The program starts hidden: a second start brings its window up.
"$BUILD_DIR/app/tandrel" >/dev/null 2>&1
sleep 2
"$work/grab-screen" "$TANDREL_ROOT/docs/screenshot.png"
echo "make-screenshot: wrote docs/screenshot.png"
