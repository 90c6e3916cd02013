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
// list anything. So a greeting is answered, but what it names is not taken
// on trust: LAN probes go only to addresses that the peer's introduction (by
// a server) named as well, never to a server host, and at most kMaxLanProbes
// of them per list. A peer that greets first gets a record only when it
// claims no virtual IP another user holds, and such records are few and rare
// (kMaxGreetFirstRecords, kGreetFirstBurst) and hold no cryptogram until the
// server introduces the peer.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "BuildVariant.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "LocalAddressList.h"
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
  SendHelloToAddrList(ip, port, localAddrs, localAddrs);
}

void CStunClient::SendHelloToAddrList(const char* ip, uint16_t port, const char* localAddrs,
                                      const char* introduced) {
  const LocalAddressList list = LocalAddressList::Read(localAddrs, kMaxLanProbes);
  const LocalAddressList named =
      introduced == localAddrs ? list : LocalAddressList::Read(introduced, kMaxLanProbes);
  for (const std::string& address : list.addresses) {
    // A probe that is never answered ends in a send failure there: it must
    // not be able to count as the server lost.
    if (!named.Names(address, list.port) || IsServerHost(address.c_str())) continue;
    SendHelloMessage(address.c_str(), list.port, 0, true, false, CMessageSock::RELIABLE_MSG);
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
    // may be a member of this LAN. No server named its LAN addresses, so it
    // gets no LAN probes, only the greeting at the address it wrote from.
    const bool classmate = ClassmateMap.empty() || (ClassmateMap.count(virtualIP) != 0 &&
                                                    ClassmateMap[virtualIP] == user);
    if (m_iStatus == LOGINED_STATUS && classmate && MayRecordGreeter(user, virtualIP, sender)) {
      CreatePeerRecord(user, virtualIP, srcIP, srcPort, ispCode, serverAddr, version, 0, channel,
                       PeerOrigin::kGreetedFirst);
      if (localAddrs != nullptr) SendHelloToAddrList(srcIP, srcPort, localAddrs, nullptr);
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
    SendHelloToAddrList(srcIP, srcPort, localAddrs, peer->m_LocalAddrs.c_str());
  }

  // Only a greeting is answered, never a reply.
  if (replyFlag == nullptr || replyFlag[0] != '0') return;
  const uint16_t port = (known && peer->m_AltPort != 0) ? peer->m_AltPort : srcPort;
  if (SendHelloMessage(srcIP, port, channel, BeginsWith1(lanProbe), true, CMessageSock::RELIABLE_MSG) == 0 && known)
    Clock::Now(&peer->m_LastContactTime);
}

bool CStunClient::MayRecordGreeter(const char* user, const char* virtualIP, const ACE_INET_Addr& from) {
  // A record of another user already holds this address: a second one would
  // take the address over in the table, and that user's frames with it.
  const StunNode* holder = findDstIPInStunNodeMap(virtualIP);
  if (holder != nullptr && holder->m_UserName != user) {
    LogRefusal(senderrule::Kind::kHello, from, "it claims another user's virtual IP");
    return false;
  }
  // The rate first: a flood of greetings ends here, before the table is
  // looked through.
  if (!m_GreetFirstRate.Take(Clock::NowMs())) {
    LogRefusal(senderrule::Kind::kHello, from, "peers greet first too often");
    return false;
  }
  size_t greeters = 0;
  for (const auto& entry : *m_pStunNodes) greeters += entry.second->m_bGreetedFirst ? 1 : 0;
  if (greeters >= kMaxGreetFirstRecords) {
    LogRefusal(senderrule::Kind::kHello, from, "too many peers greeted first");
    return false;
  }
  return true;
}
