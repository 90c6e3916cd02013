// The per-peer cryptogram: Diffie-Hellman over a 128-bit safe prime with
// generator 5, DES-CBC keyed from the shared secret, and the hex texts that
// peers exchange.
//
// Expected key material is computed here independently: the test plays the
// peer with a private key of its own, computes the shared secret with BIGNUM
// arithmetic and encrypts with a CBC chain built from single-block DES, whose
// own correctness the FIPS 81 vector pins down.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn FromHex(const std::string& hex) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(BN_hex2bn(&b, hex.c_str()), static_cast<int>(hex.size())) << hex;
  return Bn(b);
}

std::string ToHex(const BIGNUM* b) {
  char* h = BN_bn2hex(b);
  std::string s(h);
  OPENSSL_free(h);
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string HexOfBytes(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// p + delta as hex text.
std::string HexPlus(const std::string& pHex, long delta) {
  Bn v = FromHex(pHex);
  if (delta >= 0)
    BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
  else
    BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
  return ToHex(v.get());
}

// The form of BN_bn2hex: upper-case digits, two per byte, no leading zero byte.
void ExpectWireHex(const char* text, size_t maxDigits) {
  ASSERT_NE(text, nullptr);
  std::string s(text);
  EXPECT_FALSE(s.empty());
  EXPECT_LE(s.size(), maxDigits) << s;
  EXPECT_EQ(s.size() % 2, 0u) << s;
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }))
      << s;
  EXPECT_NE(s.substr(0, 2), "00") << s;
}

// DES-CBC by hand from single-block DES: the reference the cryptogram is
// compared with. Pads a final partial block with zeros.
Bytes ReferenceCbcEncrypt(const unsigned char key[8], const unsigned char iv[8], const Bytes& plain) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  Bytes padded(plain);
  padded.resize((plain.size() + 7) / 8 * 8, 0);
  Bytes out(padded.size());
  unsigned char chain[8];
  std::memcpy(chain, iv, 8);
  for (size_t off = 0; off < padded.size(); off += 8) {
    DES_cblock in, res;
    for (int i = 0; i < 8; ++i) in[i] = padded[off + i] ^ chain[i];
    DES_ecb_encrypt(&in, &res, &ks, DES_ENCRYPT);
    std::memcpy(&out[off], res, 8);
    std::memcpy(chain, res, 8);
  }
  return out;
}

Bytes Pattern(int n, unsigned seed = 7) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
  return b;
}

Bytes DataOf(const CBiDirectionBuffer& buf) {
  return Bytes(buf.getData(), buf.getData() + buf.getDataLen());
}

void Fill(CBiDirectionBuffer& buf, const Bytes& data) {
  buf.Reset();
  if (!data.empty()) buf.push_end(data.data(), static_cast<int>(data.size()));
  ASSERT_EQ(buf.getDataLen(), static_cast<int>(data.size()));
}

Bytes Encrypted(CCryptogram& c, const Bytes& plain) {
  CBiDirectionBuffer buf(2000);
  Fill(buf, plain);
  EXPECT_EQ(c.EncryptMsg(&buf), 0);
  return DataOf(buf);
}

using testsupport::LogCapture;

// One cryptogram with a key pair, shared by the tests that only read it:
// parameter generation is the expensive step.
class CryptogramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    boss_ = new CCryptogram(1);
    p_ = boss_->GetPHex();
    g_ = boss_->GetGHex();
    pub_ = boss_->GetPubKeyHex();
  }
  static void TearDownTestSuite() {
    delete boss_;
    boss_ = nullptr;
  }

  static CCryptogram* boss_;
  static std::string p_, g_, pub_;
};
CCryptogram* CryptogramTest::boss_ = nullptr;
std::string CryptogramTest::p_, CryptogramTest::g_, CryptogramTest::pub_;

