#!/usr/bin/env bash
# Builds velmora.exe, the sender stand-in and the two host programs for Windows and runs the
# smoke tests of tests/wine/ against them under Wine, in a Wine prefix made fresh for this run and
# removed afterwards. Asks nothing; the one test that looks for windows starts its own Xvfb.
#
#   scripts/test-wine-e2e.sh [pytest arguments...]
#
# Environment: VELMORA_WIN_E2E_BUILD_DIR (default build-win-e2e), JOBS (default: processors).
# The exit status is pytest's.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_WIN_E2E_BUILD_DIR:-$root/build-win-e2e}
jobs=${JOBS:-$(nproc)}

source "$root/scripts/wine-session.sh" test-wine-e2e

configure_windows_build "$build" Debug -O1
ninja -C "$build" -j "$jobs" velmora sender_standin console_host gui_host

create_wine_prefix
# Ending the session that made the prefix writes its registry to disk, where the test that
# copies the prefix finds it (a running wineserver saves it only now and then).
wineserver -k
# One wineserver for the whole run instead of one per test.
wineserver -p

export VELMORA_BIN=$build/src/velmora.exe
export SENDER_STANDIN=$build/tests/support/sender_standin.exe
export CONSOLE_HOST=$build/tests/wine/console_host.exe
export GUI_HOST=$build/tests/wine/gui_host.exe
status=0
(cd "$root/tests/wine" && /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$work/pytest" "$@") || status=$?
exit "$status"
