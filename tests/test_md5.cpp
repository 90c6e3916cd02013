/*
 * Checks CMD5's hex and raw digests against the RFC 1321 suite and against OpenSSL's EVP MD5 at
 * every length from 0 to 300 bytes and at 100000 bytes. It also checks CMD5's state rules. A fresh
 * object, or one given a null text, reports no digest. A second CalcMD5 replaces the first digest.
 * The text is read as a C string, so hashing stops at its first NUL. ToHex turns raw digest bytes
 * into lowercase hex so they compare directly with the expected hex text.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "CMD5.h"

namespace {

// Each byte gives two lowercase digits, high nibble first: 0x9f gives "9f".
std::string ToHex(const unsigned char* bytes, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < len; i++) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

// An independent MD5 to compare against.
std::string ReferenceMd5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // On failure len stays 0, so the empty hex string also fails the comparison that follows.
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr), 1);
  return ToHex(digest, len);
}

struct RfcCase {
  const char* text;
  const char* hex;
};

// The test suite of RFC 1321, appendix A.5.
const RfcCase kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5, RfcTestSuite) {
  for (const RfcCase& c : kRfcSuite) {
    SCOPED_TRACE(c.text);
    CMD5 md5;
    md5.CalcMD5(c.text);
    ASSERT_NE(md5.GetHexDigest(), nullptr);
    EXPECT_STREQ(md5.GetHexDigest(), c.hex);
    ASSERT_NE(md5.GetDigest(), nullptr);
    EXPECT_EQ(ToHex(md5.GetDigest(), CMD5::kDigestLen), c.hex);
  }
}

TEST(MD5, ConstructorWithTextDigestsAtOnce) {
  CMD5 md5("abc");
  ASSERT_NE(md5.GetHexDigest(), nullptr);
  EXPECT_STREQ(md5.GetHexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

// Every length across the padding boundaries (55/56, 63/64, 119/120 bytes)
// and several blocks, with bytes of 0x80 and above, against an independent
// implementation.
TEST(MD5, MatchesReferenceAtEveryLengthUpTo300) {
  std::string text;
  for (int len = 0; len <= 300; len++) {
    SCOPED_TRACE(len);
    CMD5 md5;
    md5.CalcMD5(text.c_str());
    ASSERT_NE(md5.GetHexDigest(), nullptr);
    EXPECT_EQ(md5.GetHexDigest(), ReferenceMd5Hex(text));
    // Appended bytes run from 1 to 255, so no NUL cuts the C string short; for len 3 the byte is 1
    // + 111 % 255 = 112.
    text += static_cast<char>(1 + (len * 37) % 255);  // never a NUL
  }
}

TEST(MD5, DigestStopsAtTheFirstNul) {
  // The literal holds a NUL after "abc", so the expected digest is that of "abc".
  const char text[] = "abc\0def";
  CMD5 md5;
  md5.CalcMD5(text);
  EXPECT_STREQ(md5.GetHexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, FreshObjectIsNotValid) {
  CMD5 md5;
  EXPECT_EQ(md5.GetHexDigest(), nullptr);
  EXPECT_EQ(md5.GetDigest(), nullptr);
}

TEST(MD5, SecondCalcKeepsOnlySecondDigest) {
  CMD5 md5;
  md5.CalcMD5("a");
  md5.CalcMD5("abc");
  EXPECT_STREQ(md5.GetHexDigest(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ToHex(md5.GetDigest(), CMD5::kDigestLen), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, NullTextLeavesObjectNotValid) {
  CMD5 fresh;
  fresh.CalcMD5(nullptr);
  EXPECT_EQ(fresh.GetHexDigest(), nullptr);
  EXPECT_EQ(fresh.GetDigest(), nullptr);

  // An earlier digest must not be passed off as the digest of the null text.
  CMD5 used;
  used.CalcMD5("abc");
  used.CalcMD5(nullptr);
  EXPECT_EQ(used.GetHexDigest(), nullptr);
  EXPECT_EQ(used.GetDigest(), nullptr);
}

TEST(MD5, LongTextOfManyBlocks) {
  // With padding, 100000 bytes fill 1563 blocks of 64 bytes.
  const std::string text(100000, 'x');
  CMD5 md5(text.c_str());
  EXPECT_EQ(md5.GetHexDigest(), ReferenceMd5Hex(text));
}

}  // namespace
