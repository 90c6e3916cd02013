// Two cryptograms that agreed on a key, for tests and benchmarks of the
// encrypted data path: `keeper` plays the far end, `adopter` goes to the
// client's record of the peer, which owns it from then on (TakeAdopter).
#ifndef MESHWAVE_TESTS_AGREEDKEYS_H
#define MESHWAVE_TESTS_AGREEDKEYS_H

#include <string>

#include "CCryptogram.h"

struct AgreedPair {
  AgreedPair() : keeper(1), adopter(new CCryptogram(0)) {
    std::string p = keeper.GetPHex(), g = keeper.GetGHex(), pub = keeper.GetPubKeyHex();
    adopter->setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
    std::string adopterPub = adopter->GetPubKeyHex();
    keeper.setEncryptParameters(nullptr, nullptr, adopterPub.c_str());
  }
  ~AgreedPair() { delete adopter; }
  AgreedPair(const AgreedPair&) = delete;
  AgreedPair& operator=(const AgreedPair&) = delete;

  // Hands `adopter` to a peer record, which frees it.
  CCryptogram* TakeAdopter() {
    CCryptogram* taken = adopter;
    adopter = nullptr;
    return taken;
  }

  CCryptogram keeper;
  CCryptogram* adopter;  // null once a record took it
};

#endif  // MESHWAVE_TESTS_AGREEDKEYS_H
