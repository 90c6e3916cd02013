#include "CCryptogram.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "CBiDirectionString.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("Crypto");

// Mixed into the generator's state before every parameter generation; the
// library's own seeding stays in force, so this only adds, never replaces.
const unsigned char kSeedText[64] = {
    'm', 'e', 's', 'h', 'w', 'a', 'v', 'e', '-', 'c', 'r', 'y', 'p', 't', 'o', 'g',
    'r', 'a', 'm', '-', 'd', 'h', '-', '1', '2', '8', '-', 'g', '5', '-', 'd', 'e',
    's', '-', 'c', 'b', 'c', '-', 'p', 'e', 'r', '-', 'p', 'e', 'e', 'r', '-', 'k',
    'e', 'y', '-', 'm', 'a', 't', 'e', 'r', 'i', 'a', 'l', '-', 's', 'e', 'e', 'd'};

// Results of the parameter check, with the bits that libcrypto's DH_check uses.
constexpr int kCheckPNotPrime = 0x01;
constexpr int kCheckPNotSafePrime = 0x02;
constexpr int kCheckUnableToCheckGenerator = 0x04;
constexpr int kCheckNotSuitableGenerator = 0x08;

// Progress of the prime search: carry on, print nothing.
int DHGenCallback(int, int, BN_GENCB*) { return 1; }

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct GenCbFree {
  void operator()(BN_GENCB* c) const { BN_GENCB_free(c); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using SecretBnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using GenCbPtr = std::unique_ptr<BN_GENCB, GenCbFree>;

// The hex text of a number for a log line ("(null)" when absent).
std::string HexForLog(const BIGNUM* bn) {
  if (bn == nullptr) return "(null)";
  char* hex = BN_bn2hex(bn);
  if (hex == nullptr) return "(null)";
  std::string s(hex);
  OPENSSL_free(hex);
  return s;
}

// Parses a big number sent by a peer: 1 to kMaxHexDigits hex digits and
// nothing else (no sign, no blanks, no prefix). Null when malformed.
BIGNUM* ParsePeerHex(const char* text) {
  if (text == nullptr) return nullptr;
  size_t len = strnlen(text, CCryptogram::kMaxHexDigits + 1);
  if (len == 0 || len > static_cast<size_t>(CCryptogram::kMaxHexDigits)) return nullptr;
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return nullptr;
  }
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, text) != static_cast<int>(len)) {
    BN_free(bn);
    return nullptr;
  }
  return bn;
}

// True when 2 <= v <= p - 2: the values that are neither 0, 1 nor -1 mod p.
bool InOpenRange(const BIGNUM* v, const BIGNUM* p) {
  if (v == nullptr || p == nullptr) return false;
  BnPtr upper(BN_dup(p));
  if (!upper || !BN_sub_word(upper.get(), 2)) return false;
  return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, upper.get()) <= 0;
}

// A modulus that the group arithmetic can use: odd, at least 5, at most 128 bits.
bool UsableModulus(const BIGNUM* p) {
  return p != nullptr && BN_is_odd(p) && !BN_is_negative(p) && BN_num_bits(p) <= CCryptogram::kPrimeBits &&
         BN_cmp(p, BN_value_one()) > 0 && !BN_is_word(p, 3);
}

// 1 prime, 0 composite, -1 error.
int CheckPrime(const BIGNUM* n, BN_CTX* ctx, BN_GENCB* cb) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  return BN_check_prime(n, ctx, cb);
#else
  return BN_is_prime_ex(n, BN_prime_checks, ctx, cb);
#endif
}

