// How the client gets to know its peers through its relay server: it asks
// the server to introduce a peer (IntroduceReqByName / IntroduceReqByIP), the
// server answers with the peer's addresses (IntroduceAck) or a refusal
// (IntroduceNak), and it tells the other side (ContactReq). Both answers
// create the peer's record and start the Hellos that open the direct path.
//
// Every text here comes from the network. The peer table and the table of
// pending requests are bounded (see the limits in CStunClient.h), and a
// periodic check forgets a request 10 to 15 s after it was sent, so that the
// peer may be asked for again.
//
// Runs on the loop thread with the client mutex held.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AddressText.h"
#include "BuildVariant.h"
#include "CCryptogram.h"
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

bool IsNonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

// The port a peer is reached on: the alternative port when the introduction
// names a non-zero one, else the port the server saw.
uint16_t AlternativePort(const char* altText) {
  return IsNonEmpty(altText) ? static_cast<uint16_t>(atoi(altText)) : 0;
}

int64_t AgeMs(const timeval& then, const timeval& now) {
  return (static_cast<int64_t>(now.tv_sec) - then.tv_sec) * 1000 + (now.tv_usec - then.tv_usec) / 1000;
}

}  // namespace

// ---------------------------------------------------------------------------
// Asking the server

namespace {

// "vx_ddns..." groups hold at most CStunClient::kDdnsMaxPeers peers.
bool IsDdnsGroup(const char* group) {
  return group != nullptr && strncmp(group, CStunClient::kDdnsGroupTag, strlen(CStunClient::kDdnsGroupTag)) == 0;
}

}  // namespace

void CStunClient::AskServerIntroductPeer(const std::string& peerKey, int byName) {
  const char* key = peerKey.c_str();
  VXLOG(s_cat.Get(), TRACE, "AskServerIntroductPeer u=%s\n", key);
  if (IntroduceReqMap.count(peerKey) != 0) return;  // a request is pending
  if (change_status(RX_DATA_FROM_TAP, 0) != 0) return;
  VXLOG(s_cat.Get(), TRACE, "Send IntroduceReq --, ask server introduce me to %s\n", key);
  if (IsDdnsGroup(m_pConfig->GetGroupName()) && m_pStunNodes != nullptr && m_pStunNodes->size() >= kDdnsMaxPeers)
    return;
  VXLOG(s_cat.Get(), TRACE, "Send IntroduceReq 1, ask server introduce me to %s\n", key);

  timeval now;
  Clock::Now(&now);
  if (IntroduceReqMap.size() >= kMaxPendingIntroductions) {
    for (auto it = IntroduceReqMap.begin(); it != IntroduceReqMap.end();)
      it = AgeMs(it->second, now) > kIntroducePendingMs ? IntroduceReqMap.erase(it) : std::next(it);
    if (IntroduceReqMap.size() >= kMaxPendingIntroductions) {
      VXLOG(s_cat.Get(), WARN, "Too many introductions pending, not asking for %s\n", key);
      return;
    }
  }
  IntroduceReqMap[peerKey] = now;
  VXLOG(s_cat.Get(), TRACE, "Send IntroduceReq, ask server introduce me to %s\n", key);

  char server[30];
  snprintf(server, sizeof(server), "%s:%u", m_pConfig->GetServerIP(), m_pConfig->GetServerPort());
  const int mappingPort = m_pConfig->GetMappingPort();
  MessageBuilder msg(byName != 0 ? "IntroduceReqByName" : "IntroduceReqByIP");
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(m_pConfig->GetUserName());
  msg.addPara(peerKey);
  msg.addPara(OrEmpty(m_pConfig->GetLocalInfo()));
  msg.addPara(server);
  msg.addPara(m_pConfig->GetEnableEncrypt() != 0 ? "encrypt" : "nocrypt");
  msg.addPara(kClientVersion);
  msg.addPara(mappingPort != 0 ? std::to_string(mappingPort) : std::string());
  VXLOG(s_cat.Get(), TRACE, "Send IntroduceReq 3, ask server introduce me to %s\n", key);
  SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
}