// A negotiated pair in the two roles: `keeper` keeps its own parameters and is
// given the peer's public key; `adopter` is built without a key pair and
// adopts the keeper's p and g.
struct Pair {
  CCryptogram keeper{1};
  CCryptogram adopter{0};
  int adopterResult = 0;
  int keeperResult = 0;
  Pair() {
    std::string p = keeper.GetPHex(), g = keeper.GetGHex(), pub = keeper.GetPubKeyHex();
    adopterResult = adopter.setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
    std::string adopterPub = adopter.GetPubKeyHex() ? adopter.GetPubKeyHex() : "";
    keeperResult = keeper.setEncryptParameters(nullptr, nullptr, adopterPub.c_str());
  }
};

// ------------------------------------------------------------ parameters

TEST_F(CryptogramTest, GeneratedParametersFormASafePrimeGroupWithGeneratorFive) {
  ASSERT_FALSE(p_.empty());
  ExpectWireHex(p_.c_str(), 32);
  EXPECT_EQ(p_.size(), 32u);  // a 128-bit prime
  EXPECT_EQ(g_, "05");
  ExpectWireHex(pub_.c_str(), 32);
  EXPECT_EQ(boss_->m_iState, 0);
  EXPECT_EQ(boss_->GetPeerPubKeyHex(), nullptr);

  Ctx ctx(BN_CTX_new());
  Bn p = FromHex(p_), q(BN_new()), t(BN_new()), g = FromHex(g_), pub = FromHex(pub_);
  EXPECT_EQ(BN_num_bits(p.get()), 128);
  EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
  BN_rshift1(q.get(), p.get());
  EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1) << "(p-1)/2 must be prime";
  EXPECT_EQ(BN_mod_word(p.get(), 60), 59u);
  BN_mod_exp(t.get(), g.get(), q.get(), p.get(), ctx.get());
  EXPECT_TRUE(BN_is_one(t.get())) << "5 generates the subgroup of order (p-1)/2";
  EXPECT_GT(BN_cmp(pub.get(), BN_value_one()), 0);
  EXPECT_LT(BN_cmp(pub.get(), p.get()), 0);

  // Without a key pair there are parameters but no public key.
  CCryptogram bare(0);
  ASSERT_NE(bare.GetPHex(), nullptr);
  EXPECT_NE(std::string(bare.GetPHex()), p_);  // every cryptogram makes its own
  EXPECT_STREQ(bare.GetGHex(), "05");
  EXPECT_EQ(bare.GetPubKeyHex(), nullptr);
}

TEST_F(CryptogramTest, GettersShareOneCachedText) {
  const char* p = boss_->GetPHex();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), p_);
  const char* g = boss_->GetGHex();
  EXPECT_STREQ(g, "05");
  // The cache now holds g: a caller that kept p must have copied it.
  EXPECT_STREQ(boss_->GetPubKeyHex(), pub_.c_str());
  EXPECT_EQ(boss_->GetPeerPubKeyHex(), nullptr);  // no peer key: cache untouched
}

// ------------------------------------------------------------ key agreement

TEST(CryptogramPair, BothRolesReachTheSameKeyMaterial) {
  Pair pair;
  EXPECT_EQ(pair.adopterResult, 1);
  EXPECT_EQ(pair.keeperResult, 0);
  EXPECT_EQ(pair.adopter.m_iState, 1);
  EXPECT_EQ(pair.keeper.m_iState, 1);
  ASSERT_TRUE(pair.keeper.HasKeyMaterial());
  ASSERT_TRUE(pair.adopter.HasKeyMaterial());

  std::string kp = pair.keeper.GetPHex(), ap = pair.adopter.GetPHex();
  EXPECT_EQ(kp, ap);
  EXPECT_STREQ(pair.adopter.GetGHex(), "05");
  std::string adopterPub = pair.adopter.GetPubKeyHex();
  ExpectWireHex(adopterPub.c_str(), 32);
  EXPECT_EQ(std::string(pair.keeper.GetPeerPubKeyHex()), adopterPub);
  std::string keeperPub = pair.keeper.GetPubKeyHex();
  EXPECT_EQ(std::string(pair.adopter.GetPeerPubKeyHex()), keeperPub);

  // Same key-check bytes, same DES key and IV: the same plain text gives the
  // same cipher text on both sides, and each decrypts the other's.
  EXPECT_EQ(std::memcmp(pair.keeper.m_KeyCheck, pair.adopter.m_KeyCheck, 2), 0);
  EXPECT_EQ(pair.keeper.CheckKeyBytes(pair.adopter.m_KeyCheck), 1);
  Bytes plain = Pattern(200);
  Bytes fromKeeper = Encrypted(pair.keeper, plain);
  EXPECT_EQ(fromKeeper, Encrypted(pair.adopter, plain));
  EXPECT_NE(fromKeeper, plain);

  CBiDirectionBuffer buf(2000);
  Fill(buf, fromKeeper);
  ASSERT_EQ(pair.adopter.DecryptMsg(&buf), 0);
  EXPECT_EQ(DataOf(buf), plain);
}