// The findings that DH_check reports for p and g: whether p is prime, whether
// (p-1)/2 is prime too, and whether g lies in 2..p-2 and generates the
// subgroup of prime order (p-1)/2. -1 when the check itself could not run.
int CheckParameters(const BIGNUM* p, const BIGNUM* g, BN_GENCB* cb) {
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx || p == nullptr || g == nullptr) return -1;
  int flags = 0;
  BnPtr q(BN_new());
  if (!q) return -1;
  int r = CheckPrime(p, ctx.get(), cb);
  if (r < 0) return -1;
  if (r == 0) {
    flags |= kCheckPNotPrime;
  } else {
    if (!BN_rshift1(q.get(), p)) return -1;
    r = CheckPrime(q.get(), ctx.get(), cb);
    if (r < 0) return -1;
    if (r == 0) flags |= kCheckPNotSafePrime;
  }
  if (!InOpenRange(g, p)) {
    flags |= kCheckNotSuitableGenerator;
  } else if (flags != 0) {
    // Without a prime (p-1)/2 the order of g cannot be told.
    flags |= kCheckUnableToCheckGenerator;
  } else {
    BnPtr t(BN_new());
    if (!t || !BN_mod_exp(t.get(), g, q.get(), p, ctx.get())) return -1;
    if (!BN_is_one(t.get())) flags |= kCheckNotSuitableGenerator;
  }
  return flags;
}

}  // namespace

// ---------------------------------------------------------------------------
// DHContext

CCryptogram::DHContext::~DHContext() {
  BN_free(p);
  BN_free(g);
  BN_free(pub_key);
  BN_clear_free(priv_key);
}

CCryptogram::DHContext* CCryptogram::DHContext::Clone() const {
  std::unique_ptr<DHContext> copy(new (std::nothrow) DHContext);
  if (!copy) return nullptr;
  struct Field {
    const BIGNUM* from;
    BIGNUM** to;
  } fields[] = {{p, &copy->p}, {g, &copy->g}, {pub_key, &copy->pub_key}, {priv_key, &copy->priv_key}};
  for (const Field& f : fields) {
    if (f.from == nullptr) continue;
    *f.to = BN_dup(f.from);
    if (*f.to == nullptr) return nullptr;
  }
  if (copy->priv_key) BN_set_flags(copy->priv_key, BN_FLG_CONSTTIME);
  return copy.release();
}

// ---------------------------------------------------------------------------
// Construction, copies, destruction

CCryptogram::CCryptogram(int makeKey) {
  Init();
  // A failed generation leaves a cryptogram at state 0 without parameters or
  // keys; the negotiation then finds empty texts and gives up on this peer.
  (void)GenerateLocalKey(makeKey);
}

CCryptogram::CCryptogram(WithoutParameters) {
  Init();
  dh_context = new (std::nothrow) DHContext;
}

CCryptogram::CCryptogram(const CCryptogram& src) {
  Init();
  CopyFrom(src);
}

CCryptogram& CCryptogram::operator=(const CCryptogram& src) {
  if (this == &src) return *this;
  ReleaseState();
  CopyFrom(src);  // the BIO stays this object's own
  return *this;
}

CCryptogram::~CCryptogram() {
  ReleaseOwned();
  ClearKeyMaterial();
}

void CCryptogram::Init() {
  (void)s_cat.Get();
  m_iState = 0;
  m_pHexCache = nullptr;
  m_pBio = nullptr;
  dh_context = nullptr;
  PeerSharedKey = nullptr;
  ClearKeyMaterial();
}

void CCryptogram::CopyFrom(const CCryptogram& src) {
  m_iState = src.m_iState;
  m_bPeerEncrypts = src.m_bPeerEncrypts;
  if (src.dh_context) dh_context = src.dh_context->Clone();
  if (src.m_pHexCache) m_pHexCache = OPENSSL_strdup(src.m_pHexCache);
  if (src.PeerSharedKey) PeerSharedKey = BN_dup(src.PeerSharedKey);
  std::memcpy(m_KeyCheck, src.m_KeyCheck, sizeof(m_KeyCheck));
  std::memcpy(m_DesKey, src.m_DesKey, sizeof(m_DesKey));
  std::memcpy(m_EncryptIV, src.m_EncryptIV, sizeof(m_EncryptIV));
  std::memcpy(m_DecryptIV, src.m_DecryptIV, sizeof(m_DecryptIV));
  DES_set_key_unchecked(&m_DesKey, &m_DesSchedule);
  m_bKeyReady = src.m_bKeyReady;
}

void CCryptogram::ReleaseState() {
  OPENSSL_free(m_pHexCache);
  m_pHexCache = nullptr;
  BN_free(PeerSharedKey);
  PeerSharedKey = nullptr;
  delete dh_context;
  dh_context = nullptr;
}

