// The path-test scheduler: once a second it probes the three paths of the
// peers whose series is due and, when a series is complete, chooses each
// peer's path.
//
// A peer's entry (its IPLinkPath in UsrsPathMap) is made with its record and
// waits 15 s. Then one probe goes per tick and peer, at least 1 s after the
// previous one, on the paths "0", "1", "2", "0", ... until 30 were sent; at
// the first tick at least 3 s after the last probe the answers are evaluated,
// the best path id is written into the peer record (where the data path reads
// it), and the next series waits 60 hours. One tick sends at most 12 probes,
// so a large group is served over several ticks.
//
// Runs on the loop thread with the client mutex held.
#include <cstdio>
#include <cstring>

#include "AddressText.h"
#include "BuildVariant.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "IPLinkPath.h"
#include "MessageCodec.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// Probes one tick may send: the budget counts down from here, and the probe
// sent when it is already below 0 is the last (so 12 in all).
constexpr int kProbeBudget = 10;
constexpr int kProbeFillerLength = 100;
// Least time between two probes of a peer, and before the evaluation.
constexpr int kProbeGapSec = 1;
constexpr int kEvaluationGapSec = 3;

bool Later(const timeval& a, const timeval& b) { return timercmp(&a, &b, >); }

timeval PlusSeconds(const timeval& t, int seconds) {
  timeval r = t;
  r.tv_sec += seconds;
  return r;
}

// What the scheduler does with a peer's entry at one tick.
enum class ProbeResult {
  kGoOn,       // next entry
  kEndOfPass,  // this tick sends nothing more
};

}  // namespace

// ---------------------------------------------------------------------------
// UsrsPathMap

void CStunClient::AddPathMap(const char* user, int thirdPathFlag) {
  if (user == nullptr) return;
  auto it = UsrsPathMap.find(user);
  if (it != UsrsPathMap.end()) {
    delete it->second;
    it->second = nullptr;
  }
  VXLOG(kMainCategory, DEBUG, "enter AddPathMap %s %d\n", user, thirdPathFlag);
  UsrsPathMap[user] = new IPLinkPath(thirdPathFlag != 0);
}

IPLinkPath* CStunClient::FindPathMap(const char* user) {
  if (user == nullptr) return nullptr;
  auto it = UsrsPathMap.find(user);
  return it == UsrsPathMap.end() ? nullptr : it->second;
}

void CStunClient::RemovePathMap(const char* user) {
  if (user == nullptr || user[0] == '\0') return;
  auto it = UsrsPathMap.find(user);
  if (it == UsrsPathMap.end()) return;
  delete it->second;
  UsrsPathMap.erase(it);
}

void CStunClient::ClearPathMap() {
  for (auto& entry : UsrsPathMap) delete entry.second;
  UsrsPathMap.clear();
}

// ---------------------------------------------------------------------------
// The tick

void CStunClient::IPLinkTestThread_CB(void* arg) {
  VXLOG(s_cat.Get(), TRACE, "IPLinkTestThread\n");
  CStunClient* client = static_cast<CStunClient*>(arg);
  if (client == nullptr || client->m_Rank < 2) return;
  client->RunPathTests();
}

void CStunClient::RunPathTests() {
  int budget = kProbeBudget;
  timeval tick;
  Clock::Now(&tick);

  for (auto it = UsrsPathMap.begin(); it != UsrsPathMap.end();) {
    auto current = it++;  // the current entry may be erased
    const std::string& user = current->first;
    IPLinkPath* link = current->second;
    StunNode* peer = FindStunNode(user.c_str());
    if (peer == nullptr || peer->m_iSameLan != 0 || link == nullptr) {
      VXLOG(s_cat.Get(), DEBUG, "IPLinkTestThread_CB continue 1:%s\n", user.c_str());
      delete link;
      UsrsPathMap.erase(current);
      continue;
    }
    if (Later(link->m_NextTestTime, tick)) {
      VXLOG(s_cat.Get(), DEBUG, "IPLinkTestThread_CB continue 2:%s\n", user.c_str());
      continue;
    }
    const bool seriesDone = link->m_PathTestCounter >= IPLinkPath::kSeriesLength;
    if (Later(PlusSeconds(link->m_LastTestTime, seriesDone ? kEvaluationGapSec : kProbeGapSec), tick)) {
      VXLOG(s_cat.Get(), DEBUG, "IPLinkTestThread_CB continue 3:%s\n", user.c_str());
      continue;
    }
    VXLOG(s_cat.Get(), DEBUG, "IPLinkTestThread_CB m_PathTestCounter of [%s] is %d\n", user.c_str(),
          link->m_PathTestCounter);
    if (seriesDone) {
      EvaluatePaths(user, link, peer, tick);
      continue;
    }
    if (SendPathProbe(user, link, peer) != 0) return;
    // The budget is tested before it is spent: 12 probes per tick.
    if (budget < 0) return;
    --budget;
  }
}