TEST_F(CryptogramTest, KeyMaterialIsCutFromTheLeftPaddedSecret) {
  // Play the peer: pick private keys b until one gives a full 16-byte secret
  // and one gives a secret with a leading zero byte (about 1 in 256).
  Ctx ctx(BN_CTX_new());
  Bn p = FromHex(p_), g = FromHex(g_), a = FromHex(pub_);
  Bn b(BN_new()), s(BN_new()), B(BN_new());
  bool sawFull = false, sawShort = false;
  for (unsigned long k = 2; k < 20000 && !(sawFull && sawShort); ++k) {
    BN_set_word(b.get(), k * 2654435761UL + 12345);
    BN_mod_exp(s.get(), a.get(), b.get(), p.get(), ctx.get());
    bool isShort = BN_num_bytes(s.get()) < 16;
    if ((isShort && sawShort) || (!isShort && sawFull)) continue;
    (isShort ? sawShort : sawFull) = true;
    SCOPED_TRACE(isShort ? "secret with a leading zero byte" : "full-length secret");

    BN_mod_exp(B.get(), g.get(), b.get(), p.get(), ctx.get());
    unsigned char secret[16];
    ASSERT_EQ(BN_bn2binpad(s.get(), secret, 16), 16);

    CCryptogram c(*boss_);  // the boss's key pair, a state of its own
    ASSERT_EQ(c.setEncryptParameters(nullptr, nullptr, ToHex(B.get()).c_str()), 0);
    ASSERT_TRUE(c.HasKeyMaterial());
    EXPECT_EQ(c.m_KeyCheck[0], secret[0]);
    EXPECT_EQ(c.m_KeyCheck[1], secret[8]);
    const unsigned char good[2] = {secret[0], secret[8]};
    const unsigned char bad[2] = {secret[0], static_cast<unsigned char>(secret[8] ^ 1)};
    EXPECT_EQ(c.CheckKeyBytes(good), 1);
    EXPECT_EQ(c.CheckKeyBytes(bad), 0);

    // IV = secret bytes 0-7, key = secret bytes 8-15.
    Bytes plain = Pattern(37, static_cast<unsigned>(k));
    EXPECT_EQ(Encrypted(c, plain), ReferenceCbcEncrypt(secret + 8, secret, plain));
    OPENSSL_cleanse(secret, sizeof(secret));
  }
  EXPECT_TRUE(sawFull);
  EXPECT_TRUE(sawShort);
}