void CCryptogram::ReleaseOwned() {
  ReleaseState();
  if (m_pBio) BIO_free(m_pBio);
  m_pBio = nullptr;
}

void CCryptogram::ClearKeyMaterial() {
  OPENSSL_cleanse(m_KeyCheck, sizeof(m_KeyCheck));
  OPENSSL_cleanse(m_DesKey, sizeof(m_DesKey));
  OPENSSL_cleanse(m_EncryptIV, sizeof(m_EncryptIV));
  OPENSSL_cleanse(m_DecryptIV, sizeof(m_DecryptIV));
  OPENSSL_cleanse(&m_DesSchedule, sizeof(m_DesSchedule));
  m_bKeyReady = false;
}

// ---------------------------------------------------------------------------
// Parameters and keys

int CCryptogram::GenerateLocalKey(int makeKey) {
  RAND_seed(kSeedText, sizeof(kSeedText));

  if (m_pBio == nullptr) {
    m_pBio = BIO_new_fp(stdout, BIO_NOCLOSE);
    if (m_pBio == nullptr) return -1;
  }
  GenCbPtr cb(BN_GENCB_new());
  if (!cb) return -1;
  BN_GENCB_set(cb.get(), DHGenCallback, m_pBio);

  // New parameters make any key derived from the old ones meaningless.
  ClearKeyMaterial();
  delete dh_context;
  dh_context = new (std::nothrow) DHContext;
  if (dh_context == nullptr) return -1;
  // Until a prime is found the context holds no p and no g, so the getters
  // hand out nothing rather than half-made parameters.
  BnPtr p(BN_new()), g(BN_new()), add(BN_new()), rem(BN_new());
  if (!p || !g || !add || !rem) return -1;
  // p = 59 mod 60 makes (p-1)/2 free of the factors 2, 3 and 5 and makes 5 a
  // quadratic residue, so g = 5 generates the subgroup of prime order (p-1)/2.
  if (!BN_set_word(add.get(), 60) || !BN_set_word(rem.get(), 59) || !BN_set_word(g.get(), kGenerator)) return -1;
  if (!BN_generate_prime_ex(p.get(), kPrimeBits, 1, add.get(), rem.get(), cb.get())) return -1;
  dh_context->p = p.release();
  dh_context->g = g.release();

  int flags = CheckParameters(dh_context->p, dh_context->g, cb.get());
  if (flags < 0) return -1;
  if (flags & kCheckPNotPrime) VXLOG(s_cat.Get(), TRACE, "p value is not prime\n");
  if (flags & kCheckPNotSafePrime) VXLOG(s_cat.Get(), TRACE, "p value is not a safe prime\n");
  if (flags & kCheckUnableToCheckGenerator) VXLOG(s_cat.Get(), TRACE, "unable to check the generator value\n");
  if (flags & kCheckNotSuitableGenerator) VXLOG(s_cat.Get(), TRACE, "the g value is not a generator\n");

  if (makeKey && GenerateKeyPair() != 0) return -1;

  unsigned int self = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(this));
  VXLOG(s_cat.Get(), TRACE, "CryptDbg p in CCryptogram::GenerateLocalKey: %s (this=%.8X)\n",
        HexForLog(dh_context->p).c_str(), self);
  VXLOG(s_cat.Get(), TRACE, "CryptDbg g in CCryptogram::GenerateLocalKey: %s (this=%.8X)\n",
        HexForLog(dh_context->g).c_str(), self);
  return 0;
}

int CCryptogram::GenerateKeyPair() {
  if (dh_context == nullptr || !UsableModulus(dh_context->p) || !InOpenRange(dh_context->g, dh_context->p))
    return -1;
  BnCtxPtr ctx(BN_CTX_new());
  SecretBnPtr priv(BN_new());
  BnPtr pub(BN_new());
  BnPtr range(BN_dup(dh_context->p));
  if (!ctx || !priv || !pub || !range || !BN_sub_word(range.get(), 3)) return -1;
  BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
  // A public key of 1 or p-1 would give away the secret; with a prime-order
  // subgroup that needs a private key of exactly that order, so a retry or two
  // is more than enough.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // private key in 2..p-2
    if (!BN_priv_rand_range(priv.get(), range.get()) || !BN_add_word(priv.get(), 2)) return -1;
    if (!BN_mod_exp_mont_consttime(pub.get(), dh_context->g, priv.get(), dh_context->p, ctx.get(), nullptr))
      return -1;
    if (InOpenRange(pub.get(), dh_context->p)) {
      BN_clear_free(dh_context->priv_key);
      BN_free(dh_context->pub_key);
      dh_context->priv_key = priv.release();
      dh_context->pub_key = pub.release();
      return 0;
    }
  }
  return -1;
}

