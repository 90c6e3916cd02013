// How two peers agree on the DES key of their cryptograms when encryption is
// on: Diffie-Hellman over CryptPara messages, started by the introduction.
//
// One side is the boss and supplies p, g and its public key; the other adopts
// them and answers with its own public key. The boss is the side whose user
// name sorts after the other's (letter case aside); only when a ContactReq
// arrives does the side with the greater virtual address (fourth octet first)
// offer its values in the ContactAck already, for the asker to adopt at once
// (ClientIntroduceCrypt.cpp).
//
// A CryptPara comes in four forms, told apart by its hex fields 6 to 9:
//   launch        none          the other side asks the boss to begin
//   request       p, g, key     the boss's values
//   reply         p, g, key, k  the adopted p and g, the other side's key,
//                               the boss's key as it arrived
//   confirmation  p, g, key, k  from the boss after a matching reply
//
// Both sides may ask for the introduction at once, a server may answer every
// request, and messages cross, arrive twice or not at all; whatever the
// order, the two must end with one key. So:
//  - the boss keeps its values while it has a record of the peer: a launch,
//    or a reply to values it no longer holds, gets its current request again,
//    and an agreed cryptogram is never swapped for a new proposal;
//  - the other side answers every request with the same values with the same
//    key (it keeps the cryptogram that already holds them);
//  - a reply to the boss's current values with another key than the agreed
//    one (the other side restarted, or answered an earlier crossing with
//    another key) is taken: the boss derives that key in a new cryptogram
//    and confirms it;
//  - a confirmation naming an older key of the other side gets its reply
//    again; one of values the other side does not hold gets a launch.
// Each answer causes at most one message back, and the values only change
// when a record is made anew, so every crossing settles. A cryptogram that
// agreed on a key is never changed: a new key comes in a new cryptogram, and
// a side that holds an agreed key keeps encrypting with it until the new one
// is agreed. Where the two still end with different keys, the data path
// notices and starts the agreement again (ClientKeyAgreementAnew.cpp).
//
// An answer goes the way its CryptPara came: through the server when a server
// host relayed it, directly only when it came straight from the peer and the
// peer is reachable. Every hex field comes from the network. A CryptPara
// changes nothing unless it names this group, this user and the peer's
// virtual address and its datagram came from a server host or from the peer
// itself (the sender rule, SenderRule.h, lets no other reach it); an agreed
// key is replaced only through a server host or from the very address a
// server vouched for the peer (PeerAddressRule.h); its hex fields must all be
// 1 to 32 hex digits, and values are adopted only when a key can be derived
// from them (p an odd modulus of at most 128 bits, g and every public key in
// 2..p-2). Anything else is refused before a cryptogram is built or changed.
//
// Runs on the loop thread with the client mutex held.
#include <strings.h>

#include <cstring>
#include <string>

#include "BuildVariant.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "MessageCodec.h"
#include "PeerAddressRule.h"
#include "PeerCryptTexts.h"
#include "StringUtils.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// The only key length the peers use.
constexpr const char* kKeyLength = "128";
// Sends of a CryptPara straight to a peer before it is given up.
constexpr int kPeerMsgRetries = 30;

// Reads fields 6 to 9 from the parser. False when a present field is not a
// number a peer may send (empty, longer than 32 digits, not hex).
bool ReadCryptParaValues(MsgParser* parser, CStunClient::CryptParaValues* v) {
  const char** slots[] = {&v->p, &v->g, &v->senderKey, &v->receiverKey};
  for (const char** slot : slots) {
    *slot = parser->getNextPara();
    if (*slot == nullptr) break;
    if (!CCryptogram::IsPeerHex(*slot)) return false;
    ++v->count;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// CryptPara received

void CStunClient::RxCryptParaMsg(const char* group, const char* user, const char* senderIP, const char* receiver,
                                 const char* keyLength, MsgParser* parser) {
  if (parser == nullptr || user == nullptr || senderIP == nullptr || receiver == nullptr || keyLength == nullptr ||
      m_pStunNodes == nullptr) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "RxCryptParaMsg");
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "CryptDbg This is in RxCryptParaMsg from: %s:%s to %s\n", user, senderIP, receiver);
  StunNode* peer = FindStunNode(user);
  if (peer == nullptr || peer->pCrypt == nullptr || strcmp(keyLength, kKeyLength) != 0) return;
  if (!CryptParaNamesUs(peer, group, senderIP, receiver)) return;
  CryptParaValues v;
  if (!ReadCryptParaValues(parser, &v)) {
    VXLOG(s_cat.Get(), WARN, "Malformed crypt paras from %s refused in RxCryptParaMsg\n", user);
    return;
  }

  CCryptogram* crypt = peer->pCrypt;
  const CryptTexts own(crypt);
  VXLOG(s_cat.Get(), TRACE,
        "CryptDbg peer's crypt paras: %s:%s:%s:%s   my crypt paras: %s:%s:%s:%s in RxCryptParaMsg\n", OrEmpty(v.p),
        OrEmpty(v.g), OrEmpty(v.senderKey), OrEmpty(v.receiverKey), own.p.c_str(), own.g.c_str(),
        own.peerPub.c_str(), own.pub.c_str());

  // Both sides hold these very values: the exchange is over.
  if (crypt->Agreed() && v.count == 4 && own.HasAllValues() && SameHex(v.p, own.p) && SameHex(v.g, own.g) &&
      SameHex(v.receiverKey, own.pub) && SameHex(v.senderKey, own.peerPub)) {
    VXLOG(s_cat.Get(), TRACE, "CryptDbg  crypt paras negotioation succeed: %s %s %s %s in RxCryptParaMsg\n", v.p,
          v.g, v.receiverKey, v.senderKey);
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "CryptDbg the crypt paras is not the same! in RxCryptParaMsg\n");
  if (crypt->Agreed() && !MayReplaceAgreedKey(peer)) return;

  const CryptParaRoute back = LastCryptParaRelayed(*peer) ? CryptParaRoute::kThroughServer
                                                          : CryptParaRoute::kDirectWhenReachable;
  CCryptogram* next = BossByUserName(m_pConfig->GetUserName(), user) ? AnswerCryptParaAsBoss(peer, v, back)
                                                                      : AnswerCryptParaAsOther(peer, v, back);
  InstallNegotiatedCryptogram(peer, next);
}

