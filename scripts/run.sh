#!/usr/bin/env bash
# Installs what is needed, builds meshwave (release) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${MESHWAVE_BUILD:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMESHWAVE_TESTS=OFF -DMESHWAVE_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
"$build/console/meshwave" -v
exec "$build/console/meshwave" -f examples/stun_client.conf "$@"
