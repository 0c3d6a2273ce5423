#!/usr/bin/env bash
# Builds the release packages into dist/ (the name carries the version of the top CMakeLists.txt):
#   velmora-<version>-windows-x64.zip   velmora.exe, the two stand-ins, velmora.hjson, the service scripts, README-Windows.txt
#   velmora_<version>_amd64.deb         /usr/bin/velmora, velmora.service, /etc/velmora/velmora.hjson,
#                                       the stand-ins in /usr/lib/velmora/standins
# Both are Release builds without the tests; the native one shares build-release/ with scripts/run.sh.
#
#   scripts/package.sh          both
#   scripts/package.sh --deb    the Debian package alone (its earlier zip in dist/ is left)
#
# Environment: VELMORA_RELEASE_BUILD_DIR (default build-release), VELMORA_WIN_RELEASE_BUILD_DIR
# (default build-win-release), JOBS (default: processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
native=${VELMORA_RELEASE_BUILD_DIR:-$root/build-release}
windows=${VELMORA_WIN_RELEASE_BUILD_DIR:-$root/build-win-release}
jobs=${JOBS:-$(nproc)}
only_deb=0
case ${1:-} in
    "") ;;
    --deb) only_deb=1 ;;
    *) echo "usage: scripts/package.sh [--deb]" >&2; exit 2 ;;
esac

# package <build dir> <targets> [cmake arguments...]: configure, build the targets, run CPack.
package() {
    local dir=$1 targets=$2
    shift 2
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_PACKAGE=ON "$@" >/dev/null
    # shellcheck disable=SC2086  # a list of target names
    cmake --build "$dir" -j "$jobs" --target $targets
    (cd "$dir" && cpack --config CPackConfig.cmake) >"$dir/cpack.log" 2>&1 || {
        cat "$dir/cpack.log" >&2
        echo "package.sh: CPack failed in $dir" >&2
        return 1
    }
}

# From a clean clone: the compilers and libraries (build-essential brings dpkg-dev's tools).
"$root/scripts/install-deps.sh"
mkdir -p "$root/dist"
if [ "$only_deb" = 1 ]; then
    rm -f "$root"/dist/velmora_*.deb
else
    rm -f "$root"/dist/velmora[-_]*
    package "$windows" "velmora velmora-manager-sim zentavo-sim" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake"
fi
# Debian's hardening flags (stack protector, fortify, relro and bind-now), with the build type's
# optimisation and without debug information, which would only be stripped again.
debian_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-g -O2" dpkg-buildflags --get "$1"; }
package "$native" "velmora velmora-manager-sim zentavo-sim" \
    -DCMAKE_CXX_FLAGS="$(debian_flags CPPFLAGS) $(debian_flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(debian_flags LDFLAGS)"
ls -l "$root/dist"
