// What the crypt set-up of an introduction and the negotiation between two
// peers share: the hex texts of a cryptogram as strings, the comparison of a
// received hex text with one of them, and the boss rule by user name.
//
// Value types and free functions; used on the loop thread with the client
// mutex held, like the cryptograms they read.
#ifndef MESHWAVE_PEERCRYPTTEXTS_H
#define MESHWAVE_PEERCRYPTTEXTS_H

#include <strings.h>

#include <cstring>
#include <string>

#include "CCryptogram.h"
#include "StunNode.h"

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
  static std::string Copy(const char* text) { return text != nullptr ? text : ""; }
};

// A received hex text names the same number as a cryptogram's text. Letter
// case does not count: crypt texts of introductions arrive lower-cased, the
// cryptogram writes upper case. An absent or empty text matches nothing.
inline bool SameHex(const char* received, const std::string& own) {
  return received != nullptr && !own.empty() && strcasecmp(received, own.c_str()) == 0;
}

// Whether a cryptogram of the side that adopts the boss's values answers
// these values already: agreed with them (p, g and the boss's key), or not
// yet agreed and made for the same p and g.
inline bool HoldsBossValues(CCryptogram* crypt, const char* p, const char* g, const char* bossKey) {
  const CryptTexts held(crypt);
  if (crypt->Agreed())
    return held.HasAllValues() && SameHex(p, held.p) && SameHex(g, held.g) && SameHex(bossKey, held.peerPub);
  return SameHex(p, held.p) && SameHex(g, held.g);
}

// The side whose configured user name sorts after the peer's supplies the
// parameters. Letter case does not count: each side holds the other's name
// as a message gave it, lower-cased or not, and its own as configured, so a
// byte-wise order could make both sides of "Alice" and "Bob" wait for the
// other, and their frames would never be encrypted.
inline bool BossByUserName(const char* ownUser, const char* peerUser) {
  return ownUser != nullptr && peerUser != nullptr && NameLess::Compare(ownUser, peerUser) > 0;
}

#endif  // MESHWAVE_PEERCRYPTTEXTS_H
