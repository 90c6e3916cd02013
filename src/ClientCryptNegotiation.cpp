// How two peers agree on the DES key of their cryptograms when encryption is
// on: Diffie-Hellman over CryptPara messages, started by the introduction.
// This file holds the moves of both sides on a CryptPara; what they hold and
// the forms of the message are named in KeyAgreement.h.
//
// One side is the boss and supplies p, g and its public key; the other adopts
// them and answers with its own public key:
//   the boss        launch        -> its request
//                   reply         -> derives the key, confirmation
//   the other side  request       -> adopts the values, derives, reply
//                   confirmation  -> nothing when it names the agreed key
// (A peer that orders names otherwise may find itself the other side too:
// then this side stands in as the boss, StandsInAsBoss.)
// Both sides may ask for the introduction at once, a server may answer every
// request, and messages cross, arrive twice or not at all; whatever the
// order, the two must end with one key. So:
//  - the boss keeps its values while it has a record of the peer: a launch,
//    or a reply to values it no longer holds, gets its current request again,
//    and an agreed cryptogram is never swapped for a new proposal;
//  - the other side answers every request with the same values with the same
//    key (it keeps the cryptogram that holds them already);
//  - a reply to the boss's current values with another key than the agreed
//    one (the other side restarted, or answered an earlier crossing with
//    another key) is taken: the boss derives that key in a new cryptogram
//    and confirms it;
//  - a confirmation naming an older key of the other side gets its reply
//    again; one of values the other side does not hold gets a launch.
// Each answer causes at most one message back, and the values only change
// when a record is made anew, so every crossing settles. A side that holds an
// agreed key keeps encrypting with it until a new one is agreed, and a new
// key keeps what the old one knew of the peer (that it encrypts). Where the
// two still end with different keys, the data path notices and starts the
// agreement again (ClientKeyAgreementAnew.cpp).
//
// Every field comes from the network. A CryptPara changes nothing unless it
// names this group, this user and the peer's virtual address and came from a
// server host or from the peer (the sender rule, SenderRule.h, lets no other
// reach it). While a key is agreed, only the address the peer's introduction
// gave, that port exactly, and a server host may change it (PeerAddressRule.h,
// kChangesTheKey): where the record moved, a LAN address or another port of
// the peer's IP may be another host's. Hex fields must all be 1 to 32 hex
// digits, and values are adopted only when a key can be derived from them
// (CCryptogram::Adopting).
// An answer to a four-item CryptPara goes out at most once per
// kAgreeAnewMinMs for a peer; the state it answers changes all the same.
//
// An answer goes the way its CryptPara came: through the server when a server
// host relayed it, else straight to the peer where the peer will know it for
// its own (SendCryptPara).
//
// Runs on the loop thread with the client mutex held.
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "BuildVariant.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "KeyAgreement.h"
#include "MessageCodec.h"
#include "PeerAddressRule.h"
#include "StringUtils.h"
#include "StunNode.h"
#include "VXLOGManager.h"

using keyagreement::Form;

namespace {

LogCategory s_cat("StunClient");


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

// Both sides hold these very values: the exchange is over.
bool ConfirmsAgreement(CCryptogram* crypt, const CryptTexts& own, const CStunClient::CryptParaValues& v) {
  return crypt->Agreed() && v.count == 4 && own.HasAllValues() && SameHex(v.p, own.p) && SameHex(v.g, own.g) &&
         SameHex(v.receiverKey, own.pub) && SameHex(v.senderKey, own.peerPub);
}

// A four-item CryptPara to the boss names its current p, g and key.
bool RepliesToValuesHeld(const CryptTexts& own, const CStunClient::CryptParaValues& v) {
  return own.HasOwnValues() && SameHex(v.p, own.p) && SameHex(v.g, own.g) && SameHex(v.receiverKey, own.pub);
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
  VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg This is in RxCryptParaMsg from: %s:%s to %s\n"), user, senderIP,
        receiver);
  StunNode* peer = FindStunNode(user);
  if (peer == nullptr || peer->pCrypt == nullptr || strcmp(keyLength, keyagreement::kKeyLength) != 0) return;
  if (!CryptParaNamesUs(peer, group, senderIP, receiver)) return;
  CryptParaValues v;
  if (!ReadCryptParaValues(parser, &v)) {
    VXLOG(s_cat.Get(), WARN, "Malformed crypt paras from %s refused in RxCryptParaMsg\n", user);
    return;
  }

