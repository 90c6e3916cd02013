// The log of messages that the sender rule (SenderRule.h) refused.
//
// A forger can send thousands of datagrams a second; one WARN line each would
// push everything else out of the log ring. So a refusal is logged once per
// kind and sender (IP and port) per minute; the rest are counted and summed
// up in one line a minute later. The senders remembered are bounded
// (kMaxSenders): a refusal from a sender beyond them is only counted, so
// neither memory nor the lines written grow with the number of senders.
//
// Time comes from the project clock. Not thread-safe: the client's loop
// thread uses it with the client mutex held.
#ifndef MESHWAVE_REFUSALLOG_H
#define MESHWAVE_REFUSALLOG_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>

#include "SenderRule.h"

class RefusalLog {
 public:
  // Senders (kind, IP and port) remembered at once.
  static constexpr size_t kMaxSenders = 64;
  // A sender's kind is logged at most once in this time.
  static constexpr int64_t kWindowMs = 60000;

  // One refused message of `kind` from `netOrderIP`:`port`. `why` is the
  // reason shown; null shows the senders the kind's row accepts.
  void Refused(senderrule::Kind kind, uint32_t netOrderIP, uint16_t port, const char* why = nullptr);

  size_t SendersRemembered() const { return m_LastLogged.size(); }

 private:
  typedef std::tuple<uint8_t, uint32_t, uint16_t> Key;  // kind, IP, port

  // Room for one more sender: forgets those whose window has passed.
  bool MakeRoom(int64_t nowMs);
  void CountUnlogged(int64_t nowMs);
  // The line for the refusals not logged, once their window has passed.
  void SummariseUnlogged(int64_t nowMs);

  std::map<Key, int64_t> m_LastLogged;  // when each was last logged, ms
  uint64_t m_Unlogged = 0;
  int64_t m_UnloggedSince = 0;
};

#endif  // MESHWAVE_REFUSALLOG_H
