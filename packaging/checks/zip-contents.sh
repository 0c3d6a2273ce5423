#!/usr/bin/env bash
# The Windows zip holds exactly its five files: the two programs as self-contained 64-bit
# Windows executables (velmora.exe without a console), the sample configuration as in the
# repository, the scheduled task's description, and the guide with CRLF line ends and the
# release's version.
#
#   packaging/checks/zip-contents.sh ZIP VERSION
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/packaging/checks/common.sh"
zip=${1:?zip file}
version=${2:?version}

listing=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$listing" = "README-Windows.txt velmora-task.xml velmora.exe velmora.hjson zentavo-sim.exe " ] ||
    fail "$zip holds: $listing"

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

cmp -s "$unpacked/velmora.hjson" "$root/velmora.hjson" || fail "velmora.hjson differs from the repository's"

readme=$unpacked/README-Windows.txt
for text in README-Windows.txt velmora-task.xml; do
    bare_lines=$(grep -c -v $'\r$' "$unpacked/$text" || true)
    [ "$bare_lines" -eq 0 ] || fail "$text: $bare_lines lines without CRLF"
done
grep -q "^velmora $version for Windows" "$readme" || fail "README-Windows.txt does not name velmora $version"
if grep -n '@[A-Z_]*@' "$readme"; then fail "README-Windows.txt: a template placeholder was left"; fi
echo "$check_name: $zip is complete"