TEST_F(CryptogramTest, AdoptingTheSameParametersKeepsTheKeyPairOthersReplaceIt) {
  // The peer may already hold this side's public key: when p and g stay the
  // same, the pair stays, and the key agrees with what the peer derived from it.
  Ctx ctx(BN_CTX_new());
  Bn p = FromHex(p_), g = FromHex(g_), a = FromHex(pub_);
  Bn b(BN_new()), B(BN_new()), s(BN_new());
  BN_set_word(b.get(), 0x0123456789ABCDEFULL);
  BN_mod_exp(B.get(), g.get(), b.get(), p.get(), ctx.get());
  BN_mod_exp(s.get(), a.get(), b.get(), p.get(), ctx.get());
  unsigned char secret[16];
  ASSERT_EQ(BN_bn2binpad(s.get(), secret, 16), 16);

  CCryptogram same(*boss_);
  ASSERT_EQ(same.setEncryptParameters(Lower(p_).c_str(), g_.c_str(), ToHex(B.get()).c_str()), 1);
  EXPECT_STREQ(same.GetPubKeyHex(), pub_.c_str());
  ASSERT_TRUE(same.HasKeyMaterial());
  const unsigned char check[2] = {secret[0], secret[8]};
  EXPECT_EQ(same.CheckKeyBytes(check), 1);
  Bytes plain = Pattern(24);
  EXPECT_EQ(Encrypted(same, plain), ReferenceCbcEncrypt(secret + 8, secret, plain));
  OPENSSL_cleanse(secret, sizeof(secret));

  // Other parameters need a pair of their own.
  CCryptogram other(0);
  std::string otherP = other.GetPHex();
  CCryptogram moved(*boss_);
  ASSERT_EQ(moved.setEncryptParameters(otherP.c_str(), "05", nullptr), 1);
  std::string movedPub = moved.GetPubKeyHex();
  EXPECT_NE(movedPub, pub_);
  EXPECT_LT(BN_cmp(FromHex(movedPub).get(), FromHex(otherP).get()), 0);
}

TEST(CryptogramPair, LowerCaseHexIsAcceptedFromPeers) {
  CCryptogram keeper(1);
  std::string p = keeper.GetPHex(), g = keeper.GetGHex(), pub = keeper.GetPubKeyHex();
  CCryptogram adopter(0);
  ASSERT_EQ(adopter.setEncryptParameters(Lower(p).c_str(), Lower(g).c_str(), Lower(pub).c_str()), 1);
  EXPECT_EQ(std::string(adopter.GetPHex()), p);  // handed out again in the wire form
  std::string adopterPub = adopter.GetPubKeyHex();
  ASSERT_EQ(keeper.setEncryptParameters(nullptr, nullptr, Lower(adopterPub).c_str()), 0);
  Bytes plain = Pattern(64);
  EXPECT_EQ(Encrypted(keeper, plain), Encrypted(adopter, plain));
}

// ------------------------------------------------------------ cipher

TEST(CryptogramCipher, RoundTripsByLength) {
  Pair pair;
  ASSERT_TRUE(pair.keeper.HasKeyMaterial());
  struct Case {
    int len;
    int cipherLen;
  } cases[] = {{0, 0}, {13, 16}, {16, 16}, {1496, 1496}, {1500, 1504}, {1501, 1504}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes plain = Pattern(c.len);
    CBiDirectionBuffer buf(2000);
    Fill(buf, plain);
    ASSERT_EQ(pair.keeper.EncryptMsg(&buf), 0);
    ASSERT_EQ(buf.getDataLen(), c.cipherLen);
    Bytes cipher = DataOf(buf);
    if (c.len > 0) {
      EXPECT_NE(cipher, plain);
    }

    // What the peer receives: plain text and zero padding back, or, for more
    // than 1500 bytes of cipher text, a refusal that leaves the buffer as it was.
    CBiDirectionBuffer rx(2000);
    Fill(rx, cipher);
    if (c.cipherLen <= CCryptogram::kMaxDecryptLen) {
      ASSERT_EQ(pair.adopter.DecryptMsg(&rx), 0);
      Bytes expect = plain;
      expect.resize(static_cast<size_t>(c.cipherLen), 0);
      EXPECT_EQ(DataOf(rx), expect);
    } else {
      EXPECT_EQ(pair.adopter.DecryptMsg(&rx), -1);
      EXPECT_EQ(DataOf(rx), cipher);
    }
  }
}

