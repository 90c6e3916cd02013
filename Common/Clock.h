// The one place where meshwave reads the wall clock.
//
// Timers, ageing, retransmission, duplicate windows and log time stamps all ask
// this facility, so a test can freeze time and move it forward by hand instead
// of sleeping.
#ifndef MESHWAVE_CLOCK_H
#define MESHWAVE_CLOCK_H

#include <cstdint>
#include <sys/time.h>

#include "HotPath.h"

namespace Clock {

// Wall-clock microseconds since the Unix epoch (real or manual).
int64_t NowUs();
inline int64_t NowMs() { return NowUs() / 1000; }
// The same instant as a timeval (seconds and microseconds).
void Now(timeval* tv);

// One wake of the event loop reads the clock once. While a WakeScope is open
// on a thread, WakeNowUs() on that thread reads the clock the first time it
// is asked and then answers that reading until the scope closes; without an
// open scope (or on another thread) it reads the clock every time. The loop
// opens one around each wait and its callbacks, which handle one datagram
// and one frame at most, so the reading is never older than that work.
MW_PER_FRAME int64_t WakeNowUs();
MW_PER_FRAME void WakeNow(timeval* tv);

class WakeScope {
 public:
  MW_PER_FRAME WakeScope();
  // Closes the scope; a scope open before it is open again.
  MW_PER_FRAME ~WakeScope();
  WakeScope(const WakeScope&) = delete;
  WakeScope& operator=(const WakeScope&) = delete;

  // The wake's reading, taken now when nothing asked for it yet.
  int64_t NowUs() const { return WakeNowUs(); }

 private:
  bool m_bOuterOpen;
  int64_t m_OuterUs;
};

// Test control. A manual clock stands still until it is advanced.
void SetManual(int64_t us);
void Advance(int64_t us);
inline void AdvanceMs(int64_t ms) { Advance(ms * 1000); }
void SetSystem();

}  // namespace Clock

#endif