void CStunClient::AskServerIntroductPeerForDatagram(std::string_view user) {
  AskServerIntroductPeerWithin(&m_DatagramAskRate, user, "Datagrams");
}

void CStunClient::AskServerIntroductPeerWithin(TokenBucket* budget, std::string_view user, const char* who) {
  // A pending request costs nothing more; only a new one draws on the budget.
  if (user.empty() || IntroduceReqMap.count(user) != 0) return;
  if (!budget->Take(Clock::NowMs())) {
    VXLOG(s_cat.Get(), DEBUG, "%s ask for introductions too often, not asking for %.*s\n", who,
          static_cast<int>(user.size()), user.data());
    return;
  }
  AskServerIntroductPeer(std::string(user), 1);
}

void CStunClient::AskAgainIfPeerMoved(const StunNode& peer, uint32_t netOrderIP) {
  if (peer.m_bGreetedFirst || peer.status == CAN_BE_REACHED || m_pConfig->GetForceForward() == 1) return;
  if (netOrderIP == 0 || peer.m_Vouched.NamesIP(netOrderIP)) return;
  // A server relays the peer's traffic while the direct path is down.
  if ((ClassifySender(netOrderIP, 0, &peer) & senderrule::kServerHost) != 0) return;
  AskServerIntroductPeerWithin(&m_MovedPeerAskRate, peer.m_UserName, "Peers seen at new addresses");
}

void CStunClient::CheckIntroduceReqMap_CB(void* arg) {
  if (arg != nullptr) static_cast<CStunClient*>(arg)->CheckIntroduceReqMap();
}

void CStunClient::CheckIntroduceReqMap() {
  VXLOG(s_cat.Get(), TRACE, "CheckIntroduceReqMap\n");
  timeval now;
  Clock::Now(&now);
  for (auto it = IntroduceReqMap.begin(); it != IntroduceReqMap.end();)
    it = AgeMs(it->second, now) > kIntroducePendingMs ? IntroduceReqMap.erase(it) : std::next(it);
}

// ---------------------------------------------------------------------------
// The server's answers

void CStunClient::RxIntroduceAck(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                                 const char* localAddrs, const char* ispCode, const char* serverAddr,
                                 const char* crypt, const char* version, const char* altPort) {
  VXLOG(s_cat.Get(), TRACE, "CryptDbg This is in RxIntroduceAck from: %s:%s\n", OrEmpty(user), OrEmpty(virtualIP));
  if (crypt != nullptr) VXLOG(s_cat.Get(), TRACE, "Crypt paras: %s\n", crypt);
  if (IsDdnsGroup(m_pConfig->GetGroupName()) && m_pStunNodes != nullptr && m_pStunNodes->size() > kDdnsMaxPeers - 1)
    return;
  const char* ownIP = m_IPMaskPair.GetIP();
  if (virtualIP == nullptr || ownIP[0] == '\0' || strcmp(virtualIP, ownIP) == 0) return;

  const uint16_t alt = AlternativePort(altPort);
  const uint16_t port = alt != 0 ? alt : extPort;
  std::unique_ptr<CCryptogram> handover;
  if (crypt != nullptr && strncmp(crypt, "encrypt", 7) == 0) handover = LaunchCryptFromIntroduceAck(user, crypt);

  const uint16_t channel = m_pMSGSock != nullptr ? m_pMSGSock->getLastChannel() : 0;
  CreateNewStunNode(user, virtualIP, extIP, port, ispCode, serverAddr, version, alt, channel);
  KeepIntroducedAddrList(user, localAddrs);
  SendHelloToAddrList(extIP, port, localAddrs);
  InstallPeerCryptogram(user, std::move(handover));
}

