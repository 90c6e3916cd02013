/*
 * Reads the time factor from the environment once, on first use, and keeps it in a function-local
 * static; ScaledMs and DeadlineAfterMs multiply by it. A bad setting aborts the whole test program
 * instead of running with a guessed factor.
 */
#include "TimeFactor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

double TimeFactor() {
  static const double factor = [] {
    const char* text = getenv("MESHWAVE_TIME_FACTOR");
    if (text == nullptr || *text == '\0') {
      const char* ci = getenv("CI");
      return ci != nullptr && strcmp(ci, "true") == 0 ? 3.0 : 1.0;
    }
    char* end = nullptr;
    const double value = strtod(text, &end);
    // The whole text must be a number; "2x", or a value of 0 or above 100, is refused.
    if (*end != '\0' || !(value > 0 && value <= 100)) {
      fprintf(stderr, "MESHWAVE_TIME_FACTOR must be a number above 0 and at most 100, not \"%s\"\n", text);
      abort();
    }
    return value;
  }();
  return factor;
}

int ScaledMs(int ms) { return static_cast<int>(ms * TimeFactor()); }

std::chrono::steady_clock::time_point DeadlineAfterMs(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(ms));
}

}  // namespace testsupport
