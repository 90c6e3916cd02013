// The crypt set-up that an IntroduceAck starts when the introduced peer asks
// for encryption (its crypt text begins with "encrypt").
//
// The crypt text is "encrypt" followed by up to four ':'-separated hex items:
// the peer's p, its g, its public key, and the public key it holds for us.
// When both sides already agree on all four, the record's cryptogram simply
// moves on to the new record. Otherwise a CryptPara goes to the server: the
// side whose user name sorts after the other's is the boss and proposes its
// own p, g and public key; the other side adopts the peer's proposal when the
// text carries one that a key can be derived from, and answers with its own
// public key as well. The rest of the exchange (CryptPara received,
// ContactAck) belongs to the negotiation.
//
// Runs on the loop thread with the client mutex held.
#include <cstring>
#include <string>

#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTokenizer.h"
#include "MessageCodec.h"
#include "PeerCryptTexts.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// t[0] "encrypt", t[1] p, t[2] g, t[3] the peer's public key, t[4] the key
// the peer holds for us; absent items are null.
struct CryptTokens {
  const char* t[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  explicit CryptTokens(CTokenizer* tokens) {
    for (const char*& item : t)
      if ((item = tokens->NextToken()) == nullptr) break;
  }
  bool All() const { return t[4] != nullptr; }
};

// A proposal is adopted only when a key can be derived from it; anything else
// counts as no proposal, so this side asks the boss to begin instead.
bool ProposalAcceptable(const char* user, const char* p, const char* g, const char* pub) {
  if (CCryptogram::AcceptsProposal(p, g, pub)) return true;
  VXLOG(s_cat.Get(), WARN, "Unusable crypt paras from %s refused in RxIntroduceAck\n", user);
  return false;
}

}  // namespace

CCryptogram* CStunClient::LaunchCryptFromIntroduceAck(const char* user, const char* crypt) {
  if (user == nullptr || crypt == nullptr) return nullptr;
  CTokenizer splitter(crypt, ':');
  const CryptTokens tok(&splitter);
  StunNode* peer = FindStunNode(user);
  CCryptogram* handover = nullptr;

  bool agreed = false;
  if (tok.All() && peer != nullptr && peer->pCrypt != nullptr && peer->pCrypt->m_iState != 0) {
    const CryptTexts held(peer->pCrypt);
    agreed = SameHex(tok.t[1], held.p) && SameHex(tok.t[2], held.g) && SameHex(tok.t[4], held.pub) &&
             SameHex(tok.t[3], held.peerPub);
  }
  if (agreed) {
    VXLOG(s_cat.Get(), TRACE,
          "CryptDbg The Crypt para is well, no crypt negotionation is required! in RxIntroduceAck\n");
    handover = peer->pCrypt;
  } else {
    VXLOG(s_cat.Get(), TRACE, "CryptDbg crypt negotioatio is launched\n");
    MessageBuilder msg("CryptPara");
    AddCryptParaHead(&msg, user);
    if (BossByUserName(m_pConfig->GetUserName(), user)) {
      VXLOG(s_cat.Get(), TRACE,
            "CryptDbg crypt negotioatio is launched and I am the boss, add the Init paras in RxIntroduceAck\n");
      // A cryptogram that already agreed with an earlier key stays with the
      // old record; a fresh one proposes new values.
      handover = peer != nullptr ? peer->pCrypt : nullptr;
      if (handover != nullptr && handover->m_iState != 0) handover = nullptr;
      if (handover == nullptr) handover = new CCryptogram(1);
      const CryptTexts own(handover);
      if (own.HasOwnValues()) {
        VXLOG(s_cat.Get(), TRACE, "CryptDbg CryptPara: %s %s %s in RxIntroduceAck\n", own.p.c_str(), own.g.c_str(),
              own.pub.c_str());
        msg.addPara(own.p);
        msg.addPara(own.g);
        msg.addPara(own.pub);
      }
    } else if (tok.t[1] != nullptr && tok.t[2] != nullptr && tok.t[3] != nullptr && tok.t[4] == nullptr &&
               ProposalAcceptable(user, tok.t[1], tok.t[2], tok.t[3])) {
      VXLOG(s_cat.Get(), TRACE,
            "CryptDbg crypt negotioatio is launched and Peer is the boss, add the Init paras in RxIntroduceAck\n");
      handover = new CCryptogram(0);
      if (handover->setEncryptParameters(tok.t[1], tok.t[2], tok.t[3]) == 1) {
        const CryptTexts own(handover);
        if (own.HasAllValues()) {
          VXLOG(s_cat.Get(), TRACE, "CryptDbg CryptPara: %s %s %s %s in RxIntroduceAck\n", own.p.c_str(),
                own.g.c_str(), own.pub.c_str(), own.peerPub.c_str());
          msg.addPara(own.p);
          msg.addPara(own.g);
          msg.addPara(own.pub);
          msg.addPara(own.peerPub);
        }
      } else {
        VXLOG(s_cat.Get(), TRACE, "CryptDbg Error in setEncryptParameters in RxIntroduceAck\n");
      }
    }
    SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
  }

  // The old record is about to be replaced and deleted: what is handed over
  // must not go with it.
  if (peer != nullptr) {
    if (peer->pCrypt == handover) {
      peer->pCrypt = nullptr;
    } else if (handover == nullptr) {
      handover = peer->pCrypt;
      peer->pCrypt = nullptr;
    }
  }
  return handover;
}