void CStunClient::RxContactReq(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                               const char* localAddrs, const char* ispCode, const char* serverAddr,
                               const char* crypt, const char* version, const char* altPort) {
  if (user == nullptr || virtualIP == nullptr || extIP == nullptr) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "RxContactReq");
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "RX ContactReq from %s %s\n", user, virtualIP);
  const char* ownIP = m_IPMaskPair.GetIP();
  if (ownIP[0] == '\0' || strcmp(ownIP, virtualIP) == 0) return;

  const uint16_t alt = AlternativePort(altPort);
  const uint16_t port = alt != 0 ? alt : extPort;
  // Only a list that something filled is kept up to date, and only up to
  // the size of a peer table.
  if (!ClassmateMap.empty() && virtualIP[0] != '\0' &&
      (ClassmateMap.size() < kMaxPeerRecords || ClassmateMap.count(virtualIP) != 0))
    ClassmateMap[virtualIP] = user;

  std::unique_ptr<CCryptogram> handover = SendContactAckNak(user, crypt, virtualIP, 1);
  const uint16_t channel = m_pMSGSock != nullptr ? m_pMSGSock->getLastChannel() : 0;
  CreateNewStunNode(user, virtualIP, extIP, port, ispCode, serverAddr, version, alt, channel);
  KeepIntroducedAddrList(user, localAddrs);
  SendHelloToAddrList(extIP, port, localAddrs);
  InstallPeerCryptogram(user, std::move(handover));
}

void CStunClient::RXIntroduceNak(const char* peerKey, const char* reason, const char* kind) {
  VXLOG(s_cat.Get(), TRACE, "RXIntroduceNak iu=%s reson=%s\n", OrEmpty(peerKey), OrEmpty(reason));
  if (m_pConfig == nullptr || peerKey == nullptr || reason == nullptr) return;
  std::string why = reason;
  StrToLower(why);
  if (peerKey[0] == '\0' || !IsNonEmpty(kind) || why != "no such user") return;
  // A request by virtual address names the peer by the record that holds it.
  std::string name = peerKey;
  if (strcmp(kind, "0") == 0) {
    const StunNode* peer = findDstIPInStunNodeMap(peerKey);
    name = peer != nullptr ? peer->m_UserName : std::string();
  }
  RemovePeer(name.c_str());
}

// ---------------------------------------------------------------------------
// Peer records

void CStunClient::CreateNewStunNode(const char* user, const char* virtualIP, const char* extIP, uint16_t port,
                                    const char* ispCode, const char* serverAddr, const char* version,
                                    uint16_t altPort, uint16_t channel) {
  CreatePeerRecord(user, virtualIP, extIP, port, ispCode, serverAddr, version, altPort, channel,
                   PeerOrigin::kIntroduced);
}