int CCryptogram::setEncryptParameters(const char* pHex, const char* gHex, const char* peerPubHex) {
  const bool both = pHex != nullptr && gHex != nullptr;

  // Parameters from a peer are checked before anything is adopted, so a bad
  // text leaves the cryptogram as it was.
  BnPtr newP, newG;
  if (dh_context != nullptr && (pHex != nullptr || gHex != nullptr)) {
    if (pHex != nullptr) {
      newP.reset(ParsePeerHex(pHex));
      if (!UsableModulus(newP.get())) {
        VXLOG(s_cat.Get(), WARN, "Bad p refused in CCryptogram::setEncryptParameters\n");
        return -1;
      }
    }
    if (gHex != nullptr) {
      newG.reset(ParsePeerHex(gHex));
      const BIGNUM* modulus = newP ? newP.get() : dh_context->p;
      if (!newG || (modulus != nullptr && !InOpenRange(newG.get(), modulus)) ||
          (modulus == nullptr && BN_cmp(newG.get(), BN_value_one()) <= 0)) {
        VXLOG(s_cat.Get(), WARN, "Bad g refused in CCryptogram::setEncryptParameters\n");
        return -1;
      }
    }
  }

  // A pair made for these very p and g stays: the peer may already hold its
  // public key (the library's key generation likewise keeps a private key it
  // already has). Other parameters need a pair of their own.
  const bool keepPair = both && newP && newG && dh_context->priv_key != nullptr &&
                        dh_context->pub_key != nullptr && dh_context->p != nullptr && dh_context->g != nullptr &&
                        BN_cmp(newP.get(), dh_context->p) == 0 && BN_cmp(newG.get(), dh_context->g) == 0;

  if (newP) {
    VXLOG(s_cat.Get(), TRACE, "Now set p:%s\n", pHex);
    BN_free(dh_context->p);
    dh_context->p = newP.release();
  }
  if (newG) {
    VXLOG(s_cat.Get(), TRACE, "Now set g:%s\n", gHex);
    BN_free(dh_context->g);
    dh_context->g = newG.release();
  }

  if (peerPubHex != nullptr) {
    BnPtr peer(ParsePeerHex(peerPubHex));
    const BIGNUM* modulus = dh_context ? dh_context->p : nullptr;
    bool usable = peer && (modulus != nullptr ? InOpenRange(peer.get(), modulus)
                                              : BN_cmp(peer.get(), BN_value_one()) > 0);
    if (usable) {
      VXLOG(s_cat.Get(), TRACE, "Now set pubkey:%s\n", peerPubHex);
      BN_free(PeerSharedKey);
      PeerSharedKey = peer.release();
    } else {
      // 0, 1 and p-1 (and anything that is not a number below p) would give a
      // secret that an eavesdropper knows: hold no peer key and so no key.
      VXLOG(s_cat.Get(), WARN, "Unusable peer public key refused in CCryptogram::setEncryptParameters\n");
      BN_free(PeerSharedKey);
      PeerSharedKey = nullptr;
    }
  }

  if (both) {
    if (dh_context == nullptr || (!keepPair && GenerateKeyPair() != 0)) {
      VXLOG(s_cat.Get(), ERROR, "DH_generate_key failed in CCryptogram::setEncryptParameters!\n");
      return -1;
    }
  }

  GenerateEncryptKey();
  m_iState = 1;
  return both ? 1 : 0;
}

bool CCryptogram::IsPeerHex(const char* text) {
  BnPtr n(ParsePeerHex(text));
  return n != nullptr;
}