// ---------------------------------------------------------------------------
// One probe

int CStunClient::SendPathProbe(const std::string& user, IPLinkPath* link, StunNode* peer) {
  const unsigned counter = link->m_PathTestCounter;
  const std::string msgId = std::to_string(counter);
  Clock::Now(&link->m_LastTestTime);
  VXLOG(s_cat.Get(), DEBUG, "RTT test for %s, sending PathTest msg, PathTestCounter: %u\n", user.c_str(), counter);

  char pathId[4];
  snprintf(pathId, sizeof(pathId), "%u", counter % IPLinkPath::kPathCount);
  ++link->m_PathTestCounter;
  PathInfo* path = link->FindPathInfo(pathId);
  if (path == nullptr) return -1;  // no third path: the rest of the tick waits

  timeval now;
  Clock::Now(&now);
  PathTestRecord* record = new PathTestRecord(msgId, now);
  VXLOG(s_cat.Get(), DEBUG, "IPLinkTestThread_CB send pathtest to:%s %s_%d\n", user.c_str(),
        peer->m_PublicIP.c_str(), peer->m_PublicPort);
  if (SendProbeOnPath(peer, msgId, pathId) >= 0)
    path->AddRecord(record);
  else
    delete record;
  return 0;
}

std::string CStunClient::MyServerText() const { return AddressText(m_MyServer.m_IP, m_MyServer.m_Port); }

int CStunClient::SendProbeOnPath(const StunNode* peer, const std::string& msgId, const char* pathId) {
  if (m_pMSGSock == nullptr) return -1;
  MessageBuilder msg("PathTest");
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(peer->m_UserName);
  msg.addPara(m_pConfig->GetUserName());
  msg.addPara(msgId);
  msg.addPara(pathId);
  msg.addPara(MyServerText());
  msg.addPara(std::string(kProbeFillerLength, 'a'));

  switch (pathId[0]) {
    case '0':
      if (peer->status != CAN_BE_REACHED) return -1;
      return m_pMSGSock->SendMessage(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, peer->m_PublicIP.c_str(),
                                     peer->m_PublicPort, peer->m_Channel, kServerMsgRetries, nullptr);
    case '1':
      return m_pMSGSock->SendMessage(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, m_MyServer.m_IP.c_str(),
                                     m_MyServer.m_Port, 0, kServerMsgRetries, nullptr);
    default: {
      std::string ip, port;
      if (!SplitAddressText(peer->m_ServerAddr.c_str(), &ip, &port)) return -1;
      return m_pMSGSock->SendMessage(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, ip.c_str(), PortNumber(port),
                                     0, kServerMsgRetries, nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// The evaluation

void CStunClient::EvaluatePaths(const std::string& user, IPLinkPath* link, StunNode* peer, const timeval& tick) {
  const std::string best = link->ChooseBestPath();
  peer->m_PathId = best;
  link->m_PathId = best;
  link->m_PathTestCounter = 0;
  link->m_NextTestTime = PlusSeconds(tick, IPLinkPath::kSeriesPauseSec);

  // A path without a PathInfo prints as -1.
  unsigned averages[IPLinkPath::kPathCount];
  for (int i = 0; i < IPLinkPath::kPathCount; ++i) {
    const PathInfo* path = link->FindPathInfo(kPathIds[i]);
    averages[i] = path != nullptr ? path->m_AvgRTT : 0xFFFFFFFFu;
  }
  if (buildvariant::kPathTestResultNamesChoice)
    VXLOG(s_cat.Get(), DEBUG,
          "RTT test result for Usr(%s) pathid(0): %u pathid(1): %u pathid(2): %u,finally choose %s\n",
          user.c_str(), averages[0], averages[1], averages[2], best.c_str());
  else
    VXLOG(s_cat.Get(), DEBUG, "RTT test result for Usr(%s) pathid(0): %u pathid(1): %u pathid(2): %u\n",
          user.c_str(), averages[0], averages[1], averages[2]);
}
