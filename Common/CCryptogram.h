// One peer's Diffie-Hellman set-up and the DES-CBC cipher keyed from it.
//
// Peers agree on a 128-bit safe prime p with generator 5, exchange public keys
// as upper-case hex text (BN_bn2hex: two digits per byte, no leading zero
// bytes, at most 32 digits) and cut the 16-byte shared secret into key
// material: bytes 0-7 are the CBC IV of both directions, bytes 8-15 the single
// DES key, bytes 0 and 8 the two key-check bytes that lead every encrypted
// frame. That is the wire format every peer speaks, so none of it may change.
//
// libcrypto's DH_* functions refuse moduli below 512 bits, so the group
// arithmetic is done here with its BIGNUM functions; the cipher is
// DES_ncbc_encrypt.
//
// Not thread-safe: a cryptogram is built, negotiated and used on the event
// loop thread under the client mutex. Even the getters change the object.
#ifndef MESHWAVE_CCRYPTOGRAM_H
#define MESHWAVE_CCRYPTOGRAM_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/des.h>

#include <memory>

class CBiDirectionBuffer;

class CCryptogram {
 public:
  static constexpr int kPrimeBits = 128;
  static constexpr int kGenerator = 5;
  // Bytes of the shared secret that the key material is cut from.
  static constexpr int kSecretBytes = 16;
  // Longest hex text accepted from a peer for p, g or a public key.
  static constexpr int kMaxHexDigits = kSecretBytes * 2;
  // Longest cipher text that DecryptMsg takes.
  static constexpr int kMaxDecryptLen = 1500;

  // p, g and the own key pair; any of them may be absent.
  struct DHContext {
    BIGNUM* p = nullptr;
    BIGNUM* g = nullptr;
    BIGNUM* pub_key = nullptr;
    BIGNUM* priv_key = nullptr;
    DHContext() = default;
    DHContext(const DHContext&) = delete;
    DHContext& operator=(const DHContext&) = delete;
    ~DHContext();
    // A deep copy, or null when out of memory.
    DHContext* Clone() const;
  };

  // Generates fresh parameters (p, g) and, when makeKey is non-zero, a key
  // pair. A failed generation still leaves a usable object at state 0.
  explicit CCryptogram(int makeKey);
  // Deep copies of the ready state; the BIO is never shared.
  CCryptogram(const CCryptogram& src);
  CCryptogram& operator=(const CCryptogram& src);
  ~CCryptogram();

  // New parameters, and a key pair when makeKey is non-zero. 0 or -1.
  int GenerateLocalKey(int makeKey);

  // Adopts the peer's p and g (when given) and its public key (when given),
  // makes the own key pair when both p and g were given (a pair already made
  // for the same p and g is kept), derives the key material and moves to
  // state 1. Returns 1 when p and g were adopted and
  // the own key was made, 0 when not both were given, -1 when they could not
  // be adopted or the key pair could not be made (state unchanged).
  // A public key that is malformed or outside 2..p-2 is refused: it is not
  // stored, no key material exists afterwards, and the state still becomes 1.
  int setEncryptParameters(const char* pHex, const char* gHex, const char* peerPubHex);

  // Checks of a peer's texts, for code that must refuse a message before it
  // builds or changes anything. IsPeerHex: 1 to kMaxHexDigits hex digits and
  // nothing else. AcceptsProposal: p, g and a public key that a key can be
  // derived from (p a prime of exactly kPrimeBits bits, the key length the
  // messages name; g and the key in 2..p-2). AcceptsPeerKey: a public key in
  // 2..p-2 of this cryptogram's own p.
  static bool IsPeerHex(const char* text);
  static bool AcceptsProposal(const char* pHex, const char* gHex, const char* peerPubHex);
  bool AcceptsPeerKey(const char* peerPubHex) const;

  // The side that takes the boss's values: a cryptogram that adopted p and
  // g, made its key pair for them and derived the key from the boss's public
  // key, at state 1; null when no key can be derived from them (the values
  // fail AcceptsProposal, or memory ran out). It makes no parameters of its
  // own: they would be thrown away.
  static std::unique_ptr<CCryptogram> Adopting(const char* pHex, const char* gHex, const char* bossPubHex);

  // Derives the DES key, the IVs and the key-check bytes from the own private
  // key and PeerSharedKey; derives nothing when either is missing or unusable.
  void GenerateEncryptKey();

  // DES-CBC over the buffer's data, in the buffer itself: the result starts
  // at the buffer's base, so the whole head room is free again. Encryption
  // pads to a multiple of 8 with zero bytes. No allocation, no copy beyond
  // moving the data to the base when they start elsewhere. Both return 0, or
  // -1 with the buffer unchanged (no key material, cipher text longer than
  // kMaxDecryptLen or not a multiple of 8, result beyond the capacity).
  int EncryptMsg(CBiDirectionBuffer* buffer);
  int DecryptMsg(CBiDirectionBuffer* buffer);

  // Hex texts of p, g, the own public key and the peer's public key; null when
  // absent. The text belongs to the cryptogram and is valid only until the
  // next getter call on it: copy it before calling another getter.
  const char* GetPHex();
  const char* GetGHex();
  const char* GetPubKeyHex();
  const char* GetPeerPubKeyHex();

  // 1 when the first two bytes equal the key-check bytes, else 0 (also when no
  // key material has been derived).
  int CheckKeyBytes(const char* text) const;
  int CheckKeyBytes(const unsigned char* text) const;

  // True once key material has been derived from a usable peer key.
  bool HasKeyMaterial() const { return m_bKeyReady; }
  // The two sides' values are taken (setEncryptParameters has run): frames
  // to and from the peer are encrypted with this cryptogram, and its values
  // never change again.
  bool Agreed() const { return m_iState != 0; }

  // 0 when built, 1 once setEncryptParameters has run.
  int m_iState = 0;
  // Set once this key has decrypted a packet from the peer whose checks
  // passed: from then on the peer is known to encrypt, and a plain packet
  // under its name is not believed. A new key starts without it.
  bool m_bPeerEncrypts = false;
  unsigned char m_KeyCheck[2] = {0, 0};

 private:
  // An empty cryptogram that will adopt a peer's parameters (Adopting).
  struct WithoutParameters {};
  explicit CCryptogram(WithoutParameters);

  void Init();
  const char* GetHexCache(const BIGNUM* bn);
  // A fresh private key in 2..p-2 and its public key g^x mod p.
  int GenerateKeyPair();
  void ClearKeyMaterial();
  // A buffer was given and key material exists; logs why not otherwise.
  bool ReadyToCipher(CBiDirectionBuffer* buffer, const char* op) const;
  // Moves the buffer's data bytes to its data base (the indexes stay) and
  // returns the base; the caller has checked that the result fits there.
  static unsigned char* MoveDataToBase(CBiDirectionBuffer* buffer);
  void CopyFrom(const CCryptogram& src);
  // Frees the parameters, keys and hex text; ReleaseOwned also the BIO.
  void ReleaseState();
  void ReleaseOwned();

  char* m_pHexCache = nullptr;
  BIO* m_pBio = nullptr;
  DHContext* dh_context = nullptr;
  DES_key_schedule m_DesSchedule;
  DES_cblock m_DesKey;
  DES_cblock m_EncryptIV;
  DES_cblock m_DecryptIV;
  BIGNUM* PeerSharedKey = nullptr;
  bool m_bKeyReady = false;
};

#endif  // MESHWAVE_CCRYPTOGRAM_H