bool CCryptogram::AcceptsProposal(const char* pHex, const char* gHex, const char* peerPubHex) {
  BnPtr p(ParsePeerHex(pHex)), g(ParsePeerHex(gHex)), pub(ParsePeerHex(peerPubHex));
  if (!p || BN_num_bits(p.get()) != kPrimeBits || !UsableModulus(p.get())) return false;
  if (!InOpenRange(g.get(), p.get()) || !InOpenRange(pub.get(), p.get())) return false;
  // A composite modulus may leave no key pair at all (every power of g is 0
  // or 1 mod 9, say), or one whose secret is easily found.
  BnCtxPtr ctx(BN_CTX_new());
  return ctx && CheckPrime(p.get(), ctx.get(), nullptr) == 1;
}

std::unique_ptr<CCryptogram> CCryptogram::Adopting(const char* pHex, const char* gHex, const char* bossPubHex) {
  if (!AcceptsProposal(pHex, gHex, bossPubHex)) return nullptr;
  std::unique_ptr<CCryptogram> crypt(new (std::nothrow) CCryptogram(WithoutParameters()));
  if (!crypt || crypt->dh_context == nullptr) return nullptr;
  if (crypt->setEncryptParameters(pHex, gHex, bossPubHex) != 1 || !crypt->HasKeyMaterial()) return nullptr;
  return crypt;
}

bool CCryptogram::AcceptsPeerKey(const char* peerPubHex) const {
  if (dh_context == nullptr || !UsableModulus(dh_context->p)) return false;
  BnPtr pub(ParsePeerHex(peerPubHex));
  return InOpenRange(pub.get(), dh_context->p);
}

void CCryptogram::GenerateEncryptKey() {
  ClearKeyMaterial();
  if (dh_context == nullptr || PeerSharedKey == nullptr || dh_context->priv_key == nullptr ||
      !UsableModulus(dh_context->p)) {
    VXLOG(s_cat.Get(), TRACE, "dh_context or PeerSharedKey not initialized in CCryptogram::GenerateEncryptKey\n");
    return;
  }
  // p may have changed since the peer key was stored.
  if (!InOpenRange(PeerSharedKey, dh_context->p)) {
    VXLOG(s_cat.Get(), WARN, "Unusable peer public key in CCryptogram::GenerateEncryptKey\n");
    return;
  }

  BnCtxPtr ctx(BN_CTX_new());
  SecretBnPtr shared(BN_new());
  if (!ctx || !shared) return;
  BN_set_flags(shared.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_exp_mont_consttime(shared.get(), PeerSharedKey, dh_context->priv_key, dh_context->p, ctx.get(),
                                 nullptr))
    return;

  // The secret is left-padded with zero bytes to 16, so that both peers cut
  // the same bytes even when it is shorter than the modulus.
  unsigned char secret[kSecretBytes];
  if (BN_bn2binpad(shared.get(), secret, kSecretBytes) != kSecretBytes) {
    OPENSSL_cleanse(secret, sizeof(secret));
    return;
  }
  std::memcpy(m_EncryptIV, secret, 8);
  std::memcpy(m_DecryptIV, secret, 8);
  m_KeyCheck[0] = secret[0];
  m_KeyCheck[1] = secret[8];
  std::memcpy(m_DesKey, secret + 8, 8);
  OPENSSL_cleanse(secret, sizeof(secret));

  VXLOG(s_cat.Get(), TRACE, "!!!!!p in key generation: %s\n", HexForLog(dh_context->p).c_str());
  VXLOG(s_cat.Get(), TRACE, "!!!!!g in key generation: %s\n", HexForLog(dh_context->g).c_str());
  VXLOG(s_cat.Get(), TRACE, "!!!!!pubkey in key generation: %s\n", HexForLog(PeerSharedKey).c_str());

  DES_set_key_unchecked(&m_DesKey, &m_DesSchedule);
  m_bKeyReady = true;
}

// ---------------------------------------------------------------------------
// Cipher

bool CCryptogram::ReadyToCipher(CBiDirectionBuffer* buffer, const char* op) const {
  if (buffer == nullptr) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", op);
    return false;
  }
  if (!m_bKeyReady) {
    VXLOG(s_cat.Get(), DEBUG, "No key material in %s\n", op);
    return false;
  }
  return true;
}

