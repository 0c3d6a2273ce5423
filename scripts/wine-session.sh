# Sourced by the scripts that run Windows programs under Wine: a Wine prefix made fresh for the
# run in a temporary folder ($work), with no display, no installers and no debug output, removed
# when the script exits. Needs no display and asks nothing.
#
#   source "$root/scripts/wine-session.sh" NAME   # $root: the repository; NAME: of the folder, in messages
#
# The script's EXIT trap calls end_wine_session; a script that has more to do at exit sets its
# own trap and calls it from there. Brings scripts/lib.sh's step and report_steps.
wine_session_name=$1
source "$root/scripts/lib.sh" "$wine_session_name"
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-$wine_session_name.XXXXXX")
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# No Mono or Gecko installers for the new prefix: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

end_wine_session() {
    # Only this run's prefix: other Wine sessions on the machine keep running.
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap end_wine_session EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

create_wine_prefix() {
    if ! wine wineboot -i >"$work/wineboot.log" 2>&1; then
        cat "$work/wineboot.log" >&2
        echo "$wine_session_name: creating the Wine prefix failed" >&2
        return 1
    fi
}

# A fresh prefix whose registry is on disk, where the test workers that copy it find it: ending
# the session that made it writes the registry (a running wineserver saves it only now and then).
create_saved_wine_prefix() {
    create_wine_prefix
    wineserver -k
}

# run_wine_pytest <build dir> <workers> <pytest arguments...>: the Windows programs of that build
# under Wine, from the repository's root. With more than one worker (pytest-xdist) each worker
# has its own copy of the prefix and its own wineserver (tests/e2e/wine.py); with one, the tests
# use this script's prefix, through one wineserver kept up for the run.
run_wine_pytest() {
    local build=$1 workers=$2
    shift 2
    local spread=()
    [ "$workers" -le 1 ] || spread=(-n "$workers")
    (
        cd "$root"
        export VELMORA_BUILD_DIR=$build VELMORA_BIN=$build/src/velmora.exe
        [ "$workers" -gt 1 ] || wineserver -p
        /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$work/pytest-$(date +%s%N)" "${spread[@]}" "$@"
    )
}

# run_wine_suites <build dir>: the end-to-end suite, then the checks of Windows-only behaviour
# (its Ctrl-C and console window checks run one at a time); both run even when the first fails.
run_wine_suites() {
    local status=0
    step e2e run_wine_pytest "$1" "$wine_workers" tests/e2e || status=1
    step windows-only run_wine_pytest "$1" 1 tests/wine || status=1
    return "$status"
}

# The suites' tests mostly wait on velmora and its helpers, so they run in more workers than
# there are processors (measured in docs/windows.md).
wine_workers=${VELMORA_WINE_WORKERS:-$(( $(nproc) < 8 ? 8 : $(nproc) ))}

# configure_windows_build <build dir> <build type> <compiler flags of that type>
configure_windows_build() {
    local type_upper
    type_upper=$(tr '[:lower:]' '[:upper:]' <<<"$2")
    cmake -S "$root" -B "$1" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE="$2" \
        "-DCMAKE_CXX_FLAGS_${type_upper}=$3" >/dev/null
}