TEST(CryptogramCipher, EncryptionCoversPrependedBytesAndRestoresTheHeadRoom) {
  Pair pair;
  CBiDirectionBuffer buf(2000);
  Fill(buf, Pattern(100));
  buf.push_begin("\x01\x02");  // the key-check bytes lead the frame
  Bytes sent = DataOf(buf);
  ASSERT_EQ(sent.size(), 102u);
  ASSERT_EQ(pair.keeper.EncryptMsg(&buf), 0);
  EXPECT_EQ(buf.getData(), buf.getBuffer());  // data start at the base again
  EXPECT_EQ(buf.getDataLen(), 104);
  // All 511 bytes of head room are free for the packet header.
  Bytes header(511, 0xAA);
  buf.push_begin(header.data(), 511);
  EXPECT_EQ(buf.getDataLen(), 104 + 511);
  ASSERT_EQ(buf.push_begin_index(511), 0);

  ASSERT_EQ(pair.adopter.DecryptMsg(&buf), 0);
  EXPECT_EQ(buf.getData(), buf.getBuffer());
  Bytes expect = sent;
  expect.resize(104, 0);
  EXPECT_EQ(DataOf(buf), expect);
}

TEST(CryptogramCipher, DataStartingAnywhereGiveTheSameCipherTextAtTheBase) {
  // Outbound the key-check bytes stand in the head room in front of the
  // frame; inbound the payload starts behind the packet's fields.
  Pair pair;
  const Bytes plain = Pattern(61);
  const Bytes reference = Encrypted(pair.keeper, plain);
  ASSERT_EQ(reference.size(), 64u);
  struct Case {
    const char* what;
    int front;  // bytes of the data in the head room
    int skip;   // bytes consumed in front of the data
  };
  const Case cases[] = {{"at the base", 0, 0}, {"two bytes in front", 2, 0}, {"all in front", 61, 0},
                        {"behind the base", 0, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool encrypt : {true, false}) {
      const Bytes& in = encrypt ? plain : reference;
      const int n = static_cast<int>(in.size());
      CBiDirectionBuffer buf(200);
      // Sentinels behind the result show that nothing past it is written.
      Bytes filler(200, 0xEE);
      buf.push_end(filler.data(), 200);
      ASSERT_EQ(buf.push_end_index(-200), 0);
      if (c.skip > 0) buf.push_end(Pattern(c.skip, 3).data(), c.skip);
      buf.push_end(in.data() + c.front, n - c.front);
      if (c.front > 0) buf.push_begin(in.data(), c.front);
      ASSERT_EQ(buf.push_begin_index(c.skip), 0);
      ASSERT_EQ(DataOf(buf), in);

      CCryptogram& key = encrypt ? pair.keeper : pair.adopter;
      ASSERT_EQ(encrypt ? key.EncryptMsg(&buf) : key.DecryptMsg(&buf), 0);
      EXPECT_EQ(buf.getData(), buf.getBuffer());
      Bytes expect = encrypt ? reference : plain;
      expect.resize(64, 0);
      EXPECT_EQ(DataOf(buf), expect);
      const unsigned char* behind = buf.getBuffer() + 64;
      const int tailEnd = std::max(c.skip + n - c.front, 64);
      for (int i = 64; i < 200; ++i)
        if (i >= tailEnd) EXPECT_EQ(behind[i - 64], 0xEE) << i;
    }
  }
}

TEST(CryptogramCipher, EveryPacketStartsFromTheSameIv) {
  Pair pair;
  Bytes plain = Pattern(48);
  Bytes first = Encrypted(pair.keeper, plain);
  Bytes second = Encrypted(pair.keeper, plain);
  EXPECT_EQ(first, second);
  // Decryption does not move its IV either.
  for (int i = 0; i < 2; ++i) {
    CBiDirectionBuffer buf(2000);
    Fill(buf, first);
    ASSERT_EQ(pair.adopter.DecryptMsg(&buf), 0);
    EXPECT_EQ(DataOf(buf), plain);
  }
}

