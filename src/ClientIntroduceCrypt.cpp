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
#include <memory>
#include <string>

#include "BuildVariant.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTokenizer.h"
#include "MessageCodec.h"
#include "KeyAgreement.h"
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

}  // namespace

// ---------------------------------------------------------------------------
// IntroduceAck: the asker's side

std::unique_ptr<CCryptogram> CStunClient::LaunchCryptFromIntroduceAck(const char* user, const char* crypt) {
  if (user == nullptr || crypt == nullptr) return nullptr;
  CTokenizer splitter(crypt, ':');
  const CryptTokens tok(&splitter);
  StunNode* peer = FindStunNode(user);
  CCryptogram* held = peer != nullptr ? peer->pCrypt : nullptr;

  if (held != nullptr && held->Agreed() && tok.NameAgreed(CryptTexts(held))) {
    VXLOG(s_cat.Get(), TRACE,
          MW_FIXED_TEXT("CryptDbg The Crypt para is well, no crypt negotionation is required! in RxIntroduceAck\n"));
    return DetachForNewRecord(peer, ChosenCryptogram{held, nullptr});
  }
  VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg crypt negotioatio is launched\n"));
  MessageBuilder msg("CryptPara");
  AddCryptParaHead(&msg, user);
  ChosenCryptogram handover{held, nullptr};
  // A side that stands in as the boss keeps its values as the boss does.
  if (IsBossTowards(user) || (peer != nullptr && peer->m_bStandsInAsBoss)) {
    VXLOG(s_cat.Get(), TRACE,
          MW_FIXED_TEXT(
              "CryptDbg crypt negotioatio is launched and I am the boss, add the Init paras in RxIntroduceAck\n"));
    handover = BossValues(held);
    const CryptTexts own(handover.get());
    if (own.HasOwnValues()) {
      VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg CryptPara: %s %s %s in RxIntroduceAck\n"), own.p.c_str(),
            own.g.c_str(), own.pub.c_str());
      msg.addPara(own.p);
      msg.addPara(own.g);
      msg.addPara(own.pub);
    }
  } else if (tok.Proposal()) {
    VXLOG(s_cat.Get(), TRACE,
          MW_FIXED_TEXT("CryptDbg crypt negotioatio is launched and Peer is the boss, add the Init paras in "
                        "RxIntroduceAck\n"));
    ChosenCryptogram adopted = AdoptBossValues(held, tok.t[1], tok.t[2], tok.t[3]);
    if (adopted.get() != nullptr) {
      AddCryptParaValuesWithPeerKey(&msg, adopted.get(), CryptTexts(adopted.get()).peerPub.c_str());
      handover = std::move(adopted);
    } else {
      // No key can be derived from the proposal: the launch instead.
      VXLOG(s_cat.Get(), WARN, "Unusable crypt paras from %s refused in RxIntroduceAck\n", user);
    }
  }
  // Without a proposal: the launch, fields 1 to 5 alone.
  SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
  return DetachForNewRecord(peer, std::move(handover));
}

std::unique_ptr<CCryptogram> CStunClient::DetachForNewRecord(StunNode* peer, ChosenCryptogram handover) {
  // A cryptogram made for the new record goes on to it; the old record, about
  // to be replaced and deleted, keeps its own. Otherwise the old record's own
  // goes on: it must not go with the old record.
  if (handover.made) return std::move(handover.made);
  if (peer == nullptr || peer->pCrypt == nullptr) return nullptr;
  std::unique_ptr<CCryptogram> detached(peer->pCrypt);
  peer->pCrypt = nullptr;
  return detached;
}

// ---------------------------------------------------------------------------
// ContactAck: the contacted side

std::unique_ptr<CCryptogram> CStunClient::SendContactAckNak(const char* user, const char* crypt,
                                                            const char* virtualIP, int accept) {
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
  std::unique_ptr<CCryptogram> handover;
  if (m_pConfig->GetEnableEncrypt() != 0 && AsksForEncryption(crypt))
    handover = ChooseContactCrypt(user, crypt, virtualIP, &cryptField);
  VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg  crypt paras %s in SendContactAckNak\n"), cryptField.c_str());

  const int mappingPort = m_pConfig->GetMappingPort();
  msg.addPara(cryptField);
  msg.addPara(kClientVersion);
  msg.addPara(mappingPort != 0 ? std::to_string(mappingPort) : std::string());
  SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
  return handover;
}

std::unique_ptr<CCryptogram> CStunClient::ChooseContactCrypt(const char* user, const char* crypt,
                                                             const char* virtualIP, std::string* field) {
  *field = kEncryptWord;
  CTokenizer splitter(crypt, ':');
  const CryptTokens tok(&splitter);
  StunNode* peer = FindStunNode(user);
  CCryptogram* held = peer != nullptr ? peer->pCrypt : nullptr;
  ChosenCryptogram chosen{held, nullptr};

  if (held != nullptr && held->Agreed()) {
    // A key agreed already stays, whichever side asked again and however
    // the introductions crossed: the field names it, and an asker that holds
    // it too takes it on at once (any other asks for values anew).
    const CryptTexts agreed(held);
    if (tok.t[3] != nullptr) {
      VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg There is Crypt para already in SendContactAckNak\n"));
      if (tok.NameAgreed(agreed))
        VXLOG(s_cat.Get(), TRACE,
              MW_FIXED_TEXT(
                  "CryptDbg The Crypt para is well, no crypt negotionation is required! in SendContactAckNak\n"));
    }
    // The values as this side writes them: upper case.
    if (agreed.HasAllValues()) *field += ":" + agreed.p + ":" + agreed.g + ":" + agreed.pub + ":" + agreed.peerPub;
  } else if (ProposesByAddress(m_IPMaskPair.GetIP(), virtualIP)) {
    VXLOG(s_cat.Get(), TRACE,
          MW_FIXED_TEXT("CryptDbg  I am the boss, launch the crypt paras negotioation in SendContactAckNak\n"));
    chosen = BossValues(held);
    const CryptTexts own(chosen.get());
    if (own.HasOwnValues()) *field += ":" + own.p + ":" + own.g + ":" + own.pub;
  }
  return DetachForNewRecord(peer, std::move(chosen));
}
