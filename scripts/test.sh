#!/usr/bin/env bash
# Installs what is needed, builds meshwave with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, so the fuzz targets build too) and
# meshwave32 (gcc -m32, in the nested build <build>/meshwave32), and runs the
# whole test suite through ctest: unit tests, process tests of both programs
# (meshwave32 under qemu-i386) and a bounded run of every fuzz target.
# Benchmarks are built, not run. Then the tests that run threads are built
# once more with ThreadSanitizer, in a build of their own (<build>-tsan), and
# run: a data race fails them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
build=${MESHWAVE_TEST_BUILD:-build/test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMESHWAVE_SANITIZE=ON -DMESHWAVE_FUZZ=ON -DMESHWAVE_BENCH=ON -DMESHWAVE_WITH_MESHWAVE32=ON \
  -DMESHWAVE_FUZZ_SECONDS="${MESHWAVE_FUZZ_SECONDS:-20}" >/dev/null
cmake --build "$build" -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 900

tsan=${MESHWAVE_TSAN_BUILD:-$build-tsan}
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMESHWAVE_TSAN=ON -DMESHWAVE_BENCH=OFF -DMESHWAVE_WITH_MESHWAVE32=OFF >/dev/null
cmake --build "$tsan" -j"$jobs"
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
ctest --test-dir "$tsan" -j"$jobs" --output-on-failure --timeout 900