TEST(CryptogramCipher, DesCbcKnownAnswerFips81) {
  // FIPS 81, appendix C (CBC mode example).
  const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const unsigned char iv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};
  const char* text = "Now is the time for all ";
  const std::string expected = "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6";
  Bytes plain(text, text + 24);

  EXPECT_EQ(HexOfBytes(ReferenceCbcEncrypt(key, iv, plain).data(), 24), expected);

  // The calls the cryptogram makes: unchecked key schedule, ncbc with a copy
  // of the IV.
  DES_cblock k, ivCopy;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  unsigned char out[24];
  std::memcpy(ivCopy, iv, 8);
  DES_ncbc_encrypt(plain.data(), out, 24, &ks, &ivCopy, DES_ENCRYPT);
  EXPECT_EQ(HexOfBytes(out, 24), expected);
  unsigned char back[24];
  std::memcpy(ivCopy, iv, 8);
  DES_ncbc_encrypt(out, back, 24, &ks, &ivCopy, DES_DECRYPT);
  EXPECT_EQ(Bytes(back, back + 24), plain);
}

TEST(CryptogramCipher, BuffersThatCannotHoldTheResultAreLeftAlone) {
  Pair pair;
  ASSERT_TRUE(pair.keeper.HasKeyMaterial());
  EXPECT_EQ(pair.keeper.EncryptMsg(nullptr), -1);
  EXPECT_EQ(pair.keeper.DecryptMsg(nullptr), -1);

  // 13 bytes need 16 after padding.
  CBiDirectionBuffer small(13);
  Fill(small, Pattern(13));
  EXPECT_EQ(pair.keeper.EncryptMsg(&small), -1);
  EXPECT_EQ(DataOf(small), Pattern(13));
  CBiDirectionBuffer exact(16);
  Fill(exact, Pattern(13));
  EXPECT_EQ(pair.keeper.EncryptMsg(&exact), 0);
  EXPECT_EQ(exact.getDataLen(), 16);

  // Data that reach into the head room can be longer than the capacity.
  CBiDirectionBuffer tiny(8);
  Bytes twenty = Pattern(20);
  tiny.push_begin(twenty.data(), 20);
  ASSERT_EQ(tiny.getDataLen(), 20);
  EXPECT_EQ(pair.keeper.EncryptMsg(&tiny), -1);
  EXPECT_EQ(DataOf(tiny), twenty);
  CBiDirectionBuffer tinyRx(8);
  Bytes sixteen = Pattern(16);
  tinyRx.push_begin(sixteen.data(), 16);
  EXPECT_EQ(pair.adopter.DecryptMsg(&tinyRx), -1);
  EXPECT_EQ(DataOf(tinyRx), sixteen);

  // Cipher text that is not whole blocks, or longer than a frame.
  for (int len : {1, 7, 9, 1499, 1501, 1504, 1999}) {
    SCOPED_TRACE(len);
    CBiDirectionBuffer rx(2000);
    Fill(rx, Pattern(len));
    EXPECT_EQ(pair.adopter.DecryptMsg(&rx), -1);
    EXPECT_EQ(DataOf(rx), Pattern(len));
  }

  // A buffer without a block is empty: nothing to do.
  CBiDirectionBuffer none(0);
  EXPECT_EQ(pair.keeper.EncryptMsg(&none), 0);
  EXPECT_EQ(none.getDataLen(), 0);
}

// ------------------------------------------------------------ refusals

