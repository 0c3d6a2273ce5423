#!/usr/bin/env bash
# Installs what is missing, builds velmora and runs it in ./run (log in ./run/velmora.log).
# Stop it with Ctrl-C, or by creating the file ./run/quit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build-release" Release -DVELMORA_TESTS=OFF
mkdir -p "$root/run"
cd "$root/run"
echo "velmora: status page on http://localhost:7785/ - log in run/velmora.log - stop with Ctrl-C"
exec "$root/build-release/src/velmora" --log-path velmora.log "$@"
