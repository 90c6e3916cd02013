#!/usr/bin/env bash
# Demo (as root): builds meshwave and the stand-in servers, then runs a small
# lab in network namespaces — an index server stand-in, two relay server
# stand-ins and two meshwave clients — until Ctrl-C, which removes it again.
# Arguments go to "tests/e2e/lab.py demo" (e.g. --clients 1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${MESHWAVE_BUILD:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMESHWAVE_TESTS=OFF -DMESHWAVE_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target meshwave meshwave-log meshwave-index-standin meshwave-relay-standin
exec python3 tests/e2e/lab.py demo --build "$build" "$@"
