#!/usr/bin/env bash
# The Windows zip holds exactly its files: the three programs as self-contained 64-bit Windows
# executables (velmora.exe without a console, the two stand-ins console programs), the sample
# configuration as in the repository, the service's install and uninstall scripts, and the guide
# with the release's version; every text file in it with CRLF line ends.
#
#   packaging/checks/zip-contents.sh ZIP VERSION
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/packaging/checks/common.sh"
zip=${1:?zip file}
version=${2:?version}

programs="velmora-manager-sim.exe velmora.exe zentavo-sim.exe"
texts="README-Windows.txt install-service.cmd uninstall-service.cmd velmora.hjson"
listing=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
expected=$(printf '%s\n' $programs $texts | sort | tr '\n' ' ')
[ "$listing" = "$expected" ] || fail "$zip holds: $listing; expected: $expected"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked"

# expect_executable FILE KIND: KIND is what file(1) says of its subsystem, GUI or console.
expect_executable() {
    local description
    description=$(file -b "$unpacked/$1")
    [[ $description == "PE32+ executable ($2) x86-64"* ]] || fail "$1 is: $description"
    # Statically linked: no mingw runtime DLL (libstdc++-6.dll, libwinpthread-1.dll, ...) to ship.
    if x86_64-w64-mingw32-objdump -p "$unpacked/$1" | grep -i 'DLL Name: lib'; then
        fail "$1 needs a mingw runtime DLL"
    fi
}
expect_executable velmora.exe GUI
expect_executable zentavo-sim.exe console
expect_executable velmora-manager-sim.exe console

for text in $texts; do
    bare_lines=$(grep -c -v $'\r$' "$unpacked/$text" || true)
    [ "$bare_lines" -eq 0 ] || fail "$text: $bare_lines lines without CRLF"
    if grep -n '@[A-Z_]*@' "$unpacked/$text"; then fail "$text: a template placeholder was left"; fi
done
cmp -s <(tr -d '\r' <"$unpacked/velmora.hjson") "$root/velmora.hjson" || fail "velmora.hjson differs from the repository's"
for script in install-service.cmd uninstall-service.cmd; do
    cmp -s <(tr -d '\r' <"$unpacked/$script") "$root/packaging/windows/$script" || fail "$script differs from the repository's"
done
grep -q "^velmora $version for Windows" "$unpacked/README-Windows.txt" || fail "README-Windows.txt does not name velmora $version"
echo "$check_name: $zip is complete"
