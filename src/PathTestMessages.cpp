// Received path tests: answering another client's probe (PathTest with a
// path id below 10) and measuring the answers to our own (PathTestAck).
//
// A probe is answered with PathTestAck on the path it came by: a path-0 or
// path-1 probe straight back to where the datagram came from; a path-2 probe
// either through the server that delivered it (FwdMsg, when that server told
// us the prober's public address in field 8) or to the prober's server. A
// path-0 probe shows that the prober reaches us directly; a path-2 probe that
// names a public address other than the one we know shows that the prober
// has a second line, which is greeted with a Hello.
//
// Who may send which probe is the sender rule's (SenderRule.h): a path-0
// probe comes from the peer itself, the others through a server, and what a
// probe says of the prober's server (field 6) and of its public address
// (field 8) counts only when a server host sent it. The second line is never
// greeted at a server host's address: a Hello there that nobody answers
// would count as the server lost. A second line a server host reports is
// one of the addresses vouched for the peer (PeerAddressRule.h).
//
// Everything here comes from the network: texts are copied before they are
// changed, address pieces are bounded, and nothing is kept beyond the
// prober's record and its bounded server text.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "AddressText.h"
#include "BuildVariant.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "IPLinkPath.h"
#include "MessageCodec.h"
#include "StringUtils.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// Relay requests and relayed packets carry path ids from here on.
constexpr int kFirstRelayPathId = 10;
// A server text this long or longer is neither answered to nor kept.
constexpr size_t kMaxServerText = 100;
// Each piece of the prober's public address is kept in a 30-byte field.
constexpr size_t kAddressPieceChars = 29;

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

void CStunClient::LastSender(std::string* ip, uint16_t* port, uint16_t* channel) const {
  const ACE_INET_Addr& sender = m_pMSGSock->getLastSender();
  char text[kIPv4TextSize];
  FormatIPv4(htonl(sender.get_ip_address()), text);
  *ip = text;
  *port = sender.get_port_number();
  *channel = m_pMSGSock->getLastChannel();
}

void CStunClient::ProcessPathTest(const char* group, const char* sendingUser, const char* destUser,
                                  const char* msgId, const char* pathId, const char* data, int dataLen,
                                  const char* proberExt, bool keepServer) {
  if (IsEmpty(group) || IsEmpty(sendingUser) || IsEmpty(msgId) || IsEmpty(pathId) || m_pMSGSock == nullptr) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "ProcessPathTest");
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "This is in ProcessPathTest from: %s to: %s Pathid: %s\n", sendingUser,
        OrEmpty(destUser), pathId);
  if (strcmp(group, m_pConfig->GetGroupName()) != 0) return;
  TouchNode(m_pConfig->GetGroupName(), sendingUser);

  const int pathNumber = DecimalNumber(pathId);
  if (pathNumber >= kFirstRelayPathId) {
    ProcessRelayPathTest(sendingUser, destUser, pathNumber, data, dataLen);
    return;
  }
  AnswerPathProbe(sendingUser, msgId, pathId, data, proberExt, keepServer);
}

void CStunClient::AnswerPathProbe(const char* prober, const char* msgId, const char* pathId,
                                  const char* proberServer, const char* proberExt, bool keepServer) {
  if (IsEmpty(proberServer)) return;
  std::string server = proberServer;
  StrToLower(server);

  MessageBuilder ack("PathTestAck");
  ack.addPara(m_pConfig->GetGroupName());
  ack.addPara(prober);
  ack.addPara(m_pConfig->GetUserName());
  ack.addPara(msgId);
  ack.addPara(pathId);

  std::string srcIP;
  uint16_t srcPort = 0, channel = 0;
  LastSender(&srcIP, &srcPort, &channel);
  const bool viaPeerServer = strcmp(pathId, "2") == 0;
  std::string extIP, extPort;  // the prober's public address as its server saw it
  if (!viaPeerServer) {
    m_pMSGSock->SendMessage(ack.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, srcIP.c_str(), srcPort, channel,
                            kServerMsgRetries, nullptr);
  } else if (!IsEmpty(proberExt)) {
    if (SplitAddressText(proberExt, &extIP, &extPort)) {
      extIP.resize(std::min(extIP.size(), kAddressPieceChars));
      extPort.resize(std::min(extPort.size(), kAddressPieceChars));
      VXLOG(s_cat.Get(), TRACE, "Send back PathTestAck for pathid 2 to my server, Peer's Ext IPPort: %s\n",
            proberExt);
      SendAnswerThroughServer(ack, extIP, extPort, srcIP, srcPort, channel);
    }
  } else if (server.size() < kMaxServerText) {
    std::string ip, port;
    if (SplitAddressText(server.c_str(), &ip, &port)) {
      VXLOG(s_cat.Get(), TRACE, "Send back PathTestAck for pathid 2 to peer's server\n");
      m_pMSGSock->SendMessage(ack.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, ip.c_str(), PortNumber(port), 0,
                              kServerMsgRetries, nullptr);
    }
  }

  StunNode* peer = FindStunNode(prober);
  if (peer == nullptr) return;
  if (strcmp(pathId, "0") == 0) {
    Clock::Now(&peer->m_LastContactTime);
    peer->change_status(NODE_RX_PACKET_EVENT);
  } else if (viaPeerServer) {
    CheckDualLine(peer, extIP, extPort, proberExt);
  }
  if (keepServer && server.size() < kMaxServerText) peer->m_ServerAddr = server;
}

