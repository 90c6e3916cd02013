// How two peers agree on the DES key of their cryptograms when encryption is
// on: Diffie-Hellman over CryptPara messages, started by the introduction.
//
// One side is the boss and supplies p, g and its public key; the other adopts
// them and answers with its own public key. The boss is the side whose user
// name sorts after the other's (byte by byte); only when a ContactReq arrives
// does the side with the greater virtual address (fourth octet first) offer
// its values in the ContactAck already, for the asker to adopt at once.
//
// A CryptPara comes in four forms, told apart by its hex fields 6 to 9:
//   launch        none          the other side asks the boss to begin
//   request       p, g, key     the boss's values
//   reply         p, g, key, k  the adopted p and g, the other side's key,
//                               the boss's key as it arrived
//   confirmation  p, g, key, k  from the boss after a matching reply; the
//                               other side only checks and logs it
// A cryptogram that agreed on a key (state 1) is never changed: new values
// come in a new cryptogram that replaces it in the peer's record, and until
// the exchange ends the peer's data travel in the clear.
//
// Every hex field comes from the network. A CryptPara changes nothing unless
// it names this group, this user and the peer's virtual address and its
// datagram came from a server host or from the peer itself (the sender
// rule, SenderRule.h, lets no other reach it); an agreed key is replaced
// only through a server host or from the very address a server vouched for
// the peer (PeerAddressRule.h), never from wherever its record sends; its
// hex fields must all be 1 to 32 hex digits, and values are adopted only when
// a key can be derived from them (p an odd modulus of at most 128 bits, g and
// every public key in 2..p-2). Anything else is refused before a cryptogram
// is built or changed.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "BuildVariant.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTokenizer.h"
#include "MessageCodec.h"
#include "PeerAddressRule.h"
#include "PeerCryptTexts.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// The only key length the peers use.
constexpr const char* kKeyLength = "128";
// A crypt text that asks for encryption begins with this word.
constexpr const char* kEncryptWord = "encrypt";
constexpr size_t kEncryptWordLen = 7;
// Sends of a CryptPara straight to a peer before it is given up.
constexpr int kPeerMsgRetries = 30;

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

bool AsksForEncryption(const char* crypt) {
  return crypt != nullptr && strncmp(crypt, kEncryptWord, kEncryptWordLen) == 0;
}

// A virtual address as a number whose most significant byte is the fourth
// octet. A text that is not an address counts as 255.255.255.255.
uint32_t AddressRank(const char* dotted) {
  in_addr a;
  if (dotted == nullptr || inet_pton(AF_INET, dotted, &a) != 1) return 0xFFFFFFFFu;
  const unsigned char* octet = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return static_cast<uint32_t>(octet[3]) << 24 | static_cast<uint32_t>(octet[2]) << 16 |
         static_cast<uint32_t>(octet[1]) << 8 | octet[0];
}

// In a ContactAck the side with the greater virtual address proposes values.
bool ProposesByAddress(const char* ownIP, const char* peerIP) { return AddressRank(ownIP) > AddressRank(peerIP); }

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
// ContactAck

CCryptogram* CStunClient::SendContactAckNak(const char* user, const char* crypt, const char* virtualIP,
                                            int accept) {
  if (user == nullptr || user[0] == '\0') {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "SendContactAckNak");
    return nullptr;
  }
  VXLOG(s_cat.Get(), TRACE, "SendContactAckNak pu=%s pip=%s\n", user, OrEmpty(virtualIP));

  MessageBuilder msg("ContactAck");
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(m_pConfig->GetUserName());
  msg.addPara(user);
  msg.addPara(accept != 0 ? "OK" : "Refuse");
  msg.addPara(OrEmpty(m_pConfig->GetLocalInfo()));
  char server[31] = "";
  if (accept != 0) snprintf(server, sizeof(server), "%s:%u", m_pConfig->GetServerIP(), m_pConfig->GetServerPort());
  msg.addPara(server);

  std::string cryptField = "nocrypt";
  CCryptogram* handover = nullptr;
  if (m_pConfig->GetEnableEncrypt() != 0 && AsksForEncryption(crypt))
    handover = ChooseContactCrypt(user, crypt, virtualIP, &cryptField);
  VXLOG(s_cat.Get(), TRACE, "CryptDbg  crypt paras %s in SendContactAckNak\n", cryptField.c_str());

  const int mappingPort = m_pConfig->GetMappingPort();
  msg.addPara(cryptField);
  msg.addPara(kClientVersion);
  msg.addPara(mappingPort != 0 ? std::to_string(mappingPort) : std::string());
  SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
  return handover;
}

