#!/usr/bin/env bash
# Builds both release packages (scripts/package.sh) and checks them as their users get them:
# the zip's contents, the zip's velmora.exe and the Windows guide under Wine, and the .deb
# through lintian and a real install, run and removal (as root only; skipped otherwise).
#
#   scripts/test-packages.sh
#
# Environment: as scripts/package.sh (VELMORA_RELEASE_BUILD_DIR, JOBS).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
native=${VELMORA_RELEASE_BUILD_DIR:-$root/build-release}

"$root/scripts/apt-install.sh" lintian unzip file curl
"$root/scripts/package.sh"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$native/CMakeCache.txt")
[ -n "$version" ] || { echo "test-packages.sh: no project version in $native/CMakeCache.txt" >&2; exit 1; }
zip=$root/dist/velmora-$version-windows-x64.zip
deb=$root/dist/velmora_${version}_$(dpkg --print-architecture).deb

"$root/packaging/checks/zip-contents.sh" "$zip" "$version"
"$root/packaging/checks/windows-guide.sh" "$zip" "$version"
"$root/packaging/checks/deb-install.sh" "$deb" "$version"
