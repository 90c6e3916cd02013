// Host names looked up on helper threads (HostLookup): a dotted address at
// once, a name the name server answers, one it does not know, one it never
// answers (the owner may go while its helper still waits), and the bound on
// the helpers under way at once. The name server is the stand-in of
// NameServerStandIn.h, in this test program's own namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostLookup.h"
#include "NameServerStandIn.h"
#include "TestSupport.h"

namespace {

const auto* const kResolver = ::testing::AddGlobalTestEnvironment(new testsupport::PrivateResolver);

// Waits (at most 20 s, scaled) until the look-up has ended.
bool WaitDone(const HostLookup& lookup) {
  const auto deadline = testsupport::DeadlineAfterMs(20000);
  while (!lookup.Done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{lookup.ReadyFd(), POLLIN, 0};
    poll(&p, 1, 20);
  }
  return true;
}

// Waits (at most 20 s, scaled) until no helper runs any more.
bool NoHelperLeft() {
  const auto deadline = testsupport::DeadlineAfterMs(20000);
  while (HostLookup::UnderWay() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class HostLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::PrivateResolver::ok) SKIP_WITHOUT_ROOT("the resolver is pointed at a stand-in");
    ASSERT_TRUE(NoHelperLeft());
  }
};

TEST_F(HostLookupTest, AnswersAsTheNameServerGivesThem) {
  testsupport::NameServerStandIn names;
  ASSERT_TRUE(names.bound());
  names.Answer("relay.lookup.test", "10.9.8.7");
  struct Case {
    const char* host;
    const char* address;  // "0.0.0.0" for none
    int error;
    bool asked;  // the name server was asked
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", 0, false},
      {"relay.lookup.test", "10.9.8.7", 0, true},
      {"unknown.lookup.test", "0.0.0.0", ENOENT, true},
      {"", "0.0.0.0", ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HostLookup lookup(c.host);
    ASSERT_TRUE(WaitDone(lookup));
    EXPECT_EQ(lookup.Address(), inet_addr(c.address));
    EXPECT_EQ(lookup.Error(), c.error);
    EXPECT_EQ(names.Queries(c.host) > 0, c.asked);
  }
}

// A name server that never answers: the owner stops waiting when it likes
// and goes; its helper ends alone once the name server (here: the stand-in,
// when it goes) finally answers.
TEST_F(HostLookupTest, OwnerMayGoWhileItsHelperWaits) {
  auto names = std::make_unique<testsupport::NameServerStandIn>(testsupport::NameServerStandIn::Unknown::kSilent);
  ASSERT_TRUE(names->bound());
  auto lookup = std::make_unique<HostLookup>("silent.lookup.test");
  ASSERT_TRUE(names->WaitForQuery("silent.lookup.test"));
  EXPECT_FALSE(lookup->Done());
  EXPECT_EQ(lookup->Address(), 0u);
  EXPECT_EQ(HostLookup::UnderWay(), 1);
  lookup.reset();
  names.reset();
  EXPECT_TRUE(NoHelperLeft());
}

// However long the name server keeps them waiting, at most kMaxUnderWay
// helpers run at once; one more look-up fails at once, and a dotted address
// needs no helper.
TEST_F(HostLookupTest, HelpersUnderWayAreBounded) {
  auto names = std::make_unique<testsupport::NameServerStandIn>(testsupport::NameServerStandIn::Unknown::kSilent);
  ASSERT_TRUE(names->bound());
  std::vector<std::unique_ptr<HostLookup>> waiting;
  for (int i = 0; i < HostLookup::kMaxUnderWay; ++i)
    waiting.push_back(std::make_unique<HostLookup>("silent" + std::to_string(i) + ".lookup.test"));
  EXPECT_EQ(HostLookup::UnderWay(), HostLookup::kMaxUnderWay);
  for (int i = 0; i < HostLookup::kMaxUnderWay; ++i)
    ASSERT_TRUE(names->WaitForQuery("silent" + std::to_string(i) + ".lookup.test"));
  HostLookup refused("one.more.lookup.test");
  EXPECT_TRUE(refused.Done());
  EXPECT_EQ(refused.Error(), EAGAIN);
  HostLookup dotted("10.1.2.3");
  EXPECT_EQ(dotted.Address(), inet_addr("10.1.2.3"));
  for (const auto& lookup : waiting) EXPECT_FALSE(lookup->Done());
  names.reset();
  for (const auto& lookup : waiting) EXPECT_TRUE(WaitDone(*lookup));
  EXPECT_TRUE(NoHelperLeft());
}

}  // namespace