void CStunClient::SendAnswerThroughServer(MessageBuilder& ack, const std::string& extIP,
                                          const std::string& extPort, const std::string& serverIP,
                                          uint16_t serverPort, uint16_t channel) {
  // The answer's text without a NUL, carried raw as the last field.
  CBiDirectionString* text = ack.getMsgBuffer();
  const int textLen = text->getDataLen();
  MessageBuilder fwd("FwdMsg", textLen + MessageBuilder::kDefaultCapacity);
  fwd.addPara("U");
  fwd.addPara(extIP);
  fwd.addPara(extPort);
  fwd.addRawPara(text->getData(), textLen);
  m_pMSGSock->SendMessage(fwd.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, serverIP.c_str(), serverPort, channel,
                          kServerMsgRetries, nullptr);
}

void CStunClient::CheckDualLine(StunNode* peer, const std::string& extIP, const std::string& extPort,
                                const char* proberExt) {
  VXLOG(s_cat.Get(), TRACE, "Check peer's dual line\n");
  if (extIP.empty() || extIP == peer->m_PublicIP) return;
  VXLOG(s_cat.Get(), TRACE, "Peer's dual line found: one is %s:%u, the other is %s\n", peer->m_PublicIP.c_str(),
        peer->m_PublicPort, proberExt);
  if (IsServerHost(extIP.c_str())) return;
  // A server's word (only a server host's probe brings field 8 here): the
  // peer may be reached, and heard from, on this second line too.
  const uint32_t secondLine = ExactIPv4(extIP.c_str());
  if (secondLine != 0 && secondLine != peer->m_Vouched.publicIP && !peer->m_bGreetedFirst)
    peer->m_Vouched.secondLineIP = secondLine;
  if (extPort.empty() || m_pMSGSock->HasPendingMessages(proberExt)) return;
  SendHelloMessage(extIP.c_str(), PortNumber(extPort), 0, false, false, CMessageSock::RELIABLE_MSG);
}

// ---------------------------------------------------------------------------
// Answers to our probes

void CStunClient::ProcessPathTestAck(const char* group, const char* user, const char* msgId, const char* pathId,
                                     const char* extra) {
  if (IsEmpty(group) || IsEmpty(user) || IsEmpty(msgId) || IsEmpty(pathId)) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "ProcessPathTestAck");
    return;
  }
  VXLOG(s_cat.Get(), DEBUG, "This is in ProcessPathTestAck groupName: %s fromUser: %s msgID: %s pathID: %s\n",
        group, user, msgId, pathId);
  if (strcmp(group, m_pConfig->GetGroupName()) != 0) return;
  TouchNode(m_pConfig->GetGroupName(), user);

  const IPLinkPath* link = FindPathMap(user);
  PathInfo* path = link != nullptr ? link->FindPathInfo(pathId) : nullptr;
  if (path != nullptr) {
    VXLOG(s_cat.Get(), DEBUG, "This is in ProcessPathTestAck pathID: %s\n", pathId);
    MeasureProbeAnswer(path, user, msgId, pathId);
  }

  StunNode* peer = FindStunNode(user);
  if (peer == nullptr) return;
  if (strcmp(pathId, "0") == 0)
    peer->change_status(NODE_RX_PACKET_EVENT);
  else if (strcmp(pathId, "2") == 0)
    peer->m_iPeerServerFlag = 1;
}

void CStunClient::MeasureProbeAnswer(PathInfo* path, const char* user, const char* msgId, const char* pathId) {
  PathTestRecord* record = path->FindRecord(msgId);
  if (record == nullptr) {
    VXLOG(s_cat.Get(), DEBUG, "Path test warning! msg id is wrong for %s : %s\n", user, pathId);
    return;
  }
  Clock::Now(&record->m_AckTime);
  if (timercmp(&record->m_AckTime, &record->m_SendTime, <)) {
    record->m_RTT = 0;
    VXLOG(s_cat.Get(), DEBUG, "Path test warning! AckTime < SendTime\n");
    return;
  }
  record->m_bAcked = true;
  record->m_RTT = RTTMs(record->m_SendTime, record->m_AckTime);
  VXLOG(s_cat.Get(), DEBUG, "Path test RTT for %s : %s is: %u \n", user, pathId, record->m_RTT);
}