bool CStunClient::MayReplaceAgreedKey(StunNode* peer) {
  if (m_pMSGSock == nullptr) return false;
  if (LastCryptParaRelayed(*peer)) return true;
  const ACE_INET_Addr& from = m_pMSGSock->getLastSender();
  if ((peeraddress::Classify(*peer, htonl(from.get_ip_address()), from.get_port_number(), m_OwnPublicIPs) &
       peeraddress::kReplacesAgreedKey) != 0)
    return true;
  LogRefusal(senderrule::Kind::kCryptPara, from,
             "an agreed key is replaced only through a server or from the address a server vouched");
  CryptParaRefused(peer);
  return false;
}

bool CStunClient::LastCryptParaRelayed(const StunNode& peer) const {
  if (m_pMSGSock == nullptr) return true;
  const ACE_INET_Addr& from = m_pMSGSock->getLastSender();
  return (SenderClassesOf(htonl(from.get_ip_address()), from.get_port_number(), &peer) & senderrule::kServerHost) !=
         0;
}

bool CStunClient::CryptParaNamesUs(const StunNode* peer, const char* group, const char* senderIP,
                                   const char* receiver) {
  // Names arrive lower-cased; the configured ones keep their case.
  const char* refusal = nullptr;
  if (group == nullptr || strcasecmp(group, m_pConfig->GetGroupName()) != 0)
    refusal = "another group";
  else if (strcasecmp(receiver, m_pConfig->GetUserName()) != 0)
    refusal = "another receiver";
  else if (peer->m_VirtualIP != senderIP)
    refusal = "another virtual address";
  if (refusal == nullptr) return true;
  VXLOG(s_cat.Get(), WARN, "CryptPara for %s refused: %s\n", peer->m_UserName.c_str(), refusal);
  return false;
}

CCryptogram* CStunClient::AnswerCryptParaAsBoss(StunNode* peer, const CryptParaValues& v, CryptParaRoute back) {
  const char* user = peer->m_UserName.c_str();
  CCryptogram* crypt = peer->pCrypt;
  const CryptTexts own(crypt);

  if (v.count == 0) {  // a launch: the request, with the values this side holds
    VXLOG(s_cat.Get(), TRACE, "CryptDbg Begin negotionation, send crypt request to: %s:%s\n", user,
          peer->m_VirtualIP.c_str());
    return SendCryptParaRequest(peer, back);
  }
  if (v.count != 4) return crypt;  // a request or a torn form: both cannot be the boss

  // A reply to values this side no longer holds crossed a newer request:
  // that request again, which the other side answers with the current key.
  if (!own.HasOwnValues() || !SameHex(v.p, own.p) || !SameHex(v.g, own.g) || !SameHex(v.receiverKey, own.pub)) {
    VXLOG(s_cat.Get(), DEBUG, "CryptPara reply from %s to values no longer held: the request again\n", user);
    return SendCryptParaRequest(peer, back);
  }
  if (!crypt->AcceptsPeerKey(v.senderKey)) {
    VXLOG(s_cat.Get(), WARN, "Unusable public key from %s refused in RxCryptParaMsg\n", user);
    return crypt;
  }
  VXLOG(s_cat.Get(), TRACE, "CryptDbg End negotionation from: %s:%s\n", user, peer->m_VirtualIP.c_str());
  // A reply to the current values with another key than the agreed one: the
  // other side holds that key now. An agreed cryptogram is never changed, so
  // the key is derived in a copy of it.
  CCryptogram* derived = crypt->Agreed() ? new CCryptogram(*crypt) : crypt;
  derived->m_bPeerEncrypts = false;
  derived->setEncryptParameters(nullptr, nullptr, v.senderKey);
  SendCryptParaWithPeerKey(peer, derived, v.senderKey, back);
  return derived;
}

