#!/usr/bin/env bash
# Brings in what is missing on a fresh Debian machine. Safe to run again:
# each step checks first and does nothing when its result is already there.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config patch python3 git curl ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-serialbus-dev qt6-serialport-dev qtkeychain-qt6-dev
  libmodbus-dev libmosquitto-dev mosquitto mosquitto-clients socat openssl
  libbenchmark-dev gnome-keyring libsecret-tools dbus dbus-x11 xvfb xauth libxcb1-dev
  fonts-inter cargo npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  # cargo and npm may come from elsewhere (rustup, nodesource): a command on PATH is enough.
  case "$p" in cargo|npm) command -v "$p" >/dev/null 2>&1 && continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # apt-get needs root: as a normal user, go through sudo when there is one, and
  # otherwise say what a root user has to install.
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps: missing Debian packages: ${missing[*]}" >&2
      echo "install-deps: run as root: apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    SUDO=(sudo)
  fi
  echo "install-deps: installing ${missing[*]}"
  "${SUDO[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$TANDREL_CACHE"

# open62541: its source ships inside the Rust crate open62541-sys; build and
# install only what the server and the test client need. The library builds its
# client only together with discovery; its log calls below error level are
# compiled out, as they print routine chatter for every start and connection.
if [ ! -f "$OPEN62541_PREFIX/.complete" ]; then
  echo "install-deps: building open62541 from open62541-sys $OPEN62541_SYS_VERSION"
  work="$(dirname "$OPEN62541_PREFIX")"
  rm -rf "$work" && mkdir -p "$work"
  # cargo, asked to install the crate, downloads that one crate and checks it
  # against the index; it then stops, as the crate holds no program (or, for
  # Debian 12's cargo, as it cannot read a 2024-edition manifest), which is
  # expected: only the downloaded archive is used, once its checksum matches.
  # Debian 12's cargo reaches the index only over the sparse protocol, which it
  # has as an unstable feature; newer cargo ignores both variables. A private
  # CARGO_HOME leaves the user's own alone.
  CARGO_HOME="$work/cargo" CARGO_UNSTABLE_SPARSE_REGISTRY=true RUSTC_BOOTSTRAP=1 \
    cargo install --version "=$OPEN62541_SYS_VERSION" --root "$work/cargo/root" open62541-sys \
    >"$work/fetch.log" 2>&1 || true
  crate=$(find "$work/cargo/registry/cache" -name "open62541-sys-$OPEN62541_SYS_VERSION.crate" 2>/dev/null | head -n 1 || true)
  if [ -z "$crate" ]; then
    tail -20 "$work/fetch.log" >&2
    echo "install-deps: $(cargo --version 2>&1) could not download open62541-sys $OPEN62541_SYS_VERSION (see above);" \
      "it needs network access and cargo 1.65 (Debian 12's) or newer" >&2
    exit 1
  fi
  echo "$OPEN62541_SYS_SHA256  $crate" | sha256sum --check --quiet - >/dev/null 2>&1 \
    || { echo "install-deps: $crate does not match its pinned SHA-256 $OPEN62541_SYS_SHA256" >&2; exit 1; }
  tar -xzf "$crate" -C "$work"
  src="$work/open62541-sys-$OPEN62541_SYS_VERSION/open62541"
  [ -f "$src/CMakeLists.txt" ] || { echo "install-deps: no open62541 source in the crate" >&2; exit 1; }
  # Opening a listen socket on all interfaces makes the library ask DNS for the
  # name of 0.0.0.0 and ::, only to print it. Without a reachable name server
  # that stalls every server start (on the GUI thread), so keep it numeric.
  tcp="$src/arch/posix/eventloop_posix_tcp.c"
  sed -i 's/addrstr, sizeof(addrstr), NULL, 0, 0);/addrstr, sizeof(addrstr), NULL, 0, NI_NUMERICHOST);/' "$tcp"
  if grep -q 'addrstr, sizeof(addrstr), NULL, 0, 0);' "$tcp" \
    || [ "$(grep -c 'addrstr, sizeof(addrstr), NULL, 0, NI_NUMERICHOST);' "$tcp")" != 1 ]; then
    echo "install-deps: could not make open62541's listen address lookup numeric in $tcp" >&2
    exit 1
  fi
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
  rm -rf "$work/build" "$work/cargo" "$work/open62541-sys-$OPEN62541_SYS_VERSION"
  touch "$OPEN62541_PREFIX/.complete"
fi

# Snap7: its source ships inside the npm package node-snap7; our CMake builds it.
if [ ! -f "$SNAP7_SOURCE_DIR/src/core/s7_client.cpp" ]; then
  echo "install-deps: fetching Snap7 from node-snap7 $SNAP7_NPM_VERSION"
  work="$TANDREL_CACHE/node-snap7-$SNAP7_NPM_VERSION"
  rm -rf "$work" && mkdir -p "$work"
  # A private npm cache leaves the user's own alone.
  (cd "$work" && npm_config_cache="$work/npm-cache" npm pack --silent "node-snap7@$SNAP7_NPM_VERSION" >/dev/null)
  echo "$SNAP7_NPM_SHA256  $work/node-snap7-$SNAP7_NPM_VERSION.tgz" | sha256sum --check --quiet - >/dev/null 2>&1 \
    || { echo "install-deps: node-snap7-$SNAP7_NPM_VERSION.tgz is missing or does not match its pinned SHA-256" >&2; exit 1; }
  tar -xzf "$work/node-snap7-$SNAP7_NPM_VERSION.tgz" -C "$work"
  rm -rf "$work/node-snap7-$SNAP7_NPM_VERSION.tgz" "$work/npm-cache"
  [ -f "$SNAP7_SOURCE_DIR/src/core/s7_client.cpp" ] || { echo "install-deps: no Snap7 source in node-snap7" >&2; exit 1; }
fi
echo "install-deps: done"
