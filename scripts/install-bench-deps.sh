#!/usr/bin/env bash
# Installs what the full benchmark run (scripts/bench.sh) needs beyond scripts/install-deps.sh:
# the load generator, the reference web server and the timing and profiling tools.
# Idempotent and non-interactive (scripts/apt-install.sh).
set -euo pipefail

packages=(wrk nginx hyperfine linux-perf valgrind python3 procps)

exec "$(dirname "$0")/apt-install.sh" --no-service-start "${packages[@]}"
