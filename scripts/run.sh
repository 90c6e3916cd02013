#!/usr/bin/env bash
# Installs what is needed, builds meshwave and meshwave32 (release) and runs
# the demo (as root): a small lab in network namespaces — an index server
# stand-in, two relay server stand-ins and two meshwave clients — in which the
# first client pings the second one's virtual address. It prints the result
# and how to read each client's log, and removes the lab again. "--keep"
# keeps the lab running until Ctrl-C; other arguments go to
# "tests/e2e/lab.py demo" (e.g. --clients 3).
#
# "--32" as the first argument runs meshwave32 with the example configuration
# instead (under qemu-i386 where the host cannot run i386 programs itself);
# further arguments then go to that program.
set -euo pipefail
cd "$(dirname "$0")/.."
program=demo
if [ "${1:-}" = "--32" ]; then program=meshwave32; shift; fi
bash scripts/install-deps.sh
build=${MESHWAVE_BUILD:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMESHWAVE_TESTS=OFF -DMESHWAVE_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
meshwave=("$build/console/meshwave")
meshwave32=("$build/meshwave32/meshwave32")
"${meshwave32[@]}" -v >/dev/null 2>&1 || meshwave32=(qemu-i386 "${meshwave32[@]}")
"${meshwave[@]}" -v
"${meshwave32[@]}" -v
if [ "$program" = meshwave32 ]; then
  exec "${meshwave32[@]}" -f examples/stun_client.conf "$@"
fi
exec python3 tests/e2e/lab.py demo --build "$build" "$@"
