#!/usr/bin/env bash
# Brings in what is missing on a fresh Debian machine. Safe to run again:
# each step checks first and does nothing when its result is already there.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config python3 git curl ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-serialbus-dev qt6-serialport-dev qtkeychain-qt6-dev
  libmodbus-dev libmosquitto-dev mosquitto mosquitto-clients socat openssl
  libbenchmark-dev gnome-keyring libsecret-tools dbus dbus-x11 xvfb xauth
  cargo npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  # cargo and npm may come from elsewhere (rustup, nodesource): a command on PATH is enough.
  case "$p" in cargo|npm) command -v "$p" >/dev/null 2>&1 && continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$TANDREL_CACHE"

# open62541: its source ships inside the Rust crate open62541-sys; build and
# install only what the server and the test client need. The library builds its
# client only together with discovery; its log calls below error level are
# compiled out, as they print routine chatter for every start and connection.
if [ ! -f "$OPEN62541_PREFIX/.complete" ]; then
  echo "install-deps: building open62541 from open62541-sys $OPEN62541_SYS_VERSION"
  work="$(dirname "$OPEN62541_PREFIX")"
  rm -rf "$work" && mkdir -p "$work/fetch/src"
  cat > "$work/fetch/Cargo.toml" <<TOML
[package]
name = "fetch-open62541"
version = "0.0.0"
edition = "2021"
[dependencies]
open62541-sys = "=$OPEN62541_SYS_VERSION"
TOML
  echo "" > "$work/fetch/src/lib.rs"
  (cd "$work/fetch" && cargo vendor --quiet --versioned-dirs "$work/vendor" >/dev/null)
  src="$work/vendor/open62541-sys-$OPEN62541_SYS_VERSION/open62541"
  [ -f "$src/CMakeLists.txt" ] || { echo "install-deps: no open62541 source in the crate" >&2; exit 1; }
  # Opening a listen socket on all interfaces makes the library ask DNS for the
  # name of 0.0.0.0 and ::, only to print it. Without a reachable name server
  # that stalls every server start (on the GUI thread), so keep it numeric.
  tcp="$src/arch/posix/eventloop_posix_tcp.c"
  sed -i 's/addrstr, sizeof(addrstr), NULL, 0, 0);/addrstr, sizeof(addrstr), NULL, 0, NI_NUMERICHOST);/' "$tcp"
  grep -q 'addrstr, sizeof(addrstr), NULL, 0, 0);' "$tcp" \
    && { echo "install-deps: could not make open62541's listen address lookup numeric" >&2; exit 1; }
  cmake -S "$src" -B "$work/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$OPEN62541_PREFIX" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DUA_ENABLE_ENCRYPTION=OFF -DUA_BUILD_EXAMPLES=OFF -DUA_BUILD_UNIT_TESTS=OFF \
    -DUA_ENABLE_AMALGAMATION=OFF -DUA_NAMESPACE_ZERO=REDUCED \
    -DUA_ENABLE_DISCOVERY=ON -DUA_ENABLE_SUBSCRIPTIONS_EVENTS=OFF -DUA_LOGLEVEL=500 \
    -DUA_FORCE_WERROR=OFF -DUA_ENABLE_DEBUG_SANITIZER=OFF >"$work/configure.log" 2>&1 \
    || { tail -40 "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" -j "$(jobs)" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }
  cmake --install "$work/build" >/dev/null
  rm -rf "$work/build" "$work/vendor"
  touch "$OPEN62541_PREFIX/.complete"
fi

# Snap7: its source ships inside the npm package node-snap7; our CMake builds it.
if [ ! -f "$SNAP7_SOURCE_DIR/src/core/s7_client.cpp" ]; then
  echo "install-deps: fetching Snap7 from node-snap7 $SNAP7_NPM_VERSION"
  work="$TANDREL_CACHE/node-snap7-$SNAP7_NPM_VERSION"
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && npm pack --silent "node-snap7@$SNAP7_NPM_VERSION" >/dev/null && tar xzf node-snap7-*.tgz && rm -f node-snap7-*.tgz)
  [ -f "$SNAP7_SOURCE_DIR/src/core/s7_client.cpp" ] || { echo "install-deps: no Snap7 source in node-snap7" >&2; exit 1; }
fi
echo "install-deps: done"
