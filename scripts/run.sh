#!/usr/bin/env bash
# The demo (as root; it installs what it needs first): builds meshwave, its
# log viewer and the two stand-in servers (release), then runs a small lab in
# network namespaces — an index server stand-in, two relay server stand-ins
# and two meshwave clients — in which the first client pings the second one's
# virtual address. It prints the result and how to read each client's log,
# and removes the lab again. "--keep" keeps the lab running until Ctrl-C;
# other arguments go to "tests/e2e/lab.py demo" (e.g. --clients 3).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${MESHWAVE_BUILD:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMESHWAVE_TESTS=OFF -DMESHWAVE_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target meshwave meshwave-log meshwave-index-standin meshwave-relay-standin \
  >/dev/null
"$build/console/meshwave" -v
exec python3 tests/e2e/lab.py demo --build "$build" "$@"
