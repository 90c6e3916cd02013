// The tests' one time factor, apart from the rest of the test support so that
// the fuzz targets and benchmarks that share the tests' client set-up can use
// it too.
#ifndef MESHWAVE_TESTS_TIMEFACTOR_H
#define MESHWAVE_TESTS_TIMEFACTOR_H

#include <chrono>

namespace testsupport {

// The one factor by which every deadline of the tests that start processes
// or threads and wait for them grows (the e2e harness reads the same):
// MESHWAVE_TIME_FACTOR, else 3 under CI=true (CI runs on 2 cores beside
// other work), else 1. A deadline only bounds how long a broken test takes:
// waits poll and end as soon as their condition holds.
double TimeFactor();
// `ms`, a deadline on an idle machine, as it holds here.
int ScaledMs(int ms);
// The steady clock's time `ms` (scaled) from now: the end of a polled wait.
std::chrono::steady_clock::time_point DeadlineAfterMs(int ms);

}  // namespace testsupport

#endif  // MESHWAVE_TESTS_TIMEFACTOR_H
