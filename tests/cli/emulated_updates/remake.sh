#!/usr/bin/env bash
# Remakes the Linux tool's --json events for each row of emulated_update_test
# (one normalised event a line: no timing, no paths), which the same rows
# then expect on every platform. Run after a deliberate change to the events.
# Usage: tests/cli/emulated_updates/remake.sh [LINUX_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build}
cmake --build "$build" -j2 --target emulated_update_test varnholt-updater-cli >/dev/null
VARNHOLT_REMAKE_EVENTS=1 "$build/bin/emulated_update_test" --gtest_filter='Rows/UpdateRowTest.*'
git status --short tests/cli/emulated_updates