CCryptogram* CStunClient::AnswerCryptParaAsOther(StunNode* peer, const CryptParaValues& v, CryptParaRoute back) {
  const char* user = peer->m_UserName.c_str();
  CCryptogram* crypt = peer->pCrypt;
  if (v.count == 4) {
    // A confirmation that does not match: of the values this side holds but
    // naming an older key of its own (its reply again), or of values it does
    // not hold (the boss is asked to begin again).
    const CryptTexts held(crypt);
    if (crypt->Agreed() && held.HasAllValues() && SameHex(v.p, held.p) && SameHex(v.g, held.g) &&
        SameHex(v.senderKey, held.peerPub)) {
      VXLOG(s_cat.Get(), DEBUG, "CryptPara confirmation from %s names an older key: the reply again\n", user);
      SendCryptParaWithPeerKey(peer, crypt, held.peerPub.c_str(), back);
    } else {
      VXLOG(s_cat.Get(), DEBUG, "CryptPara confirmation from %s of values not held: asking to begin again\n", user);
      SendCryptParaLaunch(peer, back);
    }
    return crypt;
  }
  // Otherwise only a request is answered.
  if (v.count != 3) return crypt;
  if (!CCryptogram::AcceptsProposal(v.p, v.g, v.senderKey)) {
    VXLOG(s_cat.Get(), WARN, "Unusable crypt paras from %s refused in RxCryptParaMsg\n", user);
    return crypt;
  }
  VXLOG(s_cat.Get(), TRACE, "CryptDbg Send crypt reply to: %s:%s\n", user, peer->m_VirtualIP.c_str());
  CCryptogram* adopted = AdoptBossValues(crypt, v.p, v.g, v.senderKey);
  SendCryptParaWithPeerKey(peer, adopted, v.senderKey, back);
  return adopted;
}

CCryptogram* CStunClient::AdoptBossValues(CCryptogram* held, const char* p, const char* g, const char* bossKey) {
  // Every answer to the same values carries the same key: a cryptogram that
  // holds them already stays.
  CCryptogram* crypt = held != nullptr && HoldsBossValues(held, p, g, bossKey) ? held : new CCryptogram(0);
  if (!crypt->Agreed() && crypt->setEncryptParameters(p, g, bossKey) != 1)
    VXLOG(s_cat.Get(), TRACE, "CryptDbg Error! in setEncryptParameters, the peer is boss\n");
  return crypt;
}

void CStunClient::InstallNegotiatedCryptogram(StunNode* peer, CCryptogram* next) {
  if (next == nullptr || next == peer->pCrypt) return;
  delete peer->pCrypt;
  peer->pCrypt = next;
}

// ---------------------------------------------------------------------------
// CryptPara sent

void CStunClient::AddCryptParaHead(MessageBuilder* msg, const char* peerUser) {
  msg->addPara(m_pConfig->GetGroupName());
  msg->addPara(m_pConfig->GetUserName());
  msg->addPara(peerUser);
  msg->addPara(m_IPMaskPair.GetIP());
  msg->addPara(kKeyLength);
}

CCryptogram* CStunClient::SendCryptParaRequest(StunNode* peer, CryptParaRoute route) {
  CCryptogram* crypt = peer->pCrypt;
  // A cryptogram whose values could not be made proposes nothing: a new one.
  if (crypt == nullptr || (!crypt->Agreed() && !CryptTexts(crypt).HasOwnValues())) crypt = new CCryptogram(1);
  const CryptTexts own(crypt);
  MessageBuilder msg("CryptPara");
  AddCryptParaHead(&msg, peer->m_UserName.c_str());
  msg.addPara(own.p);
  msg.addPara(own.g);
  msg.addPara(own.pub);
  VXLOG(s_cat.Get(), TRACE, "CryptDbg CryptPara: %s %s %s\n", own.p.c_str(), own.g.c_str(), own.pub.c_str());
  SendCryptPara(&msg, peer, route);
  return crypt;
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
  VXLOG(s_cat.Get(), TRACE, "CryptDbg CryptPara: %s %s %s %s\n", own.p.c_str(), own.g.c_str(), own.pub.c_str(),
        peerKey);
}

void CStunClient::SendCryptPara(MessageBuilder* msg, const StunNode* peer, CryptParaRoute route) {
  if (route == CryptParaRoute::kDirectWhenReachable && peer->status == CAN_BE_REACHED && m_pMSGSock != nullptr) {
    m_pMSGSock->SendMessage(msg->getMsgBuffer(), CMessageSock::RELIABLE_MSG, peer->m_PublicIP.c_str(),
                            peer->m_PublicPort, peer->m_Channel, kPeerMsgRetries, nullptr);
    return;
  }
  SendMessageToStunServer(msg->getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
}