TEST_F(CryptogramTest, UnusablePeerPublicKeysAreRefused) {
  std::string pMinus1 = HexPlus(p_, -1);
  std::string pPlus1 = HexPlus(p_, 1);
  const std::vector<std::string> refused = {
      "00", "0", "01", pMinus1, p_, pPlus1, std::string(32, 'F'), std::string(34, 'F'),
      "", "-05", "0x1234", "12G4", " 1234", "1234 ", "12\n", std::string(40, '1')};
  const std::string& goodPeer = pub_;  // any usable key, for the state before the bad one

  for (const std::string& bad : refused) {
    SCOPED_TRACE("peer key \"" + bad + "\"");
    unsigned char zeros[2] = {0, 0};
    Bytes plain = Pattern(16);

    // Keeper role: own parameters, then a good key, then the bad one.
    CCryptogram keeper(*boss_);
    ASSERT_EQ(keeper.setEncryptParameters(nullptr, nullptr, goodPeer.c_str()), 0);
    ASSERT_TRUE(keeper.HasKeyMaterial());
    EXPECT_EQ(keeper.setEncryptParameters(nullptr, nullptr, bad.c_str()), 0);
    EXPECT_EQ(keeper.m_iState, 1);
    EXPECT_FALSE(keeper.HasKeyMaterial());
    EXPECT_EQ(keeper.GetPeerPubKeyHex(), nullptr);
    EXPECT_EQ(keeper.CheckKeyBytes(zeros), 0);
    CBiDirectionBuffer buf(2000);
    Fill(buf, plain);
    EXPECT_EQ(keeper.EncryptMsg(&buf), -1);  // never under a key an eavesdropper knows
    EXPECT_EQ(DataOf(buf), plain);
    EXPECT_EQ(keeper.DecryptMsg(&buf), -1);
    EXPECT_EQ(DataOf(buf), plain);

    // Adopter role: p and g are taken and the own key made, but no key results.
    CCryptogram adopter(0);
    EXPECT_EQ(adopter.setEncryptParameters(p_.c_str(), g_.c_str(), bad.c_str()), 1);
    EXPECT_EQ(adopter.m_iState, 1);
    EXPECT_FALSE(adopter.HasKeyMaterial());
    EXPECT_NE(adopter.GetPubKeyHex(), nullptr);
    EXPECT_EQ(adopter.GetPeerPubKeyHex(), nullptr);
    EXPECT_EQ(adopter.CheckKeyBytes(zeros), 0);
  }

  // 2 and p-2 are the edges of the usable range.
  for (const std::string& edge : {std::string("02"), HexPlus(p_, -2)}) {
    CCryptogram c(*boss_);
    EXPECT_EQ(c.setEncryptParameters(nullptr, nullptr, edge.c_str()), 0);
    EXPECT_TRUE(c.HasKeyMaterial()) << edge;
  }
}

TEST_F(CryptogramTest, UnusableParametersAreRefusedWithoutChange) {
  std::string pMinus1 = HexPlus(p_, -1);
  struct Case {
    std::string p, g;
  } cases[] = {
      {"", "05"},        {"04", "05"},    {"03", "02"},       {"0x" + p_, "05"}, {"-" + p_, "05"},
      {p_ + "1", "05"},  {"12G5", "05"}, {p_, "01"},         {p_, "00"},        {p_, pMinus1},
      {p_, p_},          {p_, "zz"},     {p_, ""},           {p_, "-05"},       {"0" + p_ + "1", "05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("p \"" + c.p + "\" g \"" + c.g + "\"");
    CCryptogram adopter(0);
    std::string ownP = adopter.GetPHex();
    EXPECT_EQ(adopter.setEncryptParameters(c.p.c_str(), c.g.c_str(), pub_.c_str()), -1);
    EXPECT_EQ(adopter.m_iState, 0);
    EXPECT_EQ(std::string(adopter.GetPHex()), ownP);
    EXPECT_STREQ(adopter.GetGHex(), "05");
    EXPECT_EQ(adopter.GetPubKeyHex(), nullptr);
    EXPECT_FALSE(adopter.HasKeyMaterial());
  }
}