StunNode* CStunClient::CreatePeerRecord(const char* user, const char* virtualIP, const char* extIP, uint16_t port,
                                        const char* ispCode, const char* serverAddr, const char* version,
                                        uint16_t altPort, uint16_t channel, PeerOrigin origin) {
  VXLOG(s_cat.Get(), TRACE, "enter CreateNewStunNode username:%s\n", OrEmpty(user));
  char ownServer[100];
  snprintf(ownServer, sizeof(ownServer), "%s:%u", m_MyServer.m_IP.c_str(), m_MyServer.m_Port);
  if (m_pConfig->GetForceForward() == 1 || m_pStunNodes == nullptr || user == nullptr || virtualIP == nullptr ||
      extIP == nullptr)
    return nullptr;
  if (m_pStunNodes->size() >= kMaxPeerRecords && m_pStunNodes->FindStunNodeByName(user) == nullptr) {
    VXLOG(s_cat.Get(), WARN, "Peer table full, no record for %s\n", user);
    return nullptr;
  }

  VXLOG_SHOWDEBUG(m_pConfig, s_cat.Get(), "Create new stunnode for :%s\n", user);
  if (buildvariant::kReIntroduceReplacedPeer) {
    VXLOG(s_cat.Get(), TRACE, "CheckOldNode start:%s\n", user);
    CheckOldNode(user);
    VXLOG(s_cat.Get(), TRACE, "CheckOldNode end:%s\n", user);
  }

  // A peer that only greeted gets no key pair (building one costs the
  // client, and anyone can greet under any name) until a server introduces
  // it; nor is the server it names a path to it.
  // Nor does it outlive a minute unless the server introduces it: anyone
  // can greet, and its slot is one of few.
  const bool greetedFirst = origin == PeerOrigin::kGreetedFirst;
  const int life = greetedFirst ? std::min(m_pConfig->GetMaxLifeValue(), kGreetFirstLifeSeconds)
                                : m_pConfig->GetMaxLifeValue();
  StunNode* node = new StunNode(user, virtualIP, extIP, port, serverAddr, version, life,
                                greetedFirst ? 0 : m_pConfig->GetEnableEncrypt(), ispCode, nullptr, channel);
  node->m_bGreetedFirst = greetedFirst;
  // Only a server's word is where the peer is.
  if (!greetedFirst) {
    node->m_Vouched.publicIP = ExactIPv4(extIP);
    node->m_Vouched.publicPort = port;
    // What the key agreement learnt of the peer goes on with its cryptogram.
    const StunNode* old = m_pStunNodes->FindStunNodeByName(user);
    node->m_bStandsInAsBoss = old != nullptr && !old->m_bGreetedFirst && old->m_bStandsInAsBoss;
  }
  if (m_pStunNodes->AddStunNode(node) == nullptr) {
    delete node;
    return nullptr;
  }
  node->m_AltPort = altPort;

  // A greeter is no route, so there is no path to test.
  if (m_Rank < 2 || greetedFirst) return node;
  VXLOG(s_cat.Get(), DEBUG, "UsrsPathMap.AddPathMap %s %s %s\n", user, node->m_ServerAddr.c_str(), ownServer);
  const bool viaOtherServer = !node->m_ServerAddr.empty() && node->m_ServerAddr != ownServer;
  AddPathMap(user, viaOtherServer ? 1 : 0);
  return node;
}

void CStunClient::KeepIntroducedAddrList(const char* user, const char* localAddrs) {
  StunNode* peer = user != nullptr ? FindStunNode(user) : nullptr;
  if (peer == nullptr || peer->m_bGreetedFirst || localAddrs == nullptr) return;
  // A longer list is no real one; without it no Hello's list is probed.
  if (strlen(localAddrs) > kMaxLocalListChars) return;
  const LocalAddressList list = LocalAddressList::Read(localAddrs, VouchedAddresses::kMaxLanAddrs);
  VouchedAddresses& vouched = peer->m_Vouched;
  vouched.lanPort = list.port;
  vouched.lanCount = 0;
  for (const std::string& address : list.addresses) {
    const uint32_t ip = ExactIPv4(address.c_str());
    if (ip != 0) vouched.lanIPs[vouched.lanCount++] = ip;
  }
}

void CStunClient::InstallPeerCryptogram(const char* user, std::unique_ptr<CCryptogram> crypt) {
  if (!crypt) return;
  // No record took it (ForceForward 1, a full table): nothing else will.
  StunNode* peer = user != nullptr ? FindStunNode(user) : nullptr;
  if (peer == nullptr) return;
  // Introduced anew, the peer may have lost its key: its plain packets are
  // believed again until this key decrypts one of its packets.
  crypt->m_bPeerEncrypts = false;
  if (crypt->Agreed()) peer->m_KeyAgreedMs = Clock::NowMs();
  if (peer->pCrypt == crypt.get()) {
    crypt.release();
    return;
  }
  delete peer->pCrypt;
  peer->pCrypt = crypt.release();
}
