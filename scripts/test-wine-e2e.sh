#!/usr/bin/env bash
# Runs the end-to-end suite (tests/e2e) and the checks of Windows-only behaviour (tests/wine)
# against velmora.exe under Wine, on the build of scripts/test-windows.sh (built here as far as
# the tests need it), in a Wine prefix made fresh for this run and removed afterwards.
#
#   scripts/test-wine-e2e.sh [pytest arguments...]   # e.g. tests/e2e/test_panel.py -k hanging
#
# Without arguments both suites run. Environment: VELMORA_WIN_BUILD_DIR (default build-win), JOBS
# (default: processors), VELMORA_WINE_WORKERS. The exit status is pytest's.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_WIN_BUILD_DIR:-$root/build-win}
jobs=${JOBS:-$(nproc)}

source "$root/scripts/wine-session.sh" test-wine-e2e
trap 'report_steps; end_wine_session' EXIT

step configure configure_windows_build "$build" Debug -O1
step build ninja -C "$build" -j "$jobs" velmora sender_standin velmora-manager-sim zentavo-sim console_host gui_host \
    process_alive
step wine-prefix create_saved_wine_prefix
if [ $# -gt 0 ]; then
    step pytest run_wine_pytest "$build" "$wine_workers" "$@"
else
    run_wine_suites "$build"
fi
