#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$TANDREL_ROOT/scripts/install-deps.sh"
bash "$TANDREL_ROOT/scripts/build.sh"

export QT_QPA_PLATFORM=offscreen
# Tests that need the secret service get their own session bus and keyring
# from scripts/with-session.sh; nothing here touches the user's real stores.
cd "$BUILD_DIR"
exec bash "$TANDREL_ROOT/scripts/with-session.sh" \
  ctest --output-on-failure --timeout 300 -j "$(jobs)" "$@"
