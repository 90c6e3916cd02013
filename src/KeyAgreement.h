// The key agreement between two peers, named in one place: what each side
// holds, the forms of the CryptPara message, who is the boss, and the
// comparisons of the hex texts. The moves themselves are the client's: the
// answers of the boss and of the other side (ClientCryptNegotiation.cpp),
// the first message an introduction sends (ClientIntroduceCrypt.cpp), and
// the start anew when the two hold different keys (ClientKeyAgreementAnew.cpp).
//
// What one side holds for a peer is the record's cryptogram:
//   none      encryption plays no part with this peer
//   values    state 0: p and g (and, the boss, its key pair); nothing agreed
//   agreed    state 1: a key derived from the two public keys; frames to and
//             from the peer are encrypted with it (CCryptogram::Agreed)
// An agreed cryptogram never changes: a new key comes in a new cryptogram
// that takes its place, and only an agreed one may replace an agreed one.
//
// Value types and free functions; used on the loop thread with the client
// mutex held, like the cryptograms they read.
#ifndef MESHWAVE_KEYAGREEMENT_H
#define MESHWAVE_KEYAGREEMENT_H

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "CCryptogram.h"
#include "StringUtils.h"
#include "StunNode.h"

namespace keyagreement {

// The only key length the peers use (field 5 of CryptPara).
constexpr const char* kKeyLength = "128";

// The forms of a CryptPara, told apart by how many of the hex fields 6 to 9
// it carries and, for four, by which side sends it:
//   launch        none          the other side asks the boss to begin
//   request       p, g, key     the boss's values
//   reply         p, g, key, k  the adopted p and g, the other side's key,
//                               the boss's key as it arrived
//   confirmation  p, g, key, k  from the boss after a matching reply
//   torn          one or two    fits no form
enum class Form { kLaunch, kRequest, kReply, kConfirmation, kTorn };

inline Form FormOf(int hexFields, bool fromTheBoss) {
  switch (hexFields) {
    case 0:
      return Form::kLaunch;
    case 3:
      return Form::kRequest;
    case 4:
      return fromTheBoss ? Form::kConfirmation : Form::kReply;
    default:
      return Form::kTorn;
  }
}

// The side whose configured user name sorts after the peer's supplies the
// parameters. Letter case does not count: each side holds the other's name
// as a message gave it, lower-cased or not, and its own as configured, so a
// byte-wise order could make both sides of "Alice" and "Bob" wait for the
// other, and their frames would never be encrypted. Against a peer that
// compares byte-wise this order never makes both sides the boss, and it
// makes one the boss wherever that peer's order does.
inline bool BossByUserName(const char* ownUser, const char* peerUser) {
  return ownUser != nullptr && peerUser != nullptr && NameLess::Compare(ownUser, peerUser) > 0;
}

}  // namespace keyagreement

// The hex items of a cryptogram, copied out one by one: each getter
// overwrites the text the previous one returned. An absent item is "".
struct CryptTexts {
  std::string p, g, pub, peerPub;
  explicit CryptTexts(CCryptogram* c) {
    p = Copy(c->GetPHex());
    g = Copy(c->GetGHex());
    pub = Copy(c->GetPubKeyHex());
    peerPub = Copy(c->GetPeerPubKeyHex());
  }
  bool HasOwnValues() const { return !p.empty() && !g.empty() && !pub.empty(); }
  bool HasAllValues() const { return HasOwnValues() && !peerPub.empty(); }

 private:
  static std::string Copy(const char* text) { return OrEmpty(text); }
};

// A received hex text names the same number as a cryptogram's text. Letter
// case does not count: crypt texts of introductions arrive lower-cased, the
// cryptogram writes upper case. An absent or empty text matches nothing.
inline bool SameHex(const char* received, const std::string& own) {
  return received != nullptr && !own.empty() && strcasecmp(received, own.c_str()) == 0;
}

// Whether a cryptogram of the side that adopts the boss's values answers
// these values already: agreed with them (p, g and the boss's key).
inline bool HoldsBossValues(CCryptogram* crypt, const char* p, const char* g, const char* bossKey) {
  if (crypt == nullptr || !crypt->Agreed()) return false;
  const CryptTexts held(crypt);
  return held.HasAllValues() && SameHex(p, held.p) && SameHex(g, held.g) && SameHex(bossKey, held.peerPub);
}

// Whether a cryptogram holds the boss's p and g (agreed or not).
inline bool HoldsBossParameters(CCryptogram* crypt, const char* p, const char* g) {
  if (crypt == nullptr) return false;
  const CryptTexts held(crypt);
  return SameHex(p, held.p) && SameHex(g, held.g);
}

// The cryptogram a move answers with: the record's own, or one made for the
// answer, which the record takes when the answer has gone out.
struct ChosenCryptogram {
  CCryptogram* held = nullptr;
  std::unique_ptr<CCryptogram> made;
  CCryptogram* get() const { return made ? made.get() : held; }
};

#endif  // MESHWAVE_KEYAGREEMENT_H