CCryptogram* CStunClient::ChooseContactCrypt(const char* user, const char* crypt, const char* virtualIP,
                                             std::string* field) {
  *field = kEncryptWord;
  // t[0] "encrypt", t[1] p, t[2] g, t[3] the peer's key, t[4] this side's key
  // as the peer holds it; absent items are null.
  CTokenizer splitter(crypt, ':');
  const char* t[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  for (const char*& item : t)
    if ((item = splitter.NextToken()) == nullptr) break;

  StunNode* peer = FindStunNode(user);
  CCryptogram* chosen = peer != nullptr ? peer->pCrypt : nullptr;

  bool agreed = false;
  if (chosen != nullptr && chosen->m_iState == 1 && t[3] != nullptr) {
    VXLOG(s_cat.Get(), TRACE, "CryptDbg There is Crypt para already in SendContactAckNak\n");
    const CryptTexts held(chosen);
    agreed = held.HasAllValues() && SameHex(t[1], held.p) && SameHex(t[2], held.g) &&
             SameHex(t[3], held.peerPub) && SameHex(t[4], held.pub);
    if (agreed) {
      VXLOG(s_cat.Get(), TRACE,
            "CryptDbg The Crypt para is well, no crypt negotionation is required! in SendContactAckNak\n");
      // The values as this side writes them: the same numbers, upper case.
      *field += ":" + held.p + ":" + held.g + ":" + held.pub + ":" + held.peerPub;
    }
  }
  if (!agreed && ProposesByAddress(m_IPMaskPair.GetIP(), virtualIP)) {
    VXLOG(s_cat.Get(), TRACE,
          "CryptDbg  I am the boss, launch the crypt paras negotioation in SendContactAckNak\n");
    // An agreed cryptogram is not changed: new values need a new one.
    if (chosen == nullptr || chosen->m_iState == 1) chosen = new CCryptogram(1);
    const CryptTexts own(chosen);
    if (own.HasOwnValues()) *field += ":" + own.p + ":" + own.g + ":" + own.pub;
  }

  // The record is about to be replaced: what goes to the new one must not be
  // deleted with it.
  if (peer != nullptr && peer->pCrypt == chosen) peer->pCrypt = nullptr;
  return chosen;
}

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
  if (crypt->m_iState == 1 && v.count == 4 && own.HasAllValues() && SameHex(v.p, own.p) && SameHex(v.g, own.g) &&
      SameHex(v.receiverKey, own.pub) && SameHex(v.senderKey, own.peerPub)) {
    VXLOG(s_cat.Get(), TRACE, "CryptDbg  crypt paras negotioation succeed: %s %s %s %s in RxCryptParaMsg\n", v.p,
          v.g, v.receiverKey, v.senderKey);
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "CryptDbg the crypt paras is not the same! in RxCryptParaMsg\n");
  if (crypt->m_iState == 1 && !MayReplaceAgreedKey(*peer)) return;

  CCryptogram* next = BossByUserName(m_pConfig->GetUserName(), user) ? AnswerCryptParaAsBoss(peer, senderIP, v)
                                                                      : AnswerCryptParaAsOther(peer, senderIP, v);
  if (next != nullptr && next != peer->pCrypt) {
    delete peer->pCrypt;
    peer->pCrypt = next;
  }
}