// Both directions work in the packet's own buffer: the data are moved to the
// data base when they do not start there (the key-check bytes stand in the
// head room in front of an outbound frame, the fields in front of a received
// payload), and the cipher runs in place there. The result starts at the base
// with the whole head room free for the packet's header; nothing is
// allocated and nothing is cleared but the pad bytes.

int CCryptogram::EncryptMsg(CBiDirectionBuffer* buffer) {
  if (!ReadyToCipher(buffer, "CCryptogram::EncryptMsg")) return -1;
  const int n = buffer->getDataLen();
  if (n == 0) {
    buffer->SetDataAtBase(0);
    return 0;
  }
  if (n > INT32_MAX - 7) return -1;
  const int padded = (n + 7) & ~7;
  if (padded > buffer->getCapacity()) return -1;

  unsigned char* text = MoveDataToBase(buffer);
  // A final partial block is encrypted with zero padding.
  std::memset(text + n, 0, static_cast<size_t>(padded - n));
  // Every packet starts from the stored IV, which itself never changes.
  DES_cblock iv;
  std::memcpy(iv, m_EncryptIV, sizeof(iv));
  DES_ncbc_encrypt(text, text, padded, &m_DesSchedule, &iv, DES_ENCRYPT);
  OPENSSL_cleanse(iv, sizeof(iv));
  buffer->SetDataAtBase(padded);
  return 0;
}

int CCryptogram::DecryptMsg(CBiDirectionBuffer* buffer) {
  if (!ReadyToCipher(buffer, "CCryptogram::DecryptMsg")) return -1;
  const int n = buffer->getDataLen();
  // Cipher text comes off the network: only whole blocks, at most one frame.
  if (n > kMaxDecryptLen || n % 8 != 0) {
    VXLOG(s_cat.Get(), DEBUG, "Bad cipher text length %d in CCryptogram::DecryptMsg\n", n);
    return -1;
  }
  if (n == 0) {
    buffer->SetDataAtBase(0);
    return 0;
  }
  if (n > buffer->getCapacity()) return -1;

  unsigned char* text = MoveDataToBase(buffer);
  DES_cblock iv;
  std::memcpy(iv, m_DecryptIV, sizeof(iv));
  DES_ncbc_encrypt(text, text, n, &m_DesSchedule, &iv, DES_DECRYPT);
  OPENSSL_cleanse(iv, sizeof(iv));
  // Padding bytes stay; the packet's length field tells the frame's length.
  buffer->SetDataAtBase(n);
  return 0;
}

unsigned char* CCryptogram::MoveDataToBase(CBiDirectionBuffer* buffer) {
  unsigned char* base = buffer->getBuffer();
  const unsigned char* data = buffer->getData();
  if (data != base) std::memmove(base, data, static_cast<size_t>(buffer->getDataLen()));
  return base;
}

// ---------------------------------------------------------------------------
// Texts

const char* CCryptogram::GetHexCache(const BIGNUM* bn) {
  if (bn == nullptr) return nullptr;
  OPENSSL_free(m_pHexCache);
  m_pHexCache = BN_bn2hex(bn);
  return m_pHexCache;
}

const char* CCryptogram::GetPHex() { return dh_context ? GetHexCache(dh_context->p) : nullptr; }

const char* CCryptogram::GetGHex() { return dh_context ? GetHexCache(dh_context->g) : nullptr; }

const char* CCryptogram::GetPubKeyHex() { return dh_context ? GetHexCache(dh_context->pub_key) : nullptr; }

const char* CCryptogram::GetPeerPubKeyHex() { return GetHexCache(PeerSharedKey); }

int CCryptogram::CheckKeyBytes(const char* text) const {
  return CheckKeyBytes(reinterpret_cast<const unsigned char*>(text));
}

int CCryptogram::CheckKeyBytes(const unsigned char* text) const {
  if (text == nullptr || !m_bKeyReady) return 0;
  return (text[0] == m_KeyCheck[0] && text[1] == m_KeyCheck[1]) ? 1 : 0;
}
