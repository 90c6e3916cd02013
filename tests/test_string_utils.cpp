// String and number helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "StringUtils.h"

namespace {

// ReplaceAll does not rescan text it has inserted: "aa" with "a" becomes "aaaa" and "&amp;amp;"
// becomes "&amp;". Matches are taken left to right without overlap, so "xxx" with "xx" gives "yx".
// An empty search text leaves the input unchanged.
TEST(ReplaceAll, Cases) {
  struct Case {
    const char* text;
    const char* search;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"aa", "a", "aa", "aaaa"},
      {"abc", "", "x", "abc"},
      {"a.b.c", ".", "::", "a::b::c"},
      {"xxx", "xx", "y", "yx"},
      {"hello", "l", "", "heo"},
      {"&amp;amp;", "&amp;", "&", "&amp;"},
      {"", "a", "b", ""},
      {"abab", "ab", "ab", "abab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    ReplaceAll(text, c.search, c.replacement);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(CaseConversion, AsciiOnlyAndNullSafe) {
  // Only ASCII letters change case; the two UTF-8 bytes after the space stay as they are in both
  // directions.
  std::string s = "Mixed Case 123 \xC3\xA9";
  StrToUpper(s);
  EXPECT_EQ(s, "MIXED CASE 123 \xC3\xA9");
  StrToLower(s);
  EXPECT_EQ(s, "mixed case 123 \xC3\xA9");

  // The byte 0xC9 lies above 127, and the C-string versions leave it alone too.
  char c1[] = "GroupA\xC9";
  CStrToLower(c1);
  EXPECT_STREQ(c1, "groupa\xC9");
  CStrToUpper(c1);
  EXPECT_STREQ(c1, "GROUPA\xC9");
  // A null pointer is accepted and changes nothing.
  CStrToLower(nullptr);
  CStrToUpper(nullptr);
  char empty[] = "";
  CStrToLower(empty);
  EXPECT_STREQ(empty, "");
}

TEST(ShiftStringBytes, WrapsModulo256AndRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // Each amount works modulo 256: byte 255 shifted by 1 becomes 0, and 256 or 1000 act as 0 or
  // 232. INT_MIN + 1 is used so that negating it for the way back stays representable.
  for (int amount : {1, -1, 3, 127, -128, 255, 256, 1000, INT_MIN + 1}) {
    SCOPED_TRACE(amount);
    std::string s = all;
    ShiftStringBytes(s, amount);
    for (int i = 0; i < 256; i++) {
      ASSERT_EQ(static_cast<unsigned char>(s[i]), static_cast<unsigned char>((i + amount) & 0xFF)) << i;
    }
    // Shifting by the negated amount must restore every byte.
    ShiftStringBytes(s, -amount);
    EXPECT_EQ(s, all);
  }
}

TEST(InternetChecksum, Ipv4HeaderChecksums) {
  // 20-byte IPv4 header whose checksum field (bytes 10-11) is b8 61.
  const unsigned char header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                    0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // At an odd address too: words are read as they lie in memory.
  for (size_t offset : {0, 1}) {
    SCOPED_TRACE(offset);
    std::vector<unsigned char> buf(offset + sizeof(header));
    memcpy(buf.data() + offset, header, sizeof(header));
    unsigned char* h = buf.data() + offset;
    // The length counts 16-bit words, so 10 covers the 20 bytes. A header with a correct checksum
    // sums to 0.
    EXPECT_EQ(InternetChecksum(h, 10), 0);

    // With the field zeroed, the computed value is stored in memory order and must reproduce b8 61
    // at either alignment.
    h[10] = h[11] = 0;
    const uint16_t sum = InternetChecksum(h, 10);
    memcpy(h + 10, &sum, 2);
    EXPECT_EQ(h[10], 0xb8);
    EXPECT_EQ(h[11], 0x61);
    EXPECT_EQ(InternetChecksum(h, 10), 0);
  }
}

TEST(InternetChecksum, CarriesFoldBackIn) {
  const uint16_t twoCarries[] = {0xFFFF, 0x0001};  // 0x10000 folds to 0x0001
  EXPECT_EQ(InternetChecksum(twoCarries, 2), 0xFFFE);
  const uint16_t one[] = {0x1234};
  // A single word gives its one's complement.
  EXPECT_EQ(InternetChecksum(one, 1), static_cast<uint16_t>(~0x1234));
  // A count of zero or below sums nothing and gives ~0, which is 0xFFFF.
  EXPECT_EQ(InternetChecksum(one, 0), 0xFFFF);
  EXPECT_EQ(InternetChecksum(one, -5), 0xFFFF);
  // A sum whose folded value carries once more: the ones are -0 in one's
  // complement, so the checksum is that of the single word 0x0001.
  std::vector<uint16_t> many(66533, 0xFFFF);
  many[0] = 0x0001;
  EXPECT_EQ(InternetChecksum(many.data(), static_cast<int>(many.size())), 0xFFFE);
}

// The result is 1 only when a is the greater version and 0 for equal or smaller. Positions compare
// as numbers, so 1.10 beats 1.9, and a missing position counts as 0, so "3.3" equals "3.3.0".
TEST(CompareVersion, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"3.4.0", "3.3.10", 1},
      {"3.3.10", "3.4.0", 0},
      {"3.3", "3.3.0", 0},
      {"3.3.0", "3.3", 0},
      {"3.3.1", "3.3", 1},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", 0},
      {"10", "9", 1},
      {"2.0", "10", 0},
      {"1.0.9", "0.9.9", 1},
      {"x.1", "0.0", 1},
      {"1.x2", "1.1", 0},
      {"", "", 0},
      {"1", "", 1},
      {nullptr, "0.1", 0},
      {"99999999999.0", "2147483646.9", 1},
      // More positions than a weight of ten per position could count.
      {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1", "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0", 1},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0", "0.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9.9", 1},
  };
  for (const Case& c : cases) {
    // a may be null, so the trace text substitutes a placeholder.
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + c.b);
    EXPECT_EQ(CompareVersion(c.a, c.b), c.expected);
    EXPECT_EQ(CompareVersion(c.a, c.b), c.expected);  // answered again, from the cache
  }
}

