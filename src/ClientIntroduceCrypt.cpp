// The crypt set-up that an introduction starts when both peers ask for
// encryption: the contacted side answers the server's ContactReq with a
// ContactAck whose crypt field carries its part, and the asker, on the
// IntroduceAck that passes that field on, sends the first CryptPara. The rest
// of the exchange is the negotiation's (ClientCryptNegotiation.cpp).
//
// A crypt text is "encrypt" followed by up to four ':'-separated hex items:
// p, g, the sender's public key, and the public key the sender holds for the
// receiver. Three items are a proposal of values; four say that the sender
// holds a key agreed with those values.
//
// Both peers may ask at once, and a server may introduce them more than once,
// so every ContactReq and IntroduceAck may come after the key was agreed:
// an agreed cryptogram moves on to the peer's new record and is offered as it
// is (four items), the boss proposes the values it holds already, and the
// other side adopts a proposal into the cryptogram that holds it already.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "BuildVariant.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTokenizer.h"
#include "MessageCodec.h"
#include "PeerCryptTexts.h"
#include "StringUtils.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// A crypt text that asks for encryption begins with this word.
constexpr const char* kEncryptWord = "encrypt";
constexpr size_t kEncryptWordLen = 7;

bool AsksForEncryption(const char* crypt) {
  return crypt != nullptr && strncmp(crypt, kEncryptWord, kEncryptWordLen) == 0;
}

// t[0] "encrypt", t[1] p, t[2] g, t[3] the sender's public key, t[4] the key
// the sender holds for us; absent items are null.
struct CryptTokens {
  const char* t[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  explicit CryptTokens(CTokenizer* tokens) {
    for (const char*& item : t)
      if ((item = tokens->NextToken()) == nullptr) break;
  }
  bool Proposal() const { return t[1] != nullptr && t[2] != nullptr && t[3] != nullptr && t[4] == nullptr; }
  bool All() const { return t[4] != nullptr; }
  // The four items name these agreed values: the same p and g, the sender's
  // key as held, and our own key as the sender holds it.
  bool NameAgreed(const CryptTexts& held) const {
    return All() && held.HasAllValues() && SameHex(t[1], held.p) && SameHex(t[2], held.g) &&
           SameHex(t[3], held.peerPub) && SameHex(t[4], held.pub);
  }
};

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

// A proposal is adopted only when a key can be derived from it; anything else
// counts as no proposal, so this side asks the boss to begin instead.
bool ProposalAcceptable(const char* user, const char* p, const char* g, const char* pub) {
  if (CCryptogram::AcceptsProposal(p, g, pub)) return true;
  VXLOG(s_cat.Get(), WARN, "Unusable crypt paras from %s refused in RxIntroduceAck\n", user);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// IntroduceAck: the asker's side

CCryptogram* CStunClient::LaunchCryptFromIntroduceAck(const char* user, const char* crypt) {
  if (user == nullptr || crypt == nullptr) return nullptr;
  CTokenizer splitter(crypt, ':');
  const CryptTokens tok(&splitter);
  StunNode* peer = FindStunNode(user);
  CCryptogram* held = peer != nullptr ? peer->pCrypt : nullptr;
  CCryptogram* handover = nullptr;

  if (held != nullptr && held->Agreed() && tok.NameAgreed(CryptTexts(held))) {
    VXLOG(s_cat.Get(), TRACE,
          "CryptDbg The Crypt para is well, no crypt negotionation is required! in RxIntroduceAck\n");
    handover = held;
  } else {
    VXLOG(s_cat.Get(), TRACE, "CryptDbg crypt negotioatio is launched\n");
    MessageBuilder msg("CryptPara");
    AddCryptParaHead(&msg, user);
    if (BossByUserName(m_pConfig->GetUserName(), user)) {
      VXLOG(s_cat.Get(), TRACE,
            "CryptDbg crypt negotioatio is launched and I am the boss, add the Init paras in RxIntroduceAck\n");
      // The values this side holds, agreed or not: a new proposal would
      // cross the other side's answer to the old one.
      handover = held;
      if (handover == nullptr || !CryptTexts(handover).HasOwnValues()) handover = new CCryptogram(1);
      const CryptTexts own(handover);
      if (own.HasOwnValues()) {
        VXLOG(s_cat.Get(), TRACE, "CryptDbg CryptPara: %s %s %s in RxIntroduceAck\n", own.p.c_str(), own.g.c_str(),
              own.pub.c_str());
        msg.addPara(own.p);
        msg.addPara(own.g);
        msg.addPara(own.pub);
      }
    } else if (tok.Proposal() && ProposalAcceptable(user, tok.t[1], tok.t[2], tok.t[3])) {
      VXLOG(s_cat.Get(), TRACE,
            "CryptDbg crypt negotioatio is launched and Peer is the boss, add the Init paras in RxIntroduceAck\n");
      handover = AdoptBossValues(held, tok.t[1], tok.t[2], tok.t[3]);
      const CryptTexts own(handover);
      if (own.HasAllValues())
        AddCryptParaValuesWithPeerKey(&msg, handover, own.peerPub.c_str());
      else
        VXLOG(s_cat.Get(), TRACE, "CryptDbg Error in setEncryptParameters in RxIntroduceAck\n");
    }
    // Without a proposal: the launch, fields 1 to 5 alone.
    SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
  }
  return DetachForNewRecord(peer, handover);
}

CCryptogram* CStunClient::DetachForNewRecord(StunNode* peer, CCryptogram* handover) {
  // The old record is about to be replaced and deleted: what is handed over
  // must not go with it; without anything else to hand over, the record's
  // own cryptogram goes on to the new record.
  if (peer == nullptr) return handover;
  if (handover == nullptr) handover = peer->pCrypt;
  if (peer->pCrypt == handover) peer->pCrypt = nullptr;
  return handover;
}

// ---------------------------------------------------------------------------
// ContactAck: the contacted side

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
  CTokenizer splitter(crypt, ':');
  const CryptTokens tok(&splitter);
  StunNode* peer = FindStunNode(user);
  CCryptogram* chosen = peer != nullptr ? peer->pCrypt : nullptr;

  if (chosen != nullptr && chosen->Agreed()) {
    // A key agreed already stays, whichever side asked again and however
    // the introductions crossed: the field names it, and an asker that holds
    // it too takes it on at once (any other asks for values anew).
    const CryptTexts held(chosen);
    if (tok.t[3] != nullptr) {
      VXLOG(s_cat.Get(), TRACE, "CryptDbg There is Crypt para already in SendContactAckNak\n");
      if (tok.NameAgreed(held))
        VXLOG(s_cat.Get(), TRACE,
              "CryptDbg The Crypt para is well, no crypt negotionation is required! in SendContactAckNak\n");
    }
    // The values as this side writes them: upper case.
    if (held.HasAllValues()) *field += ":" + held.p + ":" + held.g + ":" + held.pub + ":" + held.peerPub;
  } else if (ProposesByAddress(m_IPMaskPair.GetIP(), virtualIP)) {
    VXLOG(s_cat.Get(), TRACE,
          "CryptDbg  I am the boss, launch the crypt paras negotioation in SendContactAckNak\n");
    if (chosen == nullptr || !CryptTexts(chosen).HasOwnValues()) chosen = new CCryptogram(1);
    const CryptTexts own(chosen);
    if (own.HasOwnValues()) *field += ":" + own.p + ":" + own.g + ":" + own.pub;
  }
  return DetachForNewRecord(peer, chosen);
}
