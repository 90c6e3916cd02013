// A real client with encryption on and peers the test scripts: cryptograms
// the test holds for the far ends, CryptPara messages it writes, and what
// the client sends back. For the tests of the key agreement against one
// client: its moves, the checks of the hex fields and of who may send what.
//
// The client "usr" (10.7.0.2); "usr" sorts after "abe" (the client is the
// boss towards abe) and before "zed" (zed is the boss). Time moves only when
// a test advances the clock.
#ifndef MESHWAVE_TESTS_SCRIPTEDPEERFIXTURE_H
#define MESHWAVE_TESTS_SCRIPTEDPEERFIXTURE_H

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CCryptogram.h"
#include "PeerClientFixture.h"
#include "StringUtils.h"
#include "TwoClientsFixture.h"
#include "VXLOGManager.h"

namespace scriptedpeer {

using peertest::Message;
using peertest::PeerClientTest;
using twoclients::FrameBetween;
using twoclients::kDataHead;

// hex + delta, as upper-case hex.
inline std::string HexPlus(const std::string& hex, int delta) {
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, hex.c_str());
  if (delta >= 0)
    BN_add_word(n, static_cast<BN_ULONG>(delta));
  else
    BN_sub_word(n, static_cast<BN_ULONG>(-delta));
  char* text = BN_bn2hex(n);
  std::string out(text);
  OPENSSL_free(text);
  BN_free(n);
  return out;
}

inline std::vector<std::string> HexFields(const Message& m) {
  return m.fields.size() > 6 ? std::vector<std::string>(m.fields.begin() + 6, m.fields.end())
                             : std::vector<std::string>();
}

// The texts of a cryptogram, copied (each getter overwrites the last text).
struct Texts {
  std::string p, g, pub, peerPub;
  explicit Texts(CCryptogram* c) {
    auto copy = [](const char* t) { return std::string(t != nullptr ? t : ""); };
    p = copy(c->GetPHex());
    g = copy(c->GetGHex());
    pub = copy(c->GetPubKeyHex());
    peerPub = copy(c->GetPeerPubKeyHex());
  }
};

// A cryptogram the test holds for the far end that adopted `boss`'s values,
// and the boss given the far end's key: both at state 1 with one key.
inline CCryptogram* AgreeWith(CCryptogram* boss) {
  const Texts b(boss);
  CCryptogram* far = new CCryptogram(0);
  far->setEncryptParameters(b.p.c_str(), b.g.c_str(), b.pub.c_str());
  const std::string farPub = far->GetPubKeyHex();
  boss->setEncryptParameters(nullptr, nullptr, farPub.c_str());
  return far;
}

inline bool SameKey(const CCryptogram* a, const CCryptogram* b) {
  return a->HasKeyMaterial() && b->HasKeyMaterial() && a->m_KeyCheck[0] == b->m_KeyCheck[0] &&
         a->m_KeyCheck[1] == b->m_KeyCheck[1];
}

// Lowers the threshold of the client's log category to TRACE while alive,
// so the negotiation's trace lines reach a LogCapture.
class TraceLines {
 public:
  TraceLines() : cat_(static_cast<uint8_t>(GetLogManager()->FindCategory("StunClient"))) {
    GetLogManager()->SetLevel(cat_, TRACE);
  }
  ~TraceLines() { GetLogManager()->SetLevel(cat_, VXLog::kDefaultLevel); }

 private:
  uint8_t cat_;
};

// Placeholders in the cases: {p} {g} {pub} are the record's own texts, {bp}
// {bg} {bpub} those of a boss the test plays, {far} the key of a far end that
// adopted the record's values.
inline std::string Expand(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& kv : values) ReplaceAll(text, kv.first, kv.second);
  return text;
}

// A record of `peer` ("abe": this client is the boss, or "zed") whose
// cryptogram has values of its own, and a far end that adopted them; with
// `agreed` the record took the far end's key as well. Hex fields are
// written with placeholders: {p} {g} {pub} the record's texts, {bp} {bg}
// {bpub} those of a boss the test plays, {far} the far end's key.
struct CryptRecord {
  StunNode* peer = nullptr;
  CCryptogram* own = nullptr;  // held by the record
  std::unique_ptr<CCryptogram> far;
  std::string vip;
  std::map<std::string, std::string> values;
  std::vector<std::string> Hex(const std::vector<std::string>& fields) const {
    std::vector<std::string> out;
    for (const std::string& f : fields) out.push_back(Expand(f, values));
    return out;
  }
};

// The client "usr" logged in with encryption on.
class ScriptedPeerTest : public PeerClientTest {
 protected:
  void SetUp() override {
    PeerClientTest::SetUp();
    if (IsSkipped()) return;
    LogIn("enable_encrypt=1\n");
  }

  // A peer record holding `crypt`, reachable or not, at `at`'s address.
  StunNode* CryptPeer(const char* user, const char* vip, const mstest::RawSocket& at, CCryptogram* crypt,
                      int status = NODE_STATUS_INIT) {
    StunNode* peer = AddPeer(user, vip, at, status);
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    peer->pCrypt = crypt;
    return peer;
  }

  // A CryptPara from `from` to "usr" with the given hex fields.
  static std::vector<std::string> Para(const std::string& from, const std::string& vip,
                                       const std::vector<std::string>& hex, const std::string& group = "grp",
                                       const std::string& receiver = "usr", const std::string& keyLength = "128") {
    std::vector<std::string> f = {"CryptPara", group, from, receiver, vip, keyLength};
    f.insert(f.end(), hex.begin(), hex.end());
    return f;
  }

  std::vector<std::string> Head(const std::string& to) {
    return {"CryptPara", "grp", "usr", to, peertest::kOwnIP, "128"};
  }

  // What the client sent to `at`: CryptPara messages only.
  std::vector<Message> Paras(const mstest::RawSocket& at) { return Messages(at, "CryptPara"); }

  // See CryptRecord.
  CryptRecord MakeCryptRecord(const char* user, bool agreed, const Texts& boss);

  mstest::RawSocket abeAt_{"127.0.0.2"};
  mstest::RawSocket zedAt_{"127.0.0.3"};
};

inline CryptRecord ScriptedPeerTest::MakeCryptRecord(const char* user, bool agreed, const Texts& boss) {
  CryptRecord r;
  r.own = new CCryptogram(1);
  if (agreed) {
    r.far.reset(AgreeWith(r.own));
  } else {
    r.far.reset(new CCryptogram(0));
    const Texts o(r.own);
    r.far->setEncryptParameters(o.p.c_str(), o.g.c_str(), o.pub.c_str());
  }
  r.vip = user[0] == 'a' ? "10.7.0.5" : "10.7.0.9";
  r.peer = CryptPeer(user, r.vip.c_str(), user[0] == 'a' ? abeAt_ : zedAt_, r.own);
  const Texts o(r.own);
  r.values = {{"{pub}", o.pub},    {"{p}", o.p},     {"{g}", o.g}, {"{bpub}", boss.pub},
              {"{bp}", boss.p},    {"{bg}", boss.g}, {"{far}", r.far->GetPubKeyHex()}};
  return r;
}

}  // namespace scriptedpeer

#endif  // MESHWAVE_TESTS_SCRIPTEDPEERFIXTURE_H
