// MD5 message digest (RFC 1321) of NUL-terminated texts.
//
// Used for the stored form of the password, the digest of the machine
// identifier sent at login and the salted digest helper. The digest core is
// our own implementation of the RFC's algorithm, so the result never depends
// on which crypto library happens to be installed.
#ifndef MESHWAVE_CMD5_H
#define MESHWAVE_CMD5_H

#include <cstddef>
#include <cstdint>

class CMD5 {
 public:
  static constexpr int kDigestLen = 16;
  static constexpr int kHexLen = 32;

  // Not valid until CalcMD5 has digested a text.
  CMD5();
  // Digests `text` at once, as CalcMD5 does.
  explicit CMD5(const char* text);
  virtual ~CMD5();

  // Digests the bytes of `text` up to (not including) its NUL. A null text
  // leaves the object not valid.
  void CalcMD5(const char* text);

  // The 32 lower-case hex digits, or null while not valid.
  const char* GetHexDigest() const;
  // The 16 raw digest bytes, or null while not valid.
  const unsigned char* GetDigest() const;

 private:
  bool m_bValid;
  unsigned char m_Digest[kDigestLen];
  char m_szHex[kHexLen + 1];
  const char* m_pInput;  // last text digested; not owned, never dereferenced later
};

#endif
