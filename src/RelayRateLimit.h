// The relay rate limit: a token bucket, in bits, for the data packets that
// the client asks a server to relay (packets sent directly to peers are not
// limited).
//
// Every relayed packet adds its size in bits, the time since the last relayed
// packet drains `maxPktRate` bits per millisecond, and a packet that would
// lift the level above the ceiling of 40960 bits (5120 bytes) is dropped. The
// client keeps the level and the time of the last relayed packet; this is the
// arithmetic alone, free of client state, so it can be checked on its own.
//
// A plain function; any thread.
#ifndef MESHWAVE_RELAYRATELIMIT_H
#define MESHWAVE_RELAYRATELIMIT_H

#include <sys/time.h>

#include <cstdint>

constexpr int32_t kRelayBucketBits = 40960;
// The most the elapsed time can drain: one hour at the rate.
constexpr int64_t kRelayMaxDrainMs = 3600000;

struct RelayRateVerdict {
  bool allowed = true;
  // The bucket's level after the packet (meaningful only when allowed and
  // limited).
  int32_t level = 0;
  // False when there is no limit (maxPktRate 0 or less): the level is then
  // not computed at all.
  bool limited = false;
  // For the log lines: the elapsed milliseconds and the level before the
  // ceiling test.
  float elapsedMs = 0;
  int64_t bucket = 0;
};

// Whether a packet of `lengthBytes` may be relayed at `now`, given the
// bucket's level `rateBuffer` after the packet relayed at `last`.
RelayRateVerdict CheckRelayRate(int32_t maxPktRate, int32_t rateBuffer, const timeval& last, const timeval& now,
                                int lengthBytes);

#endif  // MESHWAVE_RELAYRATELIMIT_H
