// How a CryptPara leaves: its fields and its way.
//
// A CryptPara goes straight to the peer only where the peer will know it for
// its own: its record is reachable, at a public address (a peer on our LAN
// sees us at a LAN address, which may be any host's), and our datagrams
// leave from the port the peer holds for us (with a mapping port of ours
// they leave from another). Everywhere else, and whenever the CryptPara it
// answers came through a server, it goes through the server, which relays
// it to the peer whatever the rank.
//
// Runs on the loop thread with the client mutex held.
#include <memory>
#include <string>

#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "KeyAgreement.h"
#include "MessageCodec.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// Sends of a CryptPara straight to a peer before it is given up.
constexpr int kPeerMsgRetries = 30;

}  // namespace

void CStunClient::AddCryptParaHead(MessageBuilder* msg, const char* peerUser) {
  msg->addPara(m_pConfig->GetGroupName());
  msg->addPara(m_pConfig->GetUserName());
  msg->addPara(peerUser);
  msg->addPara(m_IPMaskPair.GetIP());
  msg->addPara(keyagreement::kKeyLength);
}

std::unique_ptr<CCryptogram> CStunClient::SendCryptParaRequest(StunNode* peer, CryptParaRoute route) {
  ChosenCryptogram boss = BossValues(peer->pCrypt);
  const CryptTexts own(boss.get());
  MessageBuilder msg("CryptPara");
  AddCryptParaHead(&msg, peer->m_UserName.c_str());
  msg.addPara(own.p);
  msg.addPara(own.g);
  msg.addPara(own.pub);
  VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg CryptPara: %s %s %s\n"), own.p.c_str(), own.g.c_str(),
        own.pub.c_str());
  SendCryptPara(&msg, peer, route);
  return std::move(boss.made);
}

void CStunClient::SendCryptParaLaunch(StunNode* peer, CryptParaRoute route) {
  MessageBuilder msg("CryptPara");
  AddCryptParaHead(&msg, peer->m_UserName.c_str());
  SendCryptPara(&msg, peer, route);
}

void CStunClient::SendCryptParaWithPeerKey(StunNode* peer, CCryptogram* crypt, const char* peerKey,
                                           CryptParaRoute route) {
  MessageBuilder msg("CryptPara");
  AddCryptParaHead(&msg, peer->m_UserName.c_str());
  AddCryptParaValuesWithPeerKey(&msg, crypt, peerKey);
  SendCryptPara(&msg, peer, route);
}

void CStunClient::AddCryptParaValuesWithPeerKey(MessageBuilder* msg, CCryptogram* crypt, const char* peerKey) {
  const CryptTexts own(crypt);
  msg->addPara(own.p);
  msg->addPara(own.g);
  msg->addPara(own.pub);
  msg->addPara(peerKey);
  VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg CryptPara: %s %s %s %s\n"), own.p.c_str(), own.g.c_str(),
        own.pub.c_str(), peerKey);
}

bool CStunClient::SendsKeyMessagesDirectly(const StunNode& peer) const {
  return peer.status == CAN_BE_REACHED && peer.m_iSameLan == 0 && m_pConfig->GetMappingPort() == 0;
}

void CStunClient::SendCryptPara(MessageBuilder* msg, const StunNode* peer, CryptParaRoute route) {
  if (route == CryptParaRoute::kDirectWhenReachable && SendsKeyMessagesDirectly(*peer) && m_pMSGSock != nullptr) {
    m_pMSGSock->SendMessage(msg->getMsgBuffer(), CMessageSock::RELIABLE_MSG, peer->m_PublicIP.c_str(),
                            peer->m_PublicPort, peer->m_Channel, kPeerMsgRetries, nullptr);
    return;
  }
  SendMessageToStunServer(msg->getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
}
