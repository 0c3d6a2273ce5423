#!/usr/bin/env bash
# Configures and builds one native tree with Ninja; every build of the scripts goes through here.
#
#   scripts/build.sh [--target NAME]... <build-dir> [Debug|Release] [extra cmake args...]
#
# --target builds only the named targets and what they need; without it, everything. Extra
# arguments go to cmake's configure step (-DVELMORA_SANITIZE=thread, -DCMAKE_CXX_COMPILER=clang++).
# VELMORA_BUILD_JOBS, when set, bounds the compilations at once (Ninja's default: processors + 2),
# for a build that runs beside others.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
targets=()
while [[ ${1:-} == --target ]]; do
  targets+=(--target "${2:?scripts/build.sh: --target needs a name}")
  shift 2
done
dir=${1:?usage: scripts/build.sh [--target NAME]... <build-dir> [Debug|Release] [extra cmake args...]}
type=${2:-Debug}
shift $(( $# >= 2 ? 2 : $# ))
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$dir" "${targets[@]}" ${VELMORA_BUILD_JOBS:+-j "$VELMORA_BUILD_JOBS"}
