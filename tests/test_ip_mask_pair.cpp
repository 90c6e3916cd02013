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

}  // namespace
