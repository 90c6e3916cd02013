/*
 * Throttles the WARN lines for refused messages: each refusal first writes any due summary, then
 * gets its own line only when its sender (kind, IP, port) was not logged within kWindowMs and the
 * remembered senders leave room; otherwise it is only counted.
 */
#include "RefusalLog.h"

#include "Clock.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

}  // namespace

void RefusalLog::Refused(senderrule::Kind kind, uint32_t netOrderIP, uint16_t port, const char* why) {
  const int64_t now = Clock::NowMs();
  SummariseUnlogged(now);
  const Key key(static_cast<uint8_t>(kind), netOrderIP, port);
  auto it = m_LastLogged.find(key);
  // Logged less than kWindowMs ago, the sender is only counted: logged at 10000 ms and refused
  // again at 50000 ms, 40000 < 60000, so no line.
  if (it != m_LastLogged.end() && now - it->second < kWindowMs) return CountUnlogged(now);
  if (it == m_LastLogged.end() && !MakeRoom(now)) return CountUnlogged(now);
  m_LastLogged[key] = now;

  const senderrule::Row& row = senderrule::RowOf(kind);
  char ip[kIPv4TextSize];
  FormatIPv4(netOrderIP, ip);
  if (why != nullptr)
    VXLOG(s_cat.Get(), WARN, "Refused %s from %s:%u: %s\n", row.what, ip, port, why);
  else
    VXLOG(s_cat.Get(), WARN, "Refused %s from %s:%u: taken only from %s\n", row.what, ip, port, row.fromText);
}

bool RefusalLog::MakeRoom(int64_t nowMs) {
  if (m_LastLogged.size() < kMaxSenders) return true;
  for (auto it = m_LastLogged.begin(); it != m_LastLogged.end();)
    it = nowMs - it->second >= kWindowMs ? m_LastLogged.erase(it) : std::next(it);
  return m_LastLogged.size() < kMaxSenders;
}

void RefusalLog::CountUnlogged(int64_t nowMs) {
  if (m_Unlogged++ == 0) m_UnloggedSince = nowMs;
}

void RefusalLog::SummariseUnlogged(int64_t nowMs) {
  if (m_Unlogged == 0 || nowMs - m_UnloggedSince < kWindowMs) return;
  VXLOG(s_cat.Get(), WARN, "Refused %llu more messages without a line each\n",
        static_cast<unsigned long long>(m_Unlogged));
  m_Unlogged = 0;
}
