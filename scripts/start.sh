#!/usr/bin/env bash
# Installs what is missing, builds, and starts the gateway.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$TANDREL_ROOT/scripts/install-deps.sh"
bash "$TANDREL_ROOT/scripts/build.sh"
exec "$BUILD_DIR/app/tandrel" "$@"
