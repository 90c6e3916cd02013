// A count of events allowed at once (the burst) that refills by one every
// period: the rate limit of things a stranger can make the client do.
//
// Times are milliseconds of the project clock, given by the caller. A clock
// that steps back restarts the period instead of stalling the bucket. Not
// thread-safe: its owner's lock guards it.
#ifndef MESHWAVE_TOKENBUCKET_H
#define MESHWAVE_TOKENBUCKET_H

#include <cstdint>

class TokenBucket {
 public:
  TokenBucket(int burst, int64_t periodMs) : m_Burst(burst), m_PeriodMs(periodMs), m_Tokens(burst) {}

  // Takes one token when there is one: true when the event may happen now.
  bool Take(int64_t nowMs) {
    Refill(nowMs);
    if (m_Tokens <= 0) return false;
    --m_Tokens;
    return true;
  }

 private:
  void Refill(int64_t nowMs) {
    if (!m_Started || nowMs < m_RefilledMs) {
      m_Started = true;
      m_RefilledMs = nowMs;
      return;
    }
    const int64_t earned = (nowMs - m_RefilledMs) / m_PeriodMs;
    if (earned <= 0) return;
    if (earned >= m_Burst - m_Tokens) {
      m_Tokens = m_Burst;
      m_RefilledMs = nowMs;
    } else {
      m_Tokens += static_cast<int>(earned);
      m_RefilledMs += earned * m_PeriodMs;  // the part of a period already passed counts
    }
  }

  const int m_Burst;
  const int64_t m_PeriodMs;
  int m_Tokens;
  bool m_Started = false;
  int64_t m_RefilledMs = 0;
};

#endif  // MESHWAVE_TOKENBUCKET_H
