/*
 * Keeps the probe records of each path and turns them into averages. Records belong to their
 * PathInfo, and PathInfos belong to their IPLinkPath. Each evaluation frees the records it reads,
 * so one series is consumed by one ChooseBestPath.
 */
#include "IPLinkPath.h"

#include "Clock.h"

const char* const kPathIds[IPLinkPath::kPathCount] = {"0", "1", "2"};

namespace {

// Answers a path needs in one series for its average to count.
constexpr int kFullAnswers = 10;
constexpr int kOneMissing = 9;

}  // namespace

// Example: from 10 s 900000 µs to 11 s 100000 µs gives 1 × 1000 + (−800000 / 1000) = 200 ms.
uint16_t RTTMs(const timeval& from, const timeval& to) {
  const int64_t seconds = static_cast<int64_t>(to.tv_sec) - from.tv_sec;
  const int64_t micros = static_cast<int64_t>(to.tv_usec) - from.tv_usec;
  return static_cast<uint16_t>(seconds * 1000 + micros / 1000);
}

PathTestRecord::PathTestRecord(const std::string& msgId, const timeval& sendTime)
    : m_SendTime(sendTime), m_AckTime(sendTime), m_MsgId(msgId) {}

// ---------------------------------------------------------------------------

PathInfo::~PathInfo() { ClearRecords(); }

void PathInfo::AddRecord(PathTestRecord* record) {
  if (record == nullptr) return;
  // operator[] creates a null slot for a new id, and deleting null does nothing. Re-adding the
  // stored pointer keeps it and does not free it.
  PathTestRecord*& slot = m_TestRecords[record->m_MsgId];
  if (slot != record) delete slot;
  slot = record;
}

PathTestRecord* PathInfo::FindRecord(const std::string& msgId) const {
  auto it = m_TestRecords.find(msgId);
  return it == m_TestRecords.end() ? nullptr : it->second;
}

void PathInfo::ClearRecords() {
  for (auto& entry : m_TestRecords) delete entry.second;
  m_TestRecords.clear();
}

uint16_t PathInfo::EvaluateAverage(bool direct) {
  int32_t answered = 0;
  int32_t sum = 0;
  for (const auto& entry : m_TestRecords) {
    if (!entry.second->m_bAcked) continue;
    ++answered;
    sum += entry.second->m_RTT;
  }
  ClearRecords();

  // Ten answers summing 400 ms give 40, or 20 when direct. Nine summing 360 give 40 − 1 = 39, or
  // 19 when direct, since 19.5 is truncated. Fewer than nine stay 0xFFFF, because halving needs
  // nine.
  if (answered >= kFullAnswers)
    m_AvgRTT = static_cast<uint16_t>(sum / answered);
  else if (answered == kOneMissing)
    m_AvgRTT = static_cast<uint16_t>(static_cast<uint16_t>(sum / kOneMissing) - 1);
  else
    m_AvgRTT = kUnusableRTT;
  if (direct && answered >= kOneMissing) m_AvgRTT = static_cast<uint16_t>(m_AvgRTT / 2.0);
  return m_AvgRTT;
}

// ---------------------------------------------------------------------------

IPLinkPath::IPLinkPath(bool thirdPath) {
  Clock::Now(&m_NextTestTime);
  m_NextTestTime.tv_sec += kFirstSeriesDelaySec;
  m_PathInfos["0"] = new PathInfo();
  m_PathInfos["1"] = new PathInfo();
  m_PathInfos["2"] = thirdPath ? new PathInfo() : nullptr;
}

IPLinkPath::~IPLinkPath() {
  // The null PathInfo of a two-path peer is deleted harmlessly.
  for (auto& entry : m_PathInfos) delete entry.second;
}

PathInfo* IPLinkPath::FindPathInfo(const char* pathId) const {
  // Returning early keeps a null pointer from being turned into a std::string key.
  if (pathId == nullptr || pathId[0] == '\0') return nullptr;
  auto it = m_PathInfos.find(pathId);
  return it == m_PathInfos.end() ? nullptr : it->second;
}

std::string IPLinkPath::ChooseBestPath() {
  std::string best = "1";
  uint16_t minimum = kUnusableRTT;
  for (const char* id : kPathIds) {
    PathInfo* path = FindPathInfo(id);
    if (path == nullptr) continue;
    // Every present path is evaluated, and so cleared, even when it is not chosen.
    const uint16_t average = path->EvaluateAverage(id[0] == '0');
    if (average < minimum) {
      minimum = average;
      best = id;
    }
  }
  return best;
}
