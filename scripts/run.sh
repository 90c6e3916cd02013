#!/usr/bin/env bash
# Installs what is needed, builds meshwave and meshwave32 (release) and runs
# one of them with the example configuration: meshwave, or meshwave32 when the
# first argument is "--32" (under qemu-i386 where the host cannot run i386
# programs itself). Further arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
program=meshwave
if [ "${1:-}" = "--32" ]; then program=meshwave32; shift; fi
bash scripts/install-deps.sh
build=${MESHWAVE_BUILD:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMESHWAVE_TESTS=OFF -DMESHWAVE_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
meshwave=("$build/console/meshwave")
meshwave32=("$build/meshwave32/meshwave32")
"${meshwave32[@]}" -v >/dev/null 2>&1 || meshwave32=(qemu-i386 "${meshwave32[@]}")
"${meshwave[@]}" -v
"${meshwave32[@]}" -v
if [ "$program" = meshwave32 ]; then
  exec "${meshwave32[@]}" -f examples/stun_client.conf "$@"
fi
exec "${meshwave[@]}" -f examples/stun_client.conf "$@"
