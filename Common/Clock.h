// The one place where meshwave reads the wall clock.
//
// Timers, ageing, retransmission, duplicate windows and log time stamps all ask
// this facility, so a test can freeze time and move it forward by hand instead
// of sleeping.
#ifndef MESHWAVE_CLOCK_H
#define MESHWAVE_CLOCK_H

#include <cstdint>
#include <sys/time.h>

namespace Clock {

// Wall-clock microseconds since the Unix epoch (real or manual).
int64_t NowUs();
inline int64_t NowMs() { return NowUs() / 1000; }
// The same instant as a timeval (seconds and microseconds).
void Now(timeval* tv);

// Test control. A manual clock stands still until it is advanced.
void SetManual(int64_t us);
void Advance(int64_t us);
inline void AdvanceMs(int64_t ms) { Advance(ms * 1000); }
void SetSystem();
bool IsManual();

}  // namespace Clock

#endif
