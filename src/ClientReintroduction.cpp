// What the client does when a reliable message could not be delivered, and
// how it gets a lost peer back.
//
// The message socket gives a destination up after the last retransmission of
// the message at the head of its queue and calls msg_tx_error_dealer. When the
// destination is the current server, the server is lost and the client looks
// for one again. When it is a peer's public address, the direct path to that
// peer is gone: the record is marked unreachable and a chain of one-shot
// timers asks the server to introduce the peer again, so that both sides
// learn fresh addresses. The chain makes at most kReIntroduceRetries + 1
// attempts and ends as soon as the peer is reachable again or gone. The side
// whose user name sorts greater asks first, so that two peers that lost each
// other do not both ask at once.
//
// Runs on the loop thread with the client mutex held: the dealer from the
// socket's retransmission step, the callbacks from the timer heap.
#include <cstring>
#include <memory>
#include <string>

#include "BuildVariant.h"
#include "CStunClient.h"
#include "CTimerHeap.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// A chain without retries has no counter worth showing.
void LogReIntroduceAsk(const std::string& user, int counter) {
  if (CStunClient::kReIntroduceRetries > 0)
    VXLOG(s_cat.Get(), TRACE, "Ask server to re-introduce %s to me! iCounter[%d]\n", user.c_str(), counter);
  else
    VXLOG(s_cat.Get(), TRACE, "Ask server to re-introduce %s to me!\n", user.c_str());
}

}  // namespace

void msg_tx_error_dealer(void* userData, const ACE_INET_Addr& addr) {
  char ip[INET_ADDRSTRLEN] = "";
  addr.get_host_addr(ip, sizeof(ip));
  VXLOG(s_cat.Get(), TRACE, "Message send to %s:%d failed\n", ip, addr.get_port_number());
  if (userData == nullptr) return;
  CStunClient* client = static_cast<CStunClient*>(userData);
  // The server is lost when a message to it was given up (whatever port it
  // went to); while a login is pending the login timer covers that instead.
  const char* serverIP = client->GetConfig()->GetServerIP();
  if (strcmp(serverIP, ip) == 0 && client->GetClientStatus() != LOGINING_STATUS) {
    VXLOG(s_cat.Get(), TRACE, "Message send to server failed, server may crash!\n");
    client->change_status(RX_SERVER_QUIT_EVENT, 0);
    VXLOG(s_cat.Get(), TRACE,
          "Received RX_SERVER_QUIT_EVENT, calling change_status in function %s(line:%u) of file %s (current "
          "status:%d)\n",
          __func__, __LINE__, __FILE__, client->GetClientStatus());
    return;
  }
  client->PeerSendFailed(ip, addr.get_port_number());
}

void CStunClient::PeerSendFailed(const char* ip, uint16_t port) {
  for (auto& group : m_StunNodeMaps) {
    for (auto& entry : group.second) {
      StunNode* peer = entry.second;
      if (peer->m_PublicIP != ip || peer->m_PublicPort != port) continue;
      const int before = peer->status;
      peer->change_status(NODE_TX_FAILED_EVENT);
      // Only the loss of a working path starts a chain; a peer never reached
      // or already lost has one running or needs none.
      if (before == CAN_BE_REACHED && peer->status != CAN_BE_REACHED &&
          ReIntroduceTimerMap.count(peer->m_UserName) == 0) {
        VXLOG(s_cat.Get(), TRACE, "CAN_BE_REACHED Start a timer to send xxx message to server \n");
        peer->m_iSameLan = 0;
        const bool asksFirst = strcmp(m_pConfig->GetUserName(), peer->m_UserName.c_str()) > 0;
        StartReIntroduction(peer->m_UserName, kReIntroduceRetries, asksFirst ? kReIntroduceFirstMs : kReIntroduceMs);
      }
      break;  // one record per group
    }
  }
}

void CStunClient::CheckOldNode(const char* user) {
  const StunNode* old = FindStunNode(user);
  if (old == nullptr || old->status != CAN_BE_REACHED) return;
  StartReIntroduction(old->m_UserName, kReIntroduceRetries, kReIntroduceMs);
}

void CStunClient::StartReIntroduction(const std::string& user, int counter, int delayMs) {
  if (m_pTimerHeap == nullptr) return;
  if (m_ReIntroduceReqs.size() >= kMaxPendingReIntroductions) {
    VXLOG(s_cat.Get(), WARN, "Too many re-introductions pending, not asking again for %s\n", user.c_str());
    return;
  }
  std::unique_ptr<ReIntroduceReq> request(new ReIntroduceReq{this, user, counter});
  TimerHandle* timer = m_pTimerHeap->addTimer(delayMs, &CStunClient::ReIntroduce_CB, request.get(), 1);
  if (timer == nullptr) return;
  const ReIntroduceReq* key = request.get();
  m_ReIntroduceReqs.emplace(key, std::move(request));
  ReIntroduceTimerMap[user] = timer;
}

void CStunClient::ReIntroduce_CB(void* arg) {
  if (arg == nullptr) return;
  const ReIntroduceReq* request = static_cast<const ReIntroduceReq*>(arg);
  CStunClient* client = request->client;
  if (client == nullptr) return;
  auto owned = client->m_ReIntroduceReqs.find(request);
  if (owned == client->m_ReIntroduceReqs.end()) return;
  std::string user = std::move(owned->second->user);
  const int counter = owned->second->counter;
  client->m_ReIntroduceReqs.erase(owned);
  client->AskServerToReIntroduceMe(std::move(user), counter);
}

void CStunClient::AskServerToReIntroduceMe(std::string user, int counter) {
  VXLOG(s_cat.Get(), TRACE, "CStunClient::AskServerToReIntroduceMe: start \n");
  ReIntroduceTimerMap.erase(user);  // the timer that brought us here has fired

  const StunNode* peer = FindStunNode(user.c_str());
  if (user.empty()) {
    VXLOG(s_cat.Get(), WARN, "CStunClient::AskServerToReIntroduceMe: goto  Out_AskServerToReIntroduceMe\n");
  } else if (m_pConfig->GetForceForward() != 1 && peer != nullptr && peer->status != CAN_BE_REACHED) {
    LogReIntroduceAsk(user, counter);
    AskServerIntroductPeer(user, 1);
    if (counter > 0) StartReIntroduction(user, counter - 1, kReIntroduceMs);
  }
  // Any other case ends the chain: peers are never recorded with
  // ForceForward 1, and a peer gone or reachable again needs no introduction.
  VXLOG(s_cat.Get(), TRACE, "AskServerToReIntroduceMe: end\n");
}