bool CStunClient::MayReplaceAgreedKey(const StunNode& peer) {
  if (m_pMSGSock == nullptr) return false;
  const ACE_INET_Addr& from = m_pMSGSock->getLastSender();
  const uint32_t ip = htonl(from.get_ip_address());
  const uint16_t port = from.get_port_number();
  if ((SenderClassesOf(ip, port, &peer) & senderrule::kServerHost) != 0 ||
      peeraddress::MayReplaceAgreedKey(peer, ip, port))
    return true;
  LogRefusal(senderrule::Kind::kCryptPara, from,
             "an agreed key is replaced only through a server or from the address a server vouched");
  return false;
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

CCryptogram* CStunClient::AnswerCryptParaAsBoss(StunNode* peer, const char* senderIP, const CryptParaValues& v) {
  const char* user = peer->m_UserName.c_str();
  MessageBuilder msg("CryptPara");
  AddCryptParaHead(&msg, user);

  if (v.count == 0) {  // a launch: send the request
    VXLOG(s_cat.Get(), TRACE, "CryptDbg Begin negotionation, send crypt request to: %s:%s\n", user, senderIP);
    CCryptogram* crypt = peer->pCrypt->m_iState == 1 ? new CCryptogram(1) : peer->pCrypt;
    const CryptTexts own(crypt);
    msg.addPara(own.p);
    msg.addPara(own.g);
    msg.addPara(own.pub);
    VXLOG(s_cat.Get(), TRACE, "CryptDbg CryptPara: %s %s %s\n", own.p.c_str(), own.g.c_str(), own.pub.c_str());
    SendCryptPara(&msg, peer);
    return crypt;
  }

  // Only a reply to this side's own request is answered: derive, confirm.
  CCryptogram* crypt = peer->pCrypt;
  const CryptTexts own(crypt);
  if (crypt->m_iState != 0 || v.count != 4 || !own.HasOwnValues() || !SameHex(v.p, own.p) ||
      !SameHex(v.g, own.g) || !SameHex(v.receiverKey, own.pub))
    return crypt;
  if (!crypt->AcceptsPeerKey(v.senderKey)) {
    VXLOG(s_cat.Get(), WARN, "Unusable public key from %s refused in RxCryptParaMsg\n", user);
    return crypt;
  }
  VXLOG(s_cat.Get(), TRACE, "CryptDbg End negotionation from: %s:%s\n", user, senderIP);
  crypt->setEncryptParameters(nullptr, nullptr, v.senderKey);
  msg.addPara(own.p);
  msg.addPara(own.g);
  msg.addPara(own.pub);
  msg.addPara(v.senderKey);
  VXLOG(s_cat.Get(), TRACE, "CryptDbg CryptPara: %s %s %s %s\n", own.p.c_str(), own.g.c_str(), own.pub.c_str(),
        v.senderKey);
  SendCryptPara(&msg, peer);
  return crypt;
}

CCryptogram* CStunClient::AnswerCryptParaAsOther(StunNode* peer, const char* senderIP, const CryptParaValues& v) {
  const char* user = peer->m_UserName.c_str();
  // Only a request is answered.
  if (v.count != 3) return peer->pCrypt;
  if (!CCryptogram::AcceptsProposal(v.p, v.g, v.senderKey)) {
    VXLOG(s_cat.Get(), WARN, "Unusable crypt paras from %s refused in RxCryptParaMsg\n", user);
    return peer->pCrypt;
  }
  VXLOG(s_cat.Get(), TRACE, "CryptDbg Send crypt reply to: %s:%s\n", user, senderIP);

  // The same request again keeps what was agreed; other values need a
  // cryptogram of their own.
  CCryptogram* crypt = peer->pCrypt;
  const CryptTexts held(crypt);
  const bool keep = crypt->m_iState == 1 ? held.HasAllValues() && SameHex(v.p, held.p) && SameHex(v.g, held.g) &&
                                               SameHex(v.senderKey, held.peerPub)
                                         : SameHex(v.p, held.p) && SameHex(v.g, held.g);
  if (!keep) crypt = new CCryptogram(0);

  MessageBuilder msg("CryptPara");
  AddCryptParaHead(&msg, user);
  if (crypt->m_iState == 0 && crypt->setEncryptParameters(v.p, v.g, v.senderKey) != 1)
    VXLOG(s_cat.Get(), TRACE, "CryptDbg Error! in setEncryptParameters, the peer is boss\n");
  const CryptTexts own(crypt);
  msg.addPara(own.p);
  msg.addPara(own.g);
  msg.addPara(own.pub);
  msg.addPara(v.senderKey);
  VXLOG(s_cat.Get(), TRACE, "CryptDbg CryptPara: %s %s %s %s\n", own.p.c_str(), own.g.c_str(), own.pub.c_str(),
        v.senderKey);
  SendCryptPara(&msg, peer);
  return crypt;
}

void CStunClient::AddCryptParaHead(MessageBuilder* msg, const char* peerUser) {
  msg->addPara(m_pConfig->GetGroupName());
  msg->addPara(m_pConfig->GetUserName());
  msg->addPara(peerUser);
  msg->addPara(m_IPMaskPair.GetIP());
  msg->addPara(kKeyLength);
}

void CStunClient::SendCryptPara(MessageBuilder* msg, const StunNode* peer) {
  if (peer->status == CAN_BE_REACHED && m_pMSGSock != nullptr) {
    m_pMSGSock->SendMessage(msg->getMsgBuffer(), CMessageSock::RELIABLE_MSG, peer->m_PublicIP.c_str(),
                            peer->m_PublicPort, peer->m_Channel, kPeerMsgRetries, nullptr);
    return;
  }
  SendMessageToStunServer(msg->getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
}