// The cache must tell pairs apart that glue to the same text.
TEST(CompareVersion, CacheDistinguishesPairsWithTheSameConcatenation) {
  // "1"/"2" and "12"/"" both glue to "12" but need different answers; the last two pairs both glue
  // to "3.40.1".
  EXPECT_EQ(CompareVersion("1", "2"), 0);
  EXPECT_EQ(CompareVersion("12", ""), 1);
  EXPECT_EQ(CompareVersion("3.4", "0.1"), 1);
  EXPECT_EQ(CompareVersion("3.", "40.1"), 0);
}

TEST(SplitVersion, Cases) {
  // An empty position reads as 0 and trailing non-digits in a position are dropped. A value past
  // int saturates to INT_MAX. Null gives an empty vector, while "" gives {0}.
  EXPECT_EQ(SplitVersion("3.4.0"), (std::vector<int>{3, 4, 0}));
  EXPECT_EQ(SplitVersion("3..4"), (std::vector<int>{3, 0, 4}));
  EXPECT_EQ(SplitVersion("1a.2b"), (std::vector<int>{1, 2}));
  EXPECT_EQ(SplitVersion(""), (std::vector<int>{0}));
  EXPECT_EQ(SplitVersion("7."), (std::vector<int>{7, 0}));
  EXPECT_EQ(SplitVersion("99999999999999999999"), (std::vector<int>{INT_MAX}));
  EXPECT_TRUE(SplitVersion(nullptr).empty());
}

// The dotted text agrees with inet_ntop on every octet width.
TEST(FormatIPv4, MatchesInetNtop) {
  // The texts cover octets of one, two and three digits, including all zeros and all 255.
  const char* const texts[] = {"0.0.0.0", "10.7.0.2", "255.255.255.255", "1.22.100.9", "192.168.10.254"};
  for (const char* text : texts) {
    in_addr a;
    ASSERT_EQ(inet_pton(AF_INET, text, &a), 1);
    char out[kIPv4TextSize];
    // FormatIPv4 takes the address in network order, as inet_pton stores it, and returns the
    // length of the text it wrote.
    EXPECT_EQ(FormatIPv4(a.s_addr, out), static_cast<int>(strlen(text)));
    EXPECT_STREQ(out, text);
  }
}

}  // namespace
