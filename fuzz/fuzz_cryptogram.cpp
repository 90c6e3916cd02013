// Peer input to the cryptogram: the p, g and public-key texts of a CryptPara
// message, and the bytes of received data packets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CBiDirectionString.h"
#include "CCryptogram.h"

namespace {

struct Pair {
  CCryptogram initiator{1};
  CCryptogram responder{0};
  Pair() {
    std::string p = initiator.GetPHex(), g = initiator.GetGHex(), pub = initiator.GetPubKeyHex();
    responder.setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
    initiator.setEncryptParameters(nullptr, nullptr, responder.GetPubKeyHex());
  }
};

Pair& Keys() {
  static Pair* pair = new Pair();  // parameter generation is slow: once per run
  return *pair;
}

// Splits the input into up to three NUL-separated texts.
void SplitTexts(const uint8_t* data, size_t size, std::string out[3]) {
  size_t k = 0;
  for (size_t i = 0; i < size && k < 3; ++i) {
    if (data[i] == 0) ++k;
    else out[k].push_back(static_cast<char>(data[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Pair& keys = Keys();
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  switch (mode) {
    case 0: {  // a peer's parameters and public key
      std::string t[3];
      SplitTexts(data, size, t);
      CCryptogram c(keys.responder);
      const char* p = t[0].empty() ? nullptr : t[0].c_str();
      const char* g = t[1].empty() ? nullptr : t[1].c_str();
      c.setEncryptParameters(p, g, t[2].c_str());
      c.GetPHex();
      c.GetPeerPubKeyHex();
      CBiDirectionBuffer b(data, static_cast<int>(size));
      if (c.EncryptMsg(&b) == 0) c.DecryptMsg(&b);
      break;
    }
    case 1: {  // a received encrypted packet
      CBiDirectionBuffer b(data, static_cast<int>(size));
      if (keys.responder.DecryptMsg(&b) == 0 && b.getDataLen() >= 2)
        keys.responder.CheckKeyBytes(b.getData());
      break;
    }
    case 2: {  // what one side encrypts, the other decrypts
      CBiDirectionBuffer b(data, static_cast<int>(size));
      if (!b.IsValid()) break;
      std::string plain(reinterpret_cast<const char*>(b.getData()), b.getDataLen());
      if (keys.initiator.EncryptMsg(&b) != 0) break;
      if (b.getDataLen() > CCryptogram::kMaxDecryptLen) break;
      if (keys.responder.DecryptMsg(&b) != 0) abort();
      if (b.getDataLen() < static_cast<int>(plain.size()) ||
          memcmp(b.getData(), plain.data(), plain.size()) != 0)
        abort();
      break;
    }
  }
  return 0;
}
