// An address text kept with its parsed forms: what each form makes of the
// texts that servers and peers send, and that every assignment makes them
// again.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "DottedIPv4.h"
#include "StringUtils.h"

namespace {

struct Case {
  const char* text;
  bool sendable;       // inet_aton takes it
  const char* sentTo;  // the address it takes it for
  bool exact;          // it is the dotted text of that address
};

const Case kCases[] = {
    {"203.0.113.9", true, "203.0.113.9", true},
    {"0.0.0.0", true, "0.0.0.0", true},
    {"255.255.255.255", true, "255.255.255.255", true},
    {"10.1", true, "10.0.0.1", false},            // the short forms of inet_aton
    {"127.0.0.2 tail", true, "127.0.0.2", false},  // it stops at a blank
    {"010.1.2.3", true, "8.1.2.3", false},         // octal
    {"0x7f.1", true, "127.0.0.1", false},
    {"300.1.2.3", false, nullptr, false},
    {"host.example", false, nullptr, false},
    {"", false, nullptr, false},
};

void ExpectReads(const DottedIPv4& a, const Case& c) {
  EXPECT_EQ(a.str(), c.text);
  EXPECT_STREQ(a.c_str(), c.text);
  EXPECT_EQ(a.Sendable(), c.sendable);
  if (c.sendable) EXPECT_EQ(a.NetAddr(), inet_addr(c.sentTo));
  // Names() agrees with comparing the text with a formatted address.
  for (const char* other : {"203.0.113.9", "10.0.0.1", "127.0.0.2", "8.1.2.3", "0.0.0.0"}) {
    char formatted[kIPv4TextSize];
    FormatIPv4(inet_addr(other), formatted);
    EXPECT_EQ(a.Names(inet_addr(other)), a.str() == formatted) << other;
  }
  if (c.sendable) EXPECT_EQ(a.Names(a.NetAddr()), c.exact);
}

TEST(DottedIPv4, EachFormReadsTheTextAsItsParserDoes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ExpectReads(DottedIPv4(c.text), c);
    ExpectReads(DottedIPv4(std::string(c.text)), c);
  }
}

TEST(DottedIPv4, EveryAssignmentParsesTheNewText) {
  for (const Case& before : kCases) {
    for (const Case& after : kCases) {
      SCOPED_TRACE(std::string(before.text) + " -> " + after.text);
      DottedIPv4 a(before.text);
      a = after.text;
      ExpectReads(a, after);
      DottedIPv4 b(before.text);
      b = std::string(after.text);
      ExpectReads(b, after);
      DottedIPv4 c(before.text);
      c = DottedIPv4(after.text);
      ExpectReads(c, after);
    }
  }
  DottedIPv4 fromNull("203.0.113.9");
  fromNull = static_cast<const char*>(nullptr);
  ExpectReads(fromNull, kCases[9]);
}

TEST(DottedIPv4, ComparesAsItsText) {
  const DottedIPv4 a("10.1.2.3");
  const std::string same = "10.1.2.3";
  EXPECT_TRUE(a == "10.1.2.3");
  EXPECT_TRUE("10.1.2.3" == a);
  EXPECT_TRUE(a == same);
  EXPECT_TRUE(same == a);
  EXPECT_TRUE(a == DottedIPv4(same));
  EXPECT_TRUE(a != "10.1.2.4");
  EXPECT_TRUE(a != std::string("010.1.2.3"));  // the same address, another text
  EXPECT_FALSE(a == static_cast<const char*>(nullptr));
  const std::string& asText = a;
  EXPECT_EQ(&asText, &a.str());
}

}  // namespace
