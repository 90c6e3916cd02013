#include "RelayRateLimit.h"

#include <algorithm>
#include <cmath>

RelayRateVerdict CheckRelayRate(int32_t maxPktRate, int32_t rateBuffer, const timeval& last, const timeval& now,
                                int lengthBytes) {
  RelayRateVerdict v;
  if (maxPktRate <= 0) return v;
  v.limited = true;

  int64_t sec = static_cast<int64_t>(now.tv_sec) - last.tv_sec;
  int64_t usec = static_cast<int64_t>(now.tv_usec) - last.tv_usec;
  if (usec < 0) {
    --sec;
    usec += 1000000;
  }
  // Single precision, as peers and servers have always measured it.
  v.elapsedMs = static_cast<float>(sec) * 1000.0f + static_cast<float>(usec) / 1000.0f;

  // The drain: rate x elapsed, but never negative (a clock set back) and
  // never more than an hour's worth, which also keeps it in 64 bits.
  const int64_t cap = static_cast<int64_t>(maxPktRate) * kRelayMaxDrainMs;
  const float drain = static_cast<float>(maxPktRate) * v.elapsedMs;
  int64_t allowance = cap;
  if (std::isfinite(drain) && drain >= 0.0f && drain <= static_cast<float>(cap))
    allowance = std::min<int64_t>(static_cast<int64_t>(drain), cap);

  v.bucket = static_cast<int64_t>(rateBuffer) + static_cast<int64_t>(lengthBytes) * 8 - allowance;
  if (v.bucket > kRelayBucketBits) {
    v.allowed = false;
    return v;
  }
  v.level = static_cast<int32_t>(v.bucket < 0 ? 0 : v.bucket);
  return v;
}
