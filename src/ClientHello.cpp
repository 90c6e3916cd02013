// Hello: how two peers open the direct path between them.
//
// After an introduction each side greets the other's public address and, as
// LAN probes, every address of the other's local list. The first Hello that
// gets through makes the receiver's record reachable and is answered with a
// reply Hello, which makes the sender's record reachable too. A reply to a
// LAN probe that arrives from a private address shows that both sit on the
// same LAN.
//
// Every Hello comes from the network: its sender may be anyone, its address
// list anything, and its source address may be another's. So only a Hello
// from the peer's send address, or one that may move the record there from
// another address a server vouched for the named peer (PeerAddressRule.h),
// is the peer's: it alone changes the record and is answered reliably, and
// the LAN probes it leads to go only to addresses the peer's introduction
// named as well, never to a server host, at most kMaxLanProbes of them per
// list. Once the record is reachable the peer's greeting changes nothing.
//
// A greeting that changes nothing gets one unreliable answer
// (GreetingAnswer.cpp): a stranger's, one from a vouched address where the
// record does not move, and the peer's own from its send address. A
// stranger greeting under a name we have no record of may also get a
// record, when logged in: a greet-first record, which is no route (the
// server is asked for the peer as if it had none), claims no virtual IP
// another user holds, is one of few made at a bounded rate
// (kMaxGreetFirstRecords, kGreetFirstBurst), lives a minute
// (kGreetFirstLifeSeconds) and holds no cryptogram until the server
// introduces the peer. A known peer heard from an IP no server vouched for
// while its record is not reachable may have moved to a new public IP: the
// server, which sees it, is asked for the peer at once.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "AddressText.h"
#include "BuildVariant.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "LocalAddressList.h"
#include "MessageCodec.h"
#include "PeerAddressRule.h"
#include "StringUtils.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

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
  SendHelloToAddrList(ip, port, localAddrs, nullptr);
}

void CStunClient::SendHelloToAddrList(const char* ip, uint16_t port, const char* localAddrs,
                                      const VouchedAddresses* vouched) {
  const LocalAddressList list = LocalAddressList::Read(localAddrs, kMaxLanProbes);
  for (const std::string& address : list.addresses) {
    // A probe that is never answered ends in a send failure there: it must
    // not be able to count as the server lost.
    if (vouched != nullptr && !vouched->NamesLan(ExactIPv4(address.c_str()), list.port)) continue;
    if (IsServerHost(address.c_str())) continue;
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
  const uint32_t srcAddr = htonl(sender.get_ip_address());
  char srcIP[kIPv4TextSize];
  FormatIPv4(srcAddr, srcIP);
  const uint16_t srcPort = sender.get_port_number();
  const uint16_t channel = m_pMSGSock->getLastChannel();
  VXLOG(s_cat.Get(), TRACE, "RX Hello from: \"%s(InterIP:%s,ExtAddr:%s/%d)\" ->[%u]\n", user, virtualIP, srcIP,
        srcPort, channel);

  if (m_pStunNodes == nullptr) return;
  const uint32_t mask = m_IPMaskPair.GetMaskAddr();
  if ((m_IPMaskPair.GetIPAddr() & mask) != (inet_addr(virtualIP) & mask) ||
      NameLess::Compare(user, m_pConfig->GetUserName()) == 0)
    return;
  VXLOG(s_cat.Get(), TRACE, "We are in the same Virtual LAN\n");

  StunNode* peer = FindStunNode(user);
  using peeraddress::PeerDatagram;
  using peeraddress::Verdict;
  const Verdict verdict = peer != nullptr
                              ? peeraddress::Judge(*peer, srcAddr, srcPort, PeerDatagram::kHello, m_OwnPublicIPs)
                              : Verdict::kNotThePeers;
  // Neither the peer's nor where it moves: the record stays as it is, and
  // is not marked reachable at an address it is not at.
  if (verdict == Verdict::kNotThePeers || verdict == Verdict::kElsewhere) {
    if (peer != nullptr && verdict == Verdict::kNotThePeers) AskAgainIfPeerMoved(*peer, srcAddr);
    GreetingFromAStranger(peer, user, virtualIP, ispCode, replyFlag, lanProbe, version, serverAddr, sender);
    return;
  }

  if (peer->status == CAN_BE_REACHED) {  // the path is open already, though the peer may not know it
    if (verdict == Verdict::kAtSendAddress) AnswerGreetingOnce(replyFlag, lanProbe, sender);
    return;
  }
  if (peer->change_status(NODE_RX_HELLO_EVENT) != 0) {
    LogRefusedChange("RxHello", __LINE__, __FILE__);
    return;
  }
  TouchNode(m_pConfig->GetGroupName(), user);
  if (BeginsWith1(lanProbe) && BeginsWith1(replyFlag) && IsPrivateIP(srcIP)) {
    VXLOG(s_cat.Get(), TRACE, "We are in the same LAN: %s:%u\n", srcIP, srcPort);
    peer->m_iSameLan = 1;
  }
  if (verdict == Verdict::kMovesHere) MoveSendAddress(peer, srcIP, srcPort);
  Clock::Now(&peer->m_LastContactTime);
  SendHelloToAddrList(srcIP, srcPort, localAddrs, &peer->m_Vouched);

  // Only a greeting is answered, never a reply.
  if (replyFlag == nullptr || replyFlag[0] != '0') return;
  const uint16_t port = peer->m_AltPort != 0 ? peer->m_AltPort : srcPort;
  if (SendHelloMessage(srcIP, port, channel, BeginsWith1(lanProbe), true, CMessageSock::RELIABLE_MSG) == 0)
    Clock::Now(&peer->m_LastContactTime);
}

void CStunClient::GreetingFromAStranger(StunNode* peer, const char* user, const char* virtualIP,
                                        const char* ispCode, const char* replyFlag, const char* lanProbe,
                                        const char* version, const char* serverAddr, const ACE_INET_Addr& from) {
  char srcIP[kIPv4TextSize];
  FormatIPv4(htonl(from.get_ip_address()), srcIP);
  const uint16_t srcPort = from.get_port_number();
  // A peer that greets first: recorded once logged in, and only when it may
  // be a member of this LAN. No server named its address, so the record is
  // no route and is greeted nowhere.
  if (peer == nullptr) {
    const auto classmate = ClassmateMap.find(virtualIP);
    const bool isClassmate =
        ClassmateMap.empty() || (classmate != ClassmateMap.end() && NameLess::Compare(classmate->second, user) == 0);
    if (m_iStatus == LOGINED_STATUS && isClassmate && MayRecordGreeter(user, virtualIP, from))
      CreatePeerRecord(user, virtualIP, srcIP, srcPort, ispCode, serverAddr, version, 0,
                       m_pMSGSock->getLastChannel(), PeerOrigin::kGreetedFirst);
  }
  AnswerGreetingOnce(replyFlag, lanProbe, from);
}

void CStunClient::MoveSendAddress(StunNode* peer, const char* ip, uint16_t port) {
  if (peer->m_PublicIP != ip) {
    UpdateServerRoute(ip, peer->m_PublicIP.c_str());
    peer->m_PublicIP = ip;
  }
  peer->m_PublicPort = port;
}

bool CStunClient::MayRecordGreeter(const char* user, const char* virtualIP, const ACE_INET_Addr& from) {
  // A record of another user already holds this address: a second one would
  // take the address over in the table, and that user's frames with it.
  const StunNode* holder = findDstIPInStunNodeMap(virtualIP);
  if (holder != nullptr && NameLess::Compare(holder->m_UserName, user) != 0) {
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