TEST_F(CryptogramTest, MissingPiecesDeriveNothingButStillSetTheState) {
  // Parameters without a peer key: own key made, nothing to derive.
  CCryptogram adopter(0);
  EXPECT_EQ(adopter.setEncryptParameters(p_.c_str(), g_.c_str(), nullptr), 1);
  EXPECT_EQ(adopter.m_iState, 1);
  EXPECT_NE(adopter.GetPubKeyHex(), nullptr);
  EXPECT_FALSE(adopter.HasKeyMaterial());

  // A peer key without an own key pair: nothing to derive either.
  // (The key is checked against this cryptogram's own p, so it has to lie
  // below that p: the boss's key need not.)
  CCryptogram bare(0);
  const std::string peerKey = HexPlus(bare.GetPHex(), -2);
  EXPECT_EQ(bare.setEncryptParameters(nullptr, nullptr, peerKey.c_str()), 0);
  EXPECT_EQ(bare.m_iState, 1);
  ASSERT_NE(bare.GetPeerPubKeyHex(), nullptr);
  EXPECT_EQ(std::string(bare.GetPeerPubKeyHex()), peerKey);
  EXPECT_FALSE(bare.HasKeyMaterial());
  CBiDirectionBuffer buf(2000);
  Fill(buf, Pattern(8));
  EXPECT_EQ(bare.EncryptMsg(&buf), -1);
  EXPECT_EQ(bare.CheckKeyBytes(static_cast<const char*>(nullptr)), 0);

  // Nothing at all given: state 1, result 0.
  CCryptogram idle(1);
  EXPECT_EQ(idle.setEncryptParameters(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(idle.m_iState, 1);
  EXPECT_FALSE(idle.HasKeyMaterial());
}

// ------------------------------------------------------------ copies, logs

TEST(CryptogramCopies, CopiesKeepTheKeyAndOwnTheirNumbers) {
  std::unique_ptr<Pair> pair(new Pair);
  Bytes plain = Pattern(40);
  Bytes expected = Encrypted(pair->keeper, plain);
  std::string peerKey = pair->keeper.GetPeerPubKeyHex();

  CCryptogram copy(pair->keeper);
  CCryptogram assigned(0);
  assigned = pair->keeper;
  pair.reset();  // the originals die first: the copies must not share anything

  for (CCryptogram* c : {&copy, &assigned}) {
    EXPECT_EQ(c->m_iState, 1);
    EXPECT_TRUE(c->HasKeyMaterial());
    EXPECT_EQ(std::string(c->GetPeerPubKeyHex()), peerKey);
    EXPECT_EQ(Encrypted(*c, plain), expected);
  }
}

TEST(CryptogramLog, NoSecretReachesTheLog) {
  CCryptogram probe(0);  // registers the category
  int cat = GetLogManager()->FindCategory("Crypto");
  ASSERT_GE(cat, 0);
  GetLogManager()->SetLevel(static_cast<uint8_t>(cat), TRACE);

  LogCapture cap;
  CCryptogram a(1);
  std::string p = a.GetPHex(), g = a.GetGHex(), pub = a.GetPubKeyHex();
  // The test plays the peer, so it knows the secret.
  Ctx ctx(BN_CTX_new());
  Bn b(BN_new()), B(BN_new()), s(BN_new());
  BN_set_word(b.get(), 0x1234567890ABCDEFULL);
  BN_mod_exp(B.get(), FromHex(g).get(), b.get(), FromHex(p).get(), ctx.get());
  BN_mod_exp(s.get(), FromHex(pub).get(), b.get(), FromHex(p).get(), ctx.get());
  unsigned char secret[16];
  ASSERT_EQ(BN_bn2binpad(s.get(), secret, 16), 16);
  ASSERT_EQ(a.setEncryptParameters(nullptr, nullptr, ToHex(B.get()).c_str()), 0);
  ASSERT_TRUE(a.HasKeyMaterial());
  CBiDirectionBuffer buf(2000);
  Fill(buf, Pattern(100));
  ASSERT_EQ(a.EncryptMsg(&buf), 0);
  ASSERT_EQ(a.DecryptMsg(&buf), 0);
  std::string log = cap.All();
  GetLogManager()->SetLevel(static_cast<uint8_t>(cat), VXLog::kDefaultLevel);

  // The public values are logged as the trace lines say ...
  EXPECT_NE(log.find("CryptDbg p in CCryptogram::GenerateLocalKey: " + p), std::string::npos) << log;
  EXPECT_NE(log.find("!!!!!pubkey in key generation: " + ToHex(B.get())), std::string::npos) << log;
  // ... and no piece of the secret: not the IV (bytes 0-7), not the DES key
  // (bytes 8-15), in either case of hex digits.
  for (const std::string& piece : {HexOfBytes(secret, 16), HexOfBytes(secret, 8), HexOfBytes(secret + 8, 8)}) {
    EXPECT_EQ(log.find(piece), std::string::npos);
    EXPECT_EQ(log.find(Lower(piece)), std::string::npos);
  }
  OPENSSL_cleanse(secret, sizeof(secret));
}

}  // namespace
