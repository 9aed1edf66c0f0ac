#!/usr/bin/env bash
# Configures and builds out of source into $BUILD_DIR (default: build/).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# open62541_DIR is passed as well: once cached it would otherwise outlive a
# change of OPEN62541_PREFIX.
cmake -S "$TANDREL_ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_PREFIX_PATH="$OPEN62541_PREFIX" \
  -Dopen62541_DIR="$OPEN62541_PREFIX/lib/cmake/open62541" \
  -DSNAP7_SOURCE_DIR="$SNAP7_SOURCE_DIR" \
  ${CMAKE_EXTRA_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j "$(jobs)"
