#!/usr/bin/env bash
# Cross-builds velmora for Windows and runs the unit tests under Wine, in a Wine prefix made
# fresh for this run and removed afterwards. Needs no display and asks nothing.
#
#   scripts/test-windows.sh [ctest arguments...]
#
# Environment: VELMORA_WIN_BUILD_DIR (default build-win), VELMORA_WIN_BUILD_TYPE (Debug),
# VELMORA_WIN_CXX_FLAGS (flags of that build type, default -O1: see docs/windows.md),
# JOBS (default: processors). The exit status is ctest's.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_WIN_BUILD_DIR:-$root/build-win}
build_type=${VELMORA_WIN_BUILD_TYPE:-Debug}
cxx_flags=${VELMORA_WIN_CXX_FLAGS:--O1}
jobs=${JOBS:-$(nproc)}

source "$root/scripts/wine-session.sh" test-windows
trap 'report_timings; end_wine_session' EXIT

timings=()
step() {
    local name=$1
    shift
    local start end rc=0
    start=$(date +%s.%N)
    "$@" || rc=$?
    end=$(date +%s.%N)
    timings+=("$(printf '%-12s %7.1f s%s' "$name" "$(awk "BEGIN { print $end - $start }")" "$([ $rc -eq 0 ] || echo ' (failed)')")")
    return $rc
}

report_timings() {
    [ ${#timings[@]} -gt 0 ] || return 0
    echo "--- test-windows timings ---"
    printf '%s\n' "${timings[@]}"
}

step configure configure_windows_build "$build" "$build_type" "$cxx_flags"
step build ninja -C "$build" -j "$jobs"
step wine-prefix create_wine_prefix

status=0
step tests ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs" "$@" || status=$?
exit "$status"