  CCryptogram* crypt = peer->pCrypt;
  const CryptTexts own(crypt);
  VXLOG(s_cat.Get(), TRACE,
        MW_FIXED_TEXT("CryptDbg peer's crypt paras: %s:%s:%s:%s   my crypt paras: %s:%s:%s:%s in RxCryptParaMsg\n"),
        OrEmpty(v.p), OrEmpty(v.g), OrEmpty(v.senderKey), OrEmpty(v.receiverKey), own.p.c_str(), own.g.c_str(),
        own.peerPub.c_str(), own.pub.c_str());
  if (ConfirmsAgreement(crypt, own, v)) {
    VXLOG(s_cat.Get(), TRACE,
          MW_FIXED_TEXT("CryptDbg  crypt paras negotioation succeed: %s %s %s %s in RxCryptParaMsg\n"), v.p, v.g,
          v.receiverKey, v.senderKey);
    return;
  }
  VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg the crypt paras is not the same! in RxCryptParaMsg\n"));

  const unsigned from = ClassifyLastSender(peer);
  if (crypt->Agreed() && !MayChangeAgreedKey(from)) {
    LogRefusal(senderrule::Kind::kCryptPara, m_pMSGSock->getLastSender(),
               "an agreed key is changed only through a server or from the peer's introduced address");
    CryptParaRefused(peer, from);
    return;
  }
  const CryptParaRoute back = TheWayItCame(from);
  const bool boss = IsBossTowards(user);
  const Form form = keyagreement::FormOf(v.count, !boss);
  // A launch to the other side: the peer holds itself the other side too.
  if (!boss && form == Form::kLaunch && !KeepsToTheOlderRules()) peer->m_bStandsInAsBoss = true;
  const bool asBoss = boss || StandsInAsBoss(*peer, form, own, v);
  switch (form) {
    case Form::kLaunch:
      if (asBoss) InstallNegotiatedCryptogram(peer, AnswerLaunch(peer, back));
      return;
    case Form::kConfirmation:
      if (!asBoss) {
        AnswerConfirmation(peer, v, back);
        return;
      }
      // Four items to the side that stands in as the boss: a reply.
      [[fallthrough]];
    case Form::kReply:
      InstallNegotiatedCryptogram(peer, AnswerReply(peer, v, back));
      return;
    case Form::kRequest:
      // The peer holds itself the boss: this side does not stand in for it.
      peer->m_bStandsInAsBoss = false;
      if (!boss) InstallNegotiatedCryptogram(peer, AnswerRequest(peer, v, back));
      return;
    case Form::kTorn:
      return;
  }
}

bool CStunClient::StandsInAsBoss(const StunNode& peer, Form form, const CryptTexts& own,
                                 const CryptParaValues& v) const {
  // A peer that orders names byte by byte may hold itself the other side as
  // well (a configured name with capitals sorts before every lower-case
  // one): once it asked this side to begin, this side answers it as the boss
  // does. Its reply to the values this side offered in a ContactAck is taken
  // as the boss takes one. Between two clients that order names alike only
  // the other side launches, and only the boss is replied to.
  if (KeepsToTheOlderRules()) return false;
  return peer.m_bStandsInAsBoss ||
         (form == Form::kConfirmation && !peer.pCrypt->Agreed() && RepliesToValuesHeld(own, v));
}

bool CStunClient::MayChangeAgreedKey(unsigned from) { return (from & peeraddress::kChangesTheKey) != 0; }

bool CStunClient::IsBossTowards(const char* peerUser) const {
  return keyagreement::BossByUserName(m_pConfig->GetUserName(), peerUser);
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

// ---------------------------------------------------------------------------
// The boss's moves

std::unique_ptr<CCryptogram> CStunClient::AnswerLaunch(StunNode* peer, CryptParaRoute back) {
  VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg Begin negotionation, send crypt request to: %s:%s\n"),
        peer->m_UserName.c_str(), peer->m_VirtualIP.c_str());
  return SendCryptParaRequest(peer, back);
}

