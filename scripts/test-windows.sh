#!/usr/bin/env bash
# Cross-builds velmora for Windows once and runs every Windows test under Wine on that build: the
# unit tests (ctest), the end-to-end suite of tests/e2e against velmora.exe, and the checks of
# Windows-only behaviour in tests/wine. Uses a Wine prefix made fresh for this run and removed
# afterwards. Asks nothing; the console window check starts its own Xvfb.
#
#   scripts/test-windows.sh [ctest arguments...]
#   scripts/test-windows.sh --build-only   # only the build, for a caller that runs the tests later
#
# Environment: VELMORA_WIN_BUILD_DIR (default build-win), VELMORA_WIN_BUILD_TYPE (Debug),
# VELMORA_WIN_CXX_FLAGS (flags of that build type, default -O1: see docs/windows.md),
# JOBS (default: processors), VELMORA_WINE_WORKERS (pytest workers, default: see wine-session.sh).
# The exit status is 0 when every part passed; every part runs even when an earlier one failed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_WIN_BUILD_DIR:-$root/build-win}
build_type=${VELMORA_WIN_BUILD_TYPE:-Debug}
cxx_flags=${VELMORA_WIN_CXX_FLAGS:--O1}
jobs=${JOBS:-$(nproc)}
build_only=0
if [[ ${1:-} == --build-only ]]; then
    build_only=1
    shift
fi

source "$root/scripts/wine-session.sh" test-windows
trap 'report_steps; end_wine_session' EXIT

step configure configure_windows_build "$build" "$build_type" "$cxx_flags"
step build ninja -C "$build" -j "$jobs"
((build_only == 0)) || exit 0
step wine-prefix create_saved_wine_prefix

status=0
step unit-tests ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs" "$@" || status=1
run_wine_suites "$build" || status=1
exit "$status"
