#include <benchmark/benchmark.h>

#include "VXLOGManager.h"

namespace {
LogCategory g_benchCat("Bench");

// A log call below the category's level: one IsEnabled test, no formatting.
void BM_LogFilteredOut(benchmark::State& state) {
  uint8_t cat = g_benchCat.Get();
  for (auto _ : state) VXLOG(cat, DEBUG, "filtered %d %s\n", 42, "text");
}
BENCHMARK(BM_LogFilteredOut);

// A log call that formats a record into the shared-memory ring.
void BM_LogWritten(benchmark::State& state) {
  uint8_t cat = g_benchCat.Get();
  for (auto _ : state) VXLOG(cat, INFO, "written %d %s\n", 42, "a line of ordinary length for a log record");
}
BENCHMARK(BM_LogWritten);
}  // namespace
