/*
 * Runs the loop shared by the program's endpoints and keeps their node tables, grouped by group
 * and user name. It owns the configuration, timer heap, message socket, message handler and event
 * handler, and deletes them all on destruction. Each pass resends data-packet copies, then runs
 * wakes (due timers, then waiting and dispatching through the event handler) for one window, then
 * reliable retransmission and otherActions, each step under the mutex. A periodic timer lowers
 * each node's life value and kicks out nodes already at zero, while the Touch calls restore a
 * node's life to the configured maximum.
 */
#include "CStunBase.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "BuildVariant.h"
#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "CTimerHeap.h"
#include "Clock.h"
#include "EventHandler.h"
#include "VXLOGManager.h"

namespace {
LogCategory s_cat("StunBase");
}  // namespace

// The configuration read from configPath is owned from here on and deleted by the destructor.
CStunBase::CStunBase(const char* configPath) { Construct(new CClientConfigFile(configPath)); }

void CStunBase::Construct(CClientConfigFile* config) {
  s_cat.Get();
  m_pConfig = config;
  // A missing or unreadable configuration (its reader has already told the
  // user) means there is nothing to run.
  m_iStopFlag.store(m_pConfig == nullptr || m_pConfig->GetErrorFlag() != 0 ? 1 : 0);
  m_pMsgHandler = nullptr;
  m_pEventHandler = nullptr;
  m_pMSGSock = nullptr;
  m_pTimerHeap = new CTimerHeap();
  // The heap refuses an interval of 0 or below: such a configuration turns
  // ageing off.
  if (m_pConfig != nullptr)
    m_pTimerHeap->addTimer(m_pConfig->GetLifeValueCheckInterval(), &CStunBase::AgeNodes, this, 0);
  m_MsgIdCounter = 0;
}

CStunBase::~CStunBase() {
  if (m_pTimerHeap != nullptr) {
    m_pTimerHeap->clearTimers();
    delete m_pTimerHeap;
    m_pTimerHeap = nullptr;
  }
  delete m_pMSGSock;
  m_pMSGSock = nullptr;
  delete m_pMsgHandler;
  m_pMsgHandler = nullptr;
  delete m_pEventHandler;
  m_pEventHandler = nullptr;
  delete m_pConfig;
  m_pConfig = nullptr;
  // m_StunNodeMaps goes with the members: each table deletes its records.
}

// Called once per loop pass with the mutex held; a nonzero result stops run. The base has nothing
// to do.
int CStunBase::otherActions() { return 0; }

void CStunBase::SendMessageToNode(CBiDirectionBuffer* msg, char type, const char* group, const char* user) {
  if (group == nullptr || user == nullptr || m_pMSGSock == nullptr) return;
  StunNode* node = nullptr;
  // An unknown group or user, or a null node record, drops the message silently; the socket's
  // result is not looked at either.
  if (!LookupNode(group, user, &node)) return;
  m_pMSGSock->SendMessage(msg, type, node->m_PublicIP.c_str(), node->m_PublicPort, node->m_Channel,
                          kNodeMsgRetries, nullptr);
}

void CStunBase::onSendFailed(const ACE_INET_Addr& addr) {
  char ip[INET_ADDRSTRLEN] = "";
  addr.get_host_addr(ip, sizeof(ip));
  VXLOG(s_cat.Get(), TRACE, "Message send to %s:%d failed\n", ip, addr.get_port_number());
}

void CStunBase::SendFailedCallback(void* obj, const ACE_INET_Addr& addr) {
  // Has the shape of MsgTxErrorCallback: obj is the user data given to the socket, and a null one
  // is ignored.
  if (obj != nullptr) static_cast<CStunBase*>(obj)->onSendFailed(addr);
}

// With no or a faulty configuration the stop flag starts at 1, so run returns at once; otherwise
// the flag is read before every pass and inside the wake loop.
void CStunBase::run() {
  while (m_iStopFlag.load() == 0) run_event_once();
}

