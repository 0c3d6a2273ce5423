#!/usr/bin/env bash
# Configures and builds one native tree. Usage: scripts/build.sh <build-dir> [Debug|Release] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?build directory}
type=${2:-Debug}
shift $(( $# >= 2 ? 2 : $# ))
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$dir"
