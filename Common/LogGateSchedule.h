// When the event loop reads VXLOG's level gate afresh from the log segment's
// header (RefreshLogLevelGate). Another process may write a threshold there
// at any time and nothing tells this one; reading the header in every wake
// would put its page and the manager's lock into the data path. So the loop
// reads it as a wait ends, before the wake's callbacks run:
//  - when the previous wait ended kAfterWaitUs or more before, as after
//    every wait at least that long: what was written while the loop waited
//    governs the wake that ends the wait, the datagram or frame that ended
//    it included;
//  - and at least every kEveryUs, however busy the loop: a threshold counts
//    at the latest that long after it was written.
// A loop that carries a stream wakes every few microseconds and reads the
// header only at the second pace.
#ifndef MESHWAVE_LOGGATESCHEDULE_H
#define MESHWAVE_LOGGATESCHEDULE_H

#include <cstdint>
#include <limits>

class LogGateSchedule {
 public:
  static constexpr int64_t kAfterWaitUs = 1000;
  static constexpr int64_t kEveryUs = 100000;

  // Called as each wait ends, with the wake's time (Clock:: microseconds):
  // true when the gate is to be read now.
  bool DueAt(int64_t nowUs) {
    const bool afterWait = Passed(kAfterWaitUs, m_LastWakeUs, nowUs);
    m_LastWakeUs = nowUs;
    if (!afterWait && !Passed(kEveryUs, m_LastReadUs, nowUs)) return false;
    m_LastReadUs = nowUs;
    return true;
  }

 private:
  // Whether `span` or more passed from `from` to `to`. Compared unsigned: a
  // clock set back (`to` before `from`) counts as a long time.
  static bool Passed(int64_t span, int64_t from, int64_t to) {
    return static_cast<uint64_t>(to - from) >= static_cast<uint64_t>(span);
  }

  // Long before any time the clock gives: the first call reads.
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 2;
  int64_t m_LastWakeUs = kNever;
  int64_t m_LastReadUs = kNever;
};

#endif