std::unique_ptr<CCryptogram> CStunClient::AnswerReply(StunNode* peer, const CryptParaValues& v, CryptParaRoute back) {
  const char* user = peer->m_UserName.c_str();
  CCryptogram* crypt = peer->pCrypt;
  // A reply to values this side no longer holds crossed a newer request:
  // that request again, which the other side answers with the current key.
  if (!RepliesToValuesHeld(CryptTexts(crypt), v)) {
    VXLOG(s_cat.Get(), DEBUG, "CryptPara reply from %s to values no longer held: the request again\n", user);
    return SendCryptParaRequest(peer, back);
  }
  if (!crypt->AcceptsPeerKey(v.senderKey)) {
    VXLOG(s_cat.Get(), WARN, "Unusable public key from %s refused in RxCryptParaMsg\n", user);
    return nullptr;
  }
  VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg End negotionation from: %s:%s\n"), user,
        peer->m_VirtualIP.c_str());
  // The key is derived in a copy: the held cryptogram stays as it is unless
  // a key comes of it (and an agreed one never changes).
  std::unique_ptr<CCryptogram> derived(new CCryptogram(*crypt));
  derived->setEncryptParameters(nullptr, nullptr, v.senderKey);
  if (!derived->HasKeyMaterial()) return nullptr;
  if (PaceKeyMessage(&peer->m_KeyPace.fourItemAnswers, kFourItemAnswersPerInterval))
    SendCryptParaWithPeerKey(peer, derived.get(), v.senderKey, back);
  return derived;
}

// ---------------------------------------------------------------------------
// The other side's moves

std::unique_ptr<CCryptogram> CStunClient::AnswerRequest(StunNode* peer, const CryptParaValues& v,
                                                        CryptParaRoute back) {
  const char* user = peer->m_UserName.c_str();
  ChosenCryptogram answerer = AdoptBossValues(peer->pCrypt, v.p, v.g, v.senderKey);
  if (answerer.get() == nullptr) {
    VXLOG(s_cat.Get(), WARN, "Unusable crypt paras from %s refused in RxCryptParaMsg\n", user);
    return nullptr;
  }
  VXLOG(s_cat.Get(), TRACE, MW_FIXED_TEXT("CryptDbg Send crypt reply to: %s:%s\n"), user, peer->m_VirtualIP.c_str());
  SendCryptParaWithPeerKey(peer, answerer.get(), v.senderKey, back);
  return std::move(answerer.made);
}

void CStunClient::AnswerConfirmation(StunNode* peer, const CryptParaValues& v, CryptParaRoute back) {
  if (KeepsToTheOlderRules()) return;
  if (!PaceKeyMessage(&peer->m_KeyPace.fourItemAnswers, kFourItemAnswersPerInterval)) return;
  const char* user = peer->m_UserName.c_str();
  CCryptogram* crypt = peer->pCrypt;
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
}

// ---------------------------------------------------------------------------
// The cryptograms the moves answer with

ChosenCryptogram CStunClient::BossValues(CCryptogram* held) {
  ChosenCryptogram chosen;
  // The values this side holds, agreed or not: a new proposal would cross
  // the other side's answer to the old one. Only a cryptogram whose values
  // could not be made gives way to a new one.
  if (held != nullptr && (held->Agreed() || CryptTexts(held).HasOwnValues()))
    chosen.held = held;
  else
    chosen.made.reset(new CCryptogram(1));
  return chosen;
}

ChosenCryptogram CStunClient::AdoptBossValues(CCryptogram* held, const char* p, const char* g,
                                              const char* bossKey) {
  ChosenCryptogram chosen;
  // Every answer to the same values carries the same key: a cryptogram
  // agreed with them already stays, and one not agreed yet that holds the
  // same p and g keeps its key pair.
  if (HoldsBossValues(held, p, g, bossKey)) {
    chosen.held = held;
  } else if (held != nullptr && !held->Agreed() && HoldsBossParameters(held, p, g)) {
    chosen.made.reset(new CCryptogram(*held));
    if (chosen.made->setEncryptParameters(p, g, bossKey) != 1 || !chosen.made->HasKeyMaterial()) chosen.made.reset();
  } else {
    chosen.made = CCryptogram::Adopting(p, g, bossKey);
  }
  return chosen;
}

void CStunClient::InstallNegotiatedCryptogram(StunNode* peer, std::unique_ptr<CCryptogram> next) {
  if (!next || next.get() == peer->pCrypt) {
    next.release();
    return;
  }
  // An agreed key gives way only to an agreed key: a peer that encrypts
  // never falls back to plain frames for a failed proposal.
  if (peer->pCrypt != nullptr && peer->pCrypt->Agreed() && !next->Agreed()) return;
  // A new key for a peer that encrypted before: it still does, and its
  // plain frames stay refused.
  if (peer->pCrypt != nullptr && peer->pCrypt->Agreed() && peer->pCrypt->m_bPeerEncrypts)
    next->m_bPeerEncrypts = true;
  delete peer->pCrypt;
  peer->pCrypt = next.release();
  if (peer->pCrypt->Agreed()) peer->m_KeyAgreedMs = Clock::NowMs();
}
