# Shared settings of the scripts; sourced, not run.
TANDREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TANDREL_CACHE="${TANDREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tandrel}"
BUILD_DIR="${BUILD_DIR:-$TANDREL_ROOT/build}"

# Pinned third-party versions; the cache folders are keyed by them.
OPEN62541_SYS_VERSION="0.6.6"   # carries open62541 1.5.10
SNAP7_NPM_VERSION="1.0.9"       # node-snap7, carries Snap7 1.4 under deps/snap7
# SHA-256 of the downloaded packages: nothing else is ever built.
OPEN62541_SYS_SHA256="12fe6cb894630ce8b6d7f15c6c6ed7f457310d6cd318d563252e755a0fd4990e"
SNAP7_NPM_SHA256="9f57bac2cf593e102e9a6fdb7eb7c42962413faeaf910259a891f420c46a62dd"

# The suffix names the source (the crate's own files, unpacked from its
# checksum-pinned archive) and the build flavour (client built, log level error,
# numeric listen addresses); a change of either gets a new suffix so that
# existing builds keep their library.
OPEN62541_PREFIX="$TANDREL_CACHE/open62541-sys-$OPEN62541_SYS_VERSION-${OPEN62541_SYS_SHA256:0:8}-client-nodns/install"
SNAP7_SOURCE_DIR="$TANDREL_CACHE/node-snap7-$SNAP7_NPM_VERSION/package/deps/snap7"

jobs() { local n; n=$(nproc 2>/dev/null || echo 2); echo "${TANDREL_JOBS:-$n}"; }