void CStunBase::run_event_once() {
  if (m_pConfig == nullptr) {
    // Without a configuration a pass only sleeps.
    usleep(kNoConfigSleepMs * 1000);
    return;
  }

  VXLOG(s_cat.Get(), TRACE, "------run_event_once_1 ReTransDataPacket\n");
  {
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_pMSGSock != nullptr) m_pMSGSock->ReTransDataPacket();
  }

  if (m_pEventHandler != nullptr) {
    // The clock is read once per wake: the time after one wake serves the
    // window's test and the next wake's timers.
    int64_t nowUs = Clock::NowUs();
    // Wakes run until kWindowMs has passed since this reading. Each wake's returned time both ends
    // the loop and serves as the next wake's timer time, so the wake that ends past the deadline
    // is the last.
    const int64_t deadlineUs = nowUs + kWindowMs * 1000;
    VXLOG(s_cat.Get(), TRACE, "------run_event_once_2\n");
    do {
      if (m_iStopFlag.load() != 0) break;
      nowUs = RunWake(nowUs);
    } while (nowUs < deadlineUs);
  } else {
    // Without an event handler the pass sleeps and refreshes the log gate itself, which
    // OnWaitEnded does otherwise.
    usleep(kNoHandlerSleepMs * 1000);
    RefreshLogGateWhenDue(Clock::NowUs());
  }

  VXLOG(s_cat.Get(), TRACE, "------run_event_once_3 ReTransmitReliableMsg\n");
  if (m_pMSGSock != nullptr) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    // Checked again under the mutex: the socket may have gone meanwhile.
    if (m_pMSGSock != nullptr) m_pMSGSock->ReTransmitReliableMsg();
  }

  VXLOG(s_cat.Get(), TRACE, "------run_event_once_4 otherActions\n");
  {
    std::lock_guard<std::mutex> guard(m_Mutex);
    // A nonzero result of otherActions ends run after this pass.
    if (otherActions() != 0) m_iStopFlag.store(1);
  }
}

int64_t CStunBase::RunWake(int64_t nowUs) {
  int waitMs = -1;
  if (m_pTimerHeap != nullptr) {
    const int64_t next = m_pTimerHeap->NextDeadlineUs();
    if (next > nowUs) {
      // Nothing is due, so running the timers would only compute this wait:
      // the mutex is taken once in this wake, for the callbacks.
      if (next != CTimerHeap::kNoDeadline) waitMs = CTimerHeap::WaitMs(next - nowUs);
    } else {
      std::lock_guard<std::mutex> guard(m_Mutex);
      waitMs = m_pTimerHeap->processTimers(nowUs);
    }
  }
  // An absent or empty heap (kNoDeadline leaves -1) and a negative result of processTimers both
  // give the default wait of kWindowMs.
  if (waitMs < 0) waitMs = kWindowMs;
  // Waits without the mutex, dispatches with it. The callbacks that need the
  // time take the wake's one reading.
  Clock::WakeScope wake;
  m_pEventHandler->handleEvents(m_Mutex, waitMs);
  // The scope's single time reading becomes the caller's next now.
  return wake.NowUs();
}

void CStunBase::SetEventHandler(EventHandler* handler) {
  m_pEventHandler = handler;
  // A null handler is stored but gets no hook.
  if (handler != nullptr) handler->setWaitEndedHook(&CStunBase::OnWaitEnded, this);
}

void CStunBase::OnWaitEnded(void* self) {
  // The wake's one reading of the clock, taken now rather than by the first
  // callback that asks.
  static_cast<CStunBase*>(self)->RefreshLogGateWhenDue(Clock::WakeNowUs());
}

void CStunBase::RefreshLogGateWhenDue(int64_t nowUs) {
  // RefreshLogLevelGate runs only when m_LogGate says the time has come; otherwise a wake costs
  // just the test.
  if (m_LogGate.DueAt(nowUs)) RefreshLogLevelGate();
}

void CStunBase::AgeNodes(void* arg) {
  if (arg == nullptr) return;
  static_cast<CStunBase*>(arg)->AgeAllNodes();
}

void CStunBase::AgeAllNodes() {
  // The step is the timer's interval divided by 1000. Example: an interval of 5000 gives step 5,
  // so a life of 12 goes 12, 7, 2, -3, and the next tick kicks the node out. An interval below
  // 1000 gives a step of 0.
  const int step = m_pConfig != nullptr ? m_pConfig->GetLifeValueCheckInterval() / 1000 : 0;
  for (auto group = m_StunNodeMaps.begin(); group != m_StunNodeMaps.end();) {
    // Next iterators are taken before the step, since KickOut erases the current node from its
    // table.
    auto nextGroup = std::next(group);
    CStunNodeMap& table = group->second;
    for (auto it = table.begin(); it != table.end();) {
      auto next = std::next(it);
      StunNode* node = it->second;
      // A null entry is removed just like a node whose life is used up.
      if (node != nullptr && node->m_iLifeValue > 0) {
        node->m_iLifeValue -= step;
      } else {
        // Found silent at the previous tick already: its time is up. The name
        // is copied because removing the node frees the record that holds it.
        const std::string user = it->first;
        KickOut(group->first.c_str(), user.c_str());
      }
      it = next;
    }
    group = nextGroup;
  }
}

void CStunBase::KickOut(const char* group, const char* user) {
  if (group == nullptr || user == nullptr) return;
  VXLOG(s_cat.Get(), DEBUG, "KickOut [%s : %s]\n", group, user);
  auto it = m_StunNodeMaps.find(group);
  // An unknown group or user changes nothing.
  if (it != m_StunNodeMaps.end()) RemoveNode(it, user);
}

