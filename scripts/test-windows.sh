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
build_type_upper=$(tr '[:lower:]' '[:upper:]' <<<"$build_type")

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wine.XXXXXX")
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# No Mono or Gecko installers for the new prefix: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
    report_timings
    # Only this run's prefix: other Wine sessions on the machine keep running.
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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

configure() {
    cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE="$build_type" \
        "-DCMAKE_CXX_FLAGS_${build_type_upper}=$cxx_flags" >/dev/null
}

create_prefix() {
    if ! wine wineboot -i >"$work/wineboot.log" 2>&1; then
        cat "$work/wineboot.log" >&2
        echo "test-windows: creating the Wine prefix failed" >&2
        return 1
    fi
}

step configure configure
step build ninja -C "$build" -j "$jobs"
step wine-prefix create_prefix

status=0
step tests ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs" "$@" || status=$?
exit "$status"
