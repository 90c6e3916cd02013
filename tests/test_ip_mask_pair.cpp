// The virtual address and netmask pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "IPMaskPair.h"

namespace {

TEST(IPMaskPair, ConstructionKeepsBothOrNeither) {
  struct Case {
    const char* ip;
    const char* mask;
    const char* expectedIp;
    const char* expectedMask;
  };
  const Case cases[] = {
      {"10.1.0.2", "255.255.0.0", "10.1.0.2", "255.255.0.0"},
      {"10.1.0.2", "", "0.0.0.0", "0.0.0.0"},
      {"", "255.0.0.0", "0.0.0.0", "0.0.0.0"},
      {nullptr, "255.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"10.1.0.2", nullptr, "0.0.0.0", "0.0.0.0"},
      {nullptr, nullptr, "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    IPMaskPair pair(c.ip, c.mask);
    EXPECT_STREQ(pair.GetIP(), c.expectedIp);
    EXPECT_STREQ(pair.GetSecondAddress(), c.expectedMask);
  }
}

TEST(IPMaskPair, EqualityAssignAndAddresses) {
  IPMaskPair a("10.1.0.2", "255.255.0.0");
  IPMaskPair b("10.1.0.2", "255.255.0.0");
  IPMaskPair c("10.1.0.2", "255.0.0.0");
  IPMaskPair d("10.1.0.3", "255.255.0.0");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  EXPECT_TRUE(a != c);

  IPMaskPair e;
  e.Assign(c);
  EXPECT_TRUE(e == c);
  EXPECT_EQ(a.GetIPAddr(), inet_addr("10.1.0.2"));
  EXPECT_EQ(a.GetMaskAddr(), inet_addr("255.255.0.0"));
  EXPECT_EQ(IPMaskPair().GetIPAddr(), 0u);
}

TEST(IPMaskPair, IsValidIP) {
  struct Case {
    const char* ip;
    bool valid;
  };
  const Case cases[] = {{"10.1.0.2", true},  {"0.0.0.0", true},   {"255.255.255.255", true},
                        {"10.1.0", false},   {"300.1.1.1", false}, {"host", false},
                        {"10.1.0.2 ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IPMaskPair(c.ip, "255.0.0.0").IsValidIP(), c.valid);
  }
}

// The address, the netmask and the validity are kept parsed: each writer of
// the texts (construction, Assign, copying) must leave them as the texts
// read now, never as the texts the pair held before.
TEST(IPMaskPair, ParsedFormsFollowEveryWriterOfTheTexts) {
  struct Case {
    const char* ip;
    const char* mask;
  };
  // inet_addr and inet_pton disagree on some texts: "10.1" and a trailing
  // blank are addresses to inet_addr only.
  const Case cases[] = {{"10.1.0.2", "255.255.0.0"}, {"10.1", "255.0.0.0"},      {"host", "255.255.255.0"},
                        {"10.1.0.2 ", "0.0.0.0"},    {"192.168.7.1", "garbage"}, {"", "255.0.0.0"}};
  auto expectParsed = [](const IPMaskPair& pair) {
    in_addr a;
    EXPECT_EQ(pair.IsValidIP(), inet_pton(AF_INET, pair.GetIP(), &a) == 1);
    EXPECT_EQ(pair.GetIPAddr(), inet_addr(pair.GetIP()));
    EXPECT_EQ(pair.GetMaskAddr(), inet_addr(pair.GetMask()));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.mask);
    const IPMaskPair built(c.ip, c.mask);
    expectParsed(built);

    IPMaskPair assigned("10.200.0.1", "255.255.255.252");
    assigned.Assign(built);
    expectParsed(assigned);

    IPMaskPair copied("10.200.0.1", "255.255.255.252");
    copied = built;
    expectParsed(copied);
    expectParsed(IPMaskPair(built));
  }
}

}  // namespace
