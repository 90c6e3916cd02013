// Hello: how two peers open the direct path between them.
//
// After an introduction each side greets the other's public address and, as
// LAN probes, every address of the other's local list. The first Hello that
// gets through makes the receiver's record reachable and is answered with a
// reply Hello, which makes the sender's record reachable too. A reply to a
// LAN probe that arrives from a private address shows that both sit on the
// same LAN. A peer that greets first gets a record when the client is logged
// in.
//
// Every Hello comes from the network: its sender may be anyone, its address
// list anything. The probes one list can cause are bounded (kMaxLanProbes).
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BuildVariant.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "MessageCodec.h"
#include "StringUtils.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

bool BeginsWith1(const char* flag) { return flag != nullptr && flag[0] == '1'; }

}  // namespace

int CStunClient::SendHelloMessage(const char* ip, uint16_t port, uint16_t channel, bool lanProbe, bool reply,
                                  char type) {
  VXLOG(s_cat.Get(), TRACE, "SendHelloMessage pip=%s\n", OrEmpty(ip));
  if (m_pConfig->GetForceForward() == 1 || ip == nullptr || ip[0] == '\0') return -1;
  VXLOG(s_cat.Get(), TRACE, "Now send hello message to %s/%d\n", ip, port);

  char server[30];
  snprintf(server, sizeof(server), "%s:%u", m_pConfig->GetServerIP(), m_pConfig->GetServerPort());
  const char* localInfo = m_pConfig->GetLocalInfo();
  MessageBuilder msg("Hello");
  msg.addPara(m_pConfig->GetUserName());
  msg.addPara(m_IPMaskPair.GetIP());
  msg.addPara(lanProbe ? "1" : "0");
  msg.addPara(ISPIdentityCode);
  msg.addPara(reply ? "1" : "0");
  msg.addPara(kClientVersion);
  msg.addPara(OrEmpty(localInfo));
  msg.addPara(server);
  if (m_pMSGSock == nullptr) return -1;
  m_pMSGSock->SendMessage(msg.getMsgBuffer(), type, ip, port, channel, kServerMsgRetries, nullptr);
  return 0;
}

void CStunClient::SendHelloToAddrList(const char* ip, uint16_t port, const char* localAddrs) {
  if (localAddrs != nullptr && localAddrs[0] != '\0') {
    // "<port>,<address>,...,": the parser works in place, on a copy.
    std::vector<char> list(localAddrs, localAddrs + strlen(localAddrs) + 1);
    MsgParser parser(list.data(), static_cast<int>(list.size()), ',', ' ');
    const char* first = parser.getFirstPara();
    if (first != nullptr && first[0] != '\0') {
      const uint16_t lanPort = static_cast<uint16_t>(atoi(first));
      int probes = 0;
      for (const char* item = parser.getNextPara(); item != nullptr && probes < kMaxLanProbes;
           item = parser.getNextPara(), ++probes)
        SendHelloMessage(item, lanPort, 0, true, false, CMessageSock::RELIABLE_MSG);
    }
  }
  VXLOG_SHOWDEBUG(m_pConfig, s_cat.Get(), "Now send message to \"%s:(%u-%u)\"\n", OrEmpty(ip), port, port + 1u);
  if (port != 0 && port != 65535) SendHelloMessage(ip, port, 0, false, false, CMessageSock::RELIABLE_MSG);
}

void CStunClient::RxHello(const char* user, const char* virtualIP, const char* lanProbe, const char* ispCode,
                          const char* replyFlag, const char* version, const char* localAddrs,
                          const char* serverAddr) {
  if (m_pMSGSock == nullptr || user == nullptr || virtualIP == nullptr) return;
  const ACE_INET_Addr& sender = m_pMSGSock->getLastSender();
  char srcIP[kIPv4TextSize];
  FormatIPv4(htonl(sender.get_ip_address()), srcIP);
  const uint16_t srcPort = sender.get_port_number();
  const uint16_t channel = m_pMSGSock->getLastChannel();
  VXLOG(s_cat.Get(), TRACE, "RX Hello from: \"%s(InterIP:%s,ExtAddr:%s/%d)\" ->[%u]\n", user, virtualIP, srcIP,
        srcPort, channel);

  if (m_pStunNodes == nullptr) return;
  const uint32_t mask = m_IPMaskPair.GetMaskAddr();
  if ((m_IPMaskPair.GetIPAddr() & mask) != (inet_addr(virtualIP) & mask) ||
      strcmp(user, m_pConfig->GetUserName()) == 0)
    return;
  VXLOG(s_cat.Get(), TRACE, "We are in the same Virtual LAN\n");

  StunNode* peer = FindStunNode(user);
  const bool known = peer != nullptr;
  if (!known) {
    // A peer that greets first: recorded once logged in, and only when it
    // may be a member of this LAN.
    const bool classmate = ClassmateMap.empty() || (ClassmateMap.count(virtualIP) != 0 &&
                                                    ClassmateMap[virtualIP] == user);
    if (m_iStatus == LOGINED_STATUS && classmate) {
      CreateNewStunNode(user, virtualIP, srcIP, srcPort, ispCode, serverAddr, version, 0, channel);
      if (localAddrs != nullptr) SendHelloToAddrList(srcIP, srcPort, localAddrs);
    }
  } else {
    if (peer->status == CAN_BE_REACHED) return;  // the path is open already
    if (peer->change_status(NODE_RX_HELLO_EVENT) != 0) {
      LogRefusedChange("RxHello", __LINE__, __FILE__);
      return;
    }
    TouchNode(m_pConfig->GetGroupName(), user);
    const bool fromPrivate = IsPrivateIP(srcIP);
    if (peer->m_iSameLan == 0 || fromPrivate) {
      if (BeginsWith1(lanProbe) && BeginsWith1(replyFlag) && fromPrivate) {
        VXLOG(s_cat.Get(), TRACE, "We are in the same LAN: %s:%u\n", srcIP, srcPort);
        peer->m_iSameLan = 1;
      }
      // A peer reached on a port of its own choosing keeps its address.
      if (peer->m_AltPort == 0) {
        if (peer->m_PublicIP != srcIP) {
          UpdateServerRoute(srcIP, peer->m_PublicIP.c_str());
          peer->m_PublicIP = srcIP;
        }
        if (peer->m_PublicPort != srcPort) peer->m_PublicPort = srcPort;
      }
    }
    Clock::Now(&peer->m_LastContactTime);
    SendHelloToAddrList(srcIP, srcPort, localAddrs);
  }

  // Only a greeting is answered, never a reply.
  if (replyFlag == nullptr || replyFlag[0] != '0') return;
  const uint16_t port = (known && peer->m_AltPort != 0) ? peer->m_AltPort : srcPort;
  if (SendHelloMessage(srcIP, port, channel, BeginsWith1(lanProbe), true, CMessageSock::RELIABLE_MSG) == 0 && known)
    Clock::Now(&peer->m_LastContactTime);
}