void CStunBase::RemoveNode(StunNodeMaps::iterator group, const char* user) {
  if (user == nullptr || group == m_StunNodeMaps.end()) return;
  CStunNodeMap& table = group->second;
  auto it = table.find(user);
  // EraseStunNode takes the entry out and frees its node record, which the ageing loop relies on
  // when it copies the name first.
  if (it != table.end()) table.EraseStunNode(it);
}

void CStunBase::KickOutByAddress(const char* ip, uint16_t port) {
  if (ip == nullptr) return;
  for (auto& group : m_StunNodeMaps) {
    CStunNodeMap& table = group.second;
    for (auto it = table.begin(); it != table.end();) {
      StunNode* node = it->second;
      // Every node at this address is removed, in every group; EraseStunNode returns the entry
      // after the erased one, so the walk goes on.
      if (node != nullptr && node->m_PublicIP == ip && node->m_PublicPort == port) {
        VXLOG_SHOWDEBUG(m_pConfig, s_cat.Get(), "Kick out %s!\n", node->m_UserName.c_str());
        it = table.EraseStunNode(it);
      } else {
        ++it;
      }
    }
  }
}

void CStunBase::TouchNode(const char* group, const char* user) {
  StunNode* node = nullptr;
  // With an unknown node or no configuration nothing changes; otherwise the life returns to the
  // configured maximum.
  if (m_pConfig != nullptr && LookupNode(group, user, &node)) RefreshNodeLife(node, m_pConfig->GetMaxLifeValue());
}

void CStunBase::TouchNodeByAddress(const char* ip, uint16_t port) {
  if (ip == nullptr || m_pConfig == nullptr) return;
  for (auto& group : m_StunNodeMaps) {
    for (auto& entry : group.second) {
      StunNode* node = entry.second;
      // Only the first node found at the address is refreshed; others at the same address keep
      // their life.
      if (node != nullptr && node->m_PublicIP == ip && node->m_PublicPort == port) {
        RefreshNodeLife(node, m_pConfig->GetMaxLifeValue());
        return;
      }
    }
  }
}

int CStunBase::LookupNode(const char* group, const char* user, StunNode** node, CStunNodeMap** table) {
  if (group == nullptr || user == nullptr) return 0;
  auto g = m_StunNodeMaps.find(group);
  if (g == m_StunNodeMaps.end()) return 0;
  // The table is written whenever the group exists, even when the lookup then returns 0 for a
  // missing or null user.
  if (table != nullptr) *table = &g->second;
  auto n = g->second.find(user);
  if (n == g->second.end() || n->second == nullptr) return 0;
  if (node != nullptr) *node = n->second;
  return 1;
}

int CStunBase::LookupNode(const std::string& group, const std::string& user, StunNode** node,
                          CStunNodeMap** table) {
  return LookupNode(group.c_str(), user.c_str(), node, table);
}

int CStunBase::LookupNodeByIP(const char* group, const char* virtualIP, StunNode** node) {
  if (group == nullptr || virtualIP == nullptr) return 0;
  auto g = m_StunNodeMaps.find(group);
  if (g == m_StunNodeMaps.end() || g->second.empty()) return 0;
  // Without an out pointer the lookup returns 0 and does not search.
  if (node == nullptr) return 0;
  *node = g->second.FindStunNodeByIP(virtualIP);
  return *node != nullptr ? 1 : 0;
}

StunNode* CStunBase::GetStunNode(const char* group, const char* user) {
  StunNode* node = nullptr;
  return LookupNode(group, user, &node) ? node : nullptr;
}

StunNode* CStunBase::GetStunNodeByIP(const char* group, const char* virtualIP) {
  StunNode* node = nullptr;
  return LookupNodeByIP(group, virtualIP, &node) ? node : nullptr;
}

const char* CStunBase::GetNodeNameByIP(const char* group, const char* virtualIP, StunNode** node) {
  if (group == nullptr || group[0] == '\0' || virtualIP == nullptr || virtualIP[0] == '\0') return nullptr;
  StunNode* found = GetStunNodeByIP(group, virtualIP);
  if (found == nullptr) return nullptr;
  if (node != nullptr) *node = found;
  // The name points into the node record and lasts only as long as the node; an empty group or
  // address text returns null before any lookup.
  return found->m_UserName.c_str();
}

void GetPathBeforeBackslash(const char* path, char* out, int len) {
  if (path == nullptr || out == nullptr || len <= 0) return;
  const char* last = strrchr(path, '\\');
  // Example: "C:\dir\file.txt" gives "C:\dir". A path without a backslash gives an empty string,
  // and a longer prefix is cut to len - 1 characters.
  size_t n = last != nullptr ? static_cast<size_t>(last - path) : 0;
  if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
  memcpy(out, path, n);
  out[n] = '\0';
}
