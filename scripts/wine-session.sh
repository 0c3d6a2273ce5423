# Sourced by the scripts that run Windows programs under Wine: a Wine prefix made fresh for the
# run in a temporary folder ($work), with no display, no installers and no debug output, removed
# when the script exits. Needs no display and asks nothing.
#
#   source "$root/scripts/wine-session.sh" NAME   # $root: the repository; NAME: of the folder, in messages
#
# The script's EXIT trap calls end_wine_session; a script that has more to do at exit sets its
# own trap and calls it from there.
wine_session_name=$1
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

# configure_windows_build <build dir> <build type> <compiler flags of that type>
configure_windows_build() {
    local type_upper
    type_upper=$(tr '[:lower:]' '[:upper:]' <<<"$2")
    cmake -S "$root" -B "$1" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE="$2" \
        "-DCMAKE_CXX_FLAGS_${type_upper}=$3" >/dev/null
}
