// The peer sweep that runs with every heartbeat check: it keeps the paths to
// the peers open and lists who is online for the heartbeat.
//
// A peer reached directly gets a Hello once its last contact is older than
// heartBeatToPeersTxInterval. A peer that is not reached directly but whose
// server carried a path test for us gets a short keep-alive PathTest through
// that server, and its life is cut to 30 s: unless it answers, it ages out
// soon. The list names every peer with ":1|" (reached directly) or ":0|".
//
// Runs on the loop thread with the client mutex held.
#include <algorithm>
#include <string>

#include "AddressText.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "MessageCodec.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// Life left to a peer that is kept alive only through its server.
constexpr int kKeepAliveLifeSec = 30;
const char kKeepAliveFiller[] = "aaaaaaaaaa";

}  // namespace

std::string CStunClient::SendHelloMessageToOtherOnLineClients() {
  VXLOG(s_cat.Get(), TRACE, "SendHelloMessageToOtherOnLineClients\n");
  std::string online;
  if (m_pMSGSock == nullptr || m_pConfig == nullptr || m_pStunNodes == nullptr) return online;

  timeval now;
  Clock::Now(&now);
  timeval due = now;
  due.tv_sec -= m_pConfig->GetHeartBeatToPeersTxInterval() / 1000;
  const int maxLife = m_pConfig->GetMaxLifeValue();

  for (auto& entry : *m_pStunNodes) {
    StunNode* peer = entry.second;
    const bool reachable = peer->status == CAN_BE_REACHED;
    if (reachable) {
      if (timercmp(&peer->m_LastContactTime, &due, <) &&
          SendHelloMessage(peer->m_PublicIP.c_str(), peer->m_PublicPort, peer->m_Channel, peer->m_iSameLan != 0,
                           false, CMessageSock::RELIABLE_MSG) == 0)
        Clock::Now(&peer->m_LastContactTime);
    } else if (peer->m_iPeerServerFlag != 0 && !peer->m_ServerAddr.empty() &&
               static_cast<int64_t>(peer->m_iLifeValue) + kKeepAliveLifeSec < maxLife) {
      peer->m_iLifeValue = std::min(peer->m_iLifeValue, kKeepAliveLifeSec);
      SendKeepAliveProbe(peer);
    }
    online += peer->m_UserName + (reachable ? ":1|" : ":0|");
  }
  return online;
}

void CStunClient::SendKeepAliveProbe(const StunNode* peer) {
  MessageBuilder msg("PathTest");
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(peer->m_UserName);
  msg.addPara(m_pConfig->GetUserName());
  msg.addPara("0");
  msg.addPara("2");
  msg.addPara(MyServerText());
  msg.addPara(kKeepAliveFiller);
  std::string ip, port;
  if (!SplitAddressText(peer->m_ServerAddr.c_str(), &ip, &port)) return;
  m_pMSGSock->SendMessage(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, ip.c_str(), PortNumber(port), 0,
                          kServerMsgRetries, nullptr);
}
