// The white list: the reader of the login answer's extra info (every shape a
// server or an attacker may send, its bounds), the set with its own lock,
// and a real client that takes the list from AuthResult, accumulates it over
// logins, lets the data path consult it, and answers the console thread
// while the loop thread holds the client mutex.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "PeerClientFixture.h"
#include "TestSupport.h"
#include "WhiteList.h"

namespace {

using peertest::PeerClientTest;

// Addresses in network byte order, as inet_addr returns them. Every expected vector below is built
// with it, so it compares equal to what the reader and the set store. A text that is not an
// address gives INADDR_NONE.
uint32_t A(const char* ip) { return inet_addr(ip); }

// Extra info whose fifth field is `json`.
std::string Extra(const std::string& json) { return "f1|f2|f3|f4|" + json + "|"; }

// The JSON white list giving `ips` (a JSON array text) to grp/usr.
std::string ListFor(const std::string& ips, const std::string& group = "grp", const std::string& user = "usr") {
  // For example, ListFor("[]") gives {"WhiteList":{"grp":{"usr":{"IPs":[]}}}}, and Extra turns
  // that into f1|f2|f3|f4|{...}|.
  return R"({"WhiteList":{")" + group + R"(":{")" + user + R"(":{"IPs":)" + ips + "}}}}";
}

// Each case gives a whole extra-info text, the status the reader must return for user usr of group
// grp, and the addresses it must append, in order. kNoList appears only where the text has no
// complete fifth field; a fifth field that is not a usable list still counts as kRead and adds
// nothing.
TEST(WhiteListReader, ShapesOfTheExtraInfo) {
  // The case of texts that are not addresses expects them kept in place as this value rather than
  // dropped.
  const uint32_t kNone = INADDR_NONE;  // what inet_addr makes of a non-address
  std::string manyIPs = "[";
  for (int i = 0; i < 5000; ++i) manyIPs += std::string(i ? "," : "") + "\"10.1." + std::to_string(i / 250) + "." +
                                            std::to_string(i % 250) + "\"";
  manyIPs += "]";
  // Twenty thousand nested arrays; the case expects kRead with no addresses, not a failure of the
  // reader.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');

  struct Case {
    const char* what;
    std::string text;
    WhiteListText result;
    std::vector<uint32_t> addresses;
  };
  const Case cases[] = {
      {"two addresses", Extra(ListFor(R"(["10.7.0.3","10.7.0.4"])")), WhiteListText::kRead,
       {A("10.7.0.3"), A("10.7.0.4")}},
      {"another user's list", Extra(ListFor(R"(["10.7.0.3"])", "grp", "eve")), WhiteListText::kRead, {}},
      {"another group's list", Extra(ListFor(R"(["10.7.0.3"])", "grq")), WhiteListText::kRead, {}},
      {"names compared with their case", Extra(ListFor(R"(["10.7.0.3"])", "Grp")), WhiteListText::kRead, {}},
      {"other members around it",
       Extra(R"({"x":1,"WhiteList":{"other":{},"grp":{"usr":{"IPs":["10.7.0.9"],"y":2}}}})"), WhiteListText::kRead,
       {A("10.7.0.9")}},
      {"an empty list", Extra(ListFor("[]")), WhiteListText::kRead, {}},
      {"four fields", "f1|f2|f3|f4|", WhiteListText::kNoList, {}},
      {"no closing '|'", "f1|f2|f3|f4|" + ListFor(R"(["10.7.0.3"])"), WhiteListText::kNoList, {}},
      {"an empty fifth field", "f1|f2|f3|f4||", WhiteListText::kNoList, {}},
      {"an empty text", "", WhiteListText::kNoList, {}},
      {"not JSON", Extra("{\"WhiteList\":"), WhiteListText::kRead, {}},
      {"plain text", Extra("hello"), WhiteListText::kRead, {}},
      {"the root is an array", Extra(R"([{"WhiteList":1}])"), WhiteListText::kRead, {}},
      {"WhiteList is an array", Extra(R"({"WhiteList":["grp"]})"), WhiteListText::kRead, {}},
      {"the group is a text", Extra(R"({"WhiteList":{"grp":"usr"}})"), WhiteListText::kRead, {}},
      {"the user is null", Extra(R"({"WhiteList":{"grp":{"usr":null}}})"), WhiteListText::kRead, {}},
      {"IPs is a text", Extra(ListFor(R"("10.7.0.3")")), WhiteListText::kRead, {}},
      {"IPs is an object", Extra(ListFor(R"({"a":"10.7.0.3"})")), WhiteListText::kRead, {}},
      {"elements that are not texts", Extra(ListFor(R"([1,null,true,{"ip":"10.7.0.1"},["10.7.0.2"],"10.7.0.3"])")),
       WhiteListText::kRead, {A("10.7.0.3")}},
      {"texts that are not addresses", Extra(ListFor(R"(["10.7.0.256","host","","10.7.0.3"])")),
       WhiteListText::kRead, {kNone, kNone, kNone, A("10.7.0.3")}},
      {"nested far too deep", Extra(deep), WhiteListText::kRead, {}},
      {"a number too large", Extra(ListFor("[1e999999]")), WhiteListText::kRead, {}},
  };
  // got starts empty for each case, so the comparison checks exactly what one call appended.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> got;
    EXPECT_EQ(ReadUserWhiteList(c.text.c_str(), "grp", "usr", &got), c.result);
    EXPECT_EQ(got, c.addresses);
  }

  // Of the 5000 entries the reader adds no more than kMaxAddressesPerText, starting from the
  // list's first element, 10.1.0.0.
  SCOPED_TRACE("a huge list adds at most its bound");
  std::vector<uint32_t> got;
  EXPECT_EQ(ReadUserWhiteList(Extra(ListFor(manyIPs)).c_str(), "grp", "usr", &got), WhiteListText::kRead);
  ASSERT_EQ(got.size(), kMaxAddressesPerText);
  EXPECT_EQ(got.front(), A("10.1.0.0"));
}

// The optional last argument receives the fifth '|'-separated field, and fields after it are
// ignored. "e" is not a list, so it adds no address.
TEST(WhiteListReader, FifthFieldIsReportedAsRead) {
  std::vector<uint32_t> got;
  std::string fifth;
  EXPECT_EQ(ReadUserWhiteList("a|b|c|d|e|f|", "grp", "usr", &got, &fifth), WhiteListText::kRead);
  EXPECT_EQ(fifth, "e");
  EXPECT_TRUE(got.empty());
}

// An empty set refuses nothing, and once it holds an address it refuses every other one. At
// kMaxAddresses entries, Add returns false for a new address but true for one already held, and
// the size stays at the bound.
TEST(WhiteListSet, OperationsAndBound) {
  IPWhiteList list;
  EXPECT_FALSE(list.Refuses(A("10.0.0.1")));  // empty: no restriction
  EXPECT_FALSE(list.Contains(A("10.0.0.1")));
  EXPECT_TRUE(list.Add(A("10.0.0.1")));
  EXPECT_TRUE(list.Contains(A("10.0.0.1")));
  EXPECT_FALSE(list.Refuses(A("10.0.0.1")));
  EXPECT_TRUE(list.Refuses(A("10.0.0.2")));
  list.Remove(A("10.0.0.1"));
  EXPECT_EQ(list.Size(), 0u);

  for (uint32_t i = 0; i < IPWhiteList::kMaxAddresses; ++i) ASSERT_TRUE(list.Add(htonl(0x0A000000u + i)));
  EXPECT_FALSE(list.Add(A("192.0.2.1")));
  EXPECT_TRUE(list.Add(htonl(0x0A000000u)));  // one it holds is still fine
  EXPECT_EQ(list.Size(), IPWhiteList::kMaxAddresses);
  EXPECT_FALSE(list.Contains(A("192.0.2.1")));
}

// Refuses tests emptiness without the lock, through a count that every
// writer keeps: after each change it must answer as the set does.
TEST(WhiteListSet, RefusalFollowsEveryChange) {
  IPWhiteList list;
  const uint32_t in = A("10.0.0.1"), other = A("10.0.0.2");
  struct Step {
    const char* what;
    std::function<void()> apply;
    bool refusesOther;
  };
  // A duplicate Add and the Remove of an absent address must leave the count alone. After "added
  // twice" a single Remove empties the set, and after "refilled" the set holds only other, so
  // other is not refused.
  const Step steps[] = {
      {"added", [&] { list.Add(in); }, true},
      {"added twice", [&] { list.Add(in); }, true},
      {"removed one never added", [&] { list.Remove(other); }, true},
      {"removed", [&] { list.Remove(in); }, false},
      {"added again", [&] { list.Add(in); }, true},
      {"cleared", [&] { list.Clear(); }, false},
      {"refilled", [&] { list.Add(other); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply();
    EXPECT_EQ(list.Refuses(other), step.refusesOther);
    // Refuses(in) must agree with the locked queries: it refuses exactly when the set is non-empty
    // and lacks in.
    EXPECT_EQ(list.Refuses(in), list.Size() != 0 && !list.Contains(in));
  }
}

// ---- In the client

class ClientWhiteListTest : public PeerClientTest {
 protected:
  // AuthResult as a server sends it, field 14 written with escaped commas.
  void LogInWith(const std::string& extra) {
    // A backslash before ',', ';' and '\' keeps the JSON's commas from splitting field 14, so
    // ["a","b"] travels as ["a"\,"b"].
    Start();
    std::string escaped;
    for (char ch : extra) {
      if (ch == ',' || ch == ';' || ch == '\\') escaped += '\\';
      escaped += ch;
    }
    ::testing::internal::CaptureStdout();
    // Standard output is captured around the delivery and then discarded, keeping what the client
    // prints while logging in out of the test output.
    Deliver(server_, {"AuthResult", "Success", peertest::kOwnIP, peertest::kNetmask, "00", "30", "", "", "", "",
                      "", "0", "2", "", escaped});
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(client_->m_iStatus, LOGINED_STATUS);
  }

  // The first six bytes, two zeros then the four address bytes, sit where an Ethernet destination
  // goes. A six-byte source and type 0x0800 follow, and 'x' pads the frame to 60 bytes.
  void FromTap(const char* ip) {
    std::string frame = std::string(2, '\0');
    const uint32_t a = A(ip);
    frame += std::string(reinterpret_cast<const char*>(&a), 4) + std::string("\x02\x11\x22\x33\x44\x55", 6) +
             std::string("\x08\x00", 2);
    frame.resize(60, 'x');
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), static_cast<int>(frame.size()));
    // The frame is processed with the client mutex held, the way the loop thread holds it.
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->ProcessTapFrame(&buf);
  }

  // Drains everything the socket received, so a later call counts only packets that arrived after
  // this one.
  size_t DataPackets(const mstest::RawSocket& at) {
    size_t n = 0;
    for (const std::string& raw : at.Drain()) n += mstest::TypeOf(raw) == CMessageSock::DATA_PACKET;
    return n;
  }

  // Loopback sockets that stand as the peers registered with AddPeer.
  mstest::RawSocket bob_{"127.0.0.2"};
  mstest::RawSocket carol_{"127.0.0.3"};
};

TEST_F(ClientWhiteListTest, ListFromTheLoginAnswerGuardsTheDataPath) {
  const std::string extra = Extra(ListFor(R"(["10.7.0.4","10.7.0.9"])"));
  LogInWith(extra);
  // The stored extra info equals the unescaped text, so the escaping in LogInWith was undone on
  // receipt.
  EXPECT_EQ(client_->GetMWExtraInfo(), extra);
  EXPECT_EQ(client_->IsInWhiteList(A("10.7.0.4")), 1);
  EXPECT_EQ(client_->IsInWhiteList(A("10.7.0.9")), 1);
  EXPECT_EQ(client_->IsInWhiteList(A("10.7.0.3")), 0);

  // Bob's address is off the list and Carol's is on it, so only Carol gets a data packet.
  AddPeer("bob", "10.7.0.3", bob_);
  AddPeer("carol", "10.7.0.4", carol_);
  FromTap("10.7.0.3");
  FromTap("10.7.0.4");
  EXPECT_EQ(DataPackets(bob_), 0u);
  EXPECT_EQ(DataPackets(carol_), 1u);
}

TEST_F(ClientWhiteListTest, ListsAccumulateOverLoginsAndCallsReportWhatTheyRead) {
  LogIn();
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  // SetUserWhiteList returns 0 when there is no fifth field and 1 when one was read, even if that
  // field is not JSON or names another user.
  EXPECT_EQ(client_->SetUserWhiteList(""), 0);
  EXPECT_EQ(client_->SetUserWhiteList("f1|f2|f3|f4|"), 0);
  EXPECT_EQ(client_->SetUserWhiteList(Extra("not json").c_str()), 1);
  EXPECT_EQ(client_->m_WhiteList.Size(), 0u);

  EXPECT_EQ(client_->SetUserWhiteList(Extra(ListFor(R"(["10.7.0.3"])")).c_str()), 1);
  EXPECT_EQ(client_->SetUserWhiteList(Extra(ListFor(R"(["10.7.0.4"])")).c_str()), 1);
  EXPECT_EQ(client_->SetUserWhiteList(Extra(ListFor(R"(["10.7.0.5"])", "grp", "eve")).c_str()), 1);
  EXPECT_EQ(client_->m_WhiteList.Snapshot(), (std::vector<uint32_t>{A("10.7.0.3"), A("10.7.0.4")}));

  // Single additions and removals after the logins change only their own address.
  EXPECT_EQ(client_->RemoveWhiteListIP(A("10.7.0.3")), 1);
  EXPECT_EQ(client_->AddWhiteListIP(A("10.7.0.8")), 1);
  EXPECT_EQ(client_->m_WhiteList.Snapshot(), (std::vector<uint32_t>{A("10.7.0.4"), A("10.7.0.8")}));
}

TEST_F(ClientWhiteListTest, ConsoleThreadReadsWhileTheLoopHoldsTheClientMutex) {
  LogIn();
  // IsInWhiteList runs on another thread while this one holds m_Mutex, so it can answer only if it
  // does not wait for that mutex.
  std::lock_guard<std::mutex> loop(client_->m_Mutex);  // as the AuthResult handler holds it
  EXPECT_EQ(client_->SetUserWhiteList(Extra(ListFor(R"(["10.7.0.3"])")).c_str()), 1);
  EXPECT_FALSE(client_->WhiteListRefuses(A("10.7.0.3")));
  EXPECT_TRUE(client_->WhiteListRefuses(A("10.7.0.4")));
  auto console = std::async(std::launch::async, [this] { return client_->IsInWhiteList(A("10.7.0.3")); });
  // A bounded wait turns a deadlock into a failure instead of a hung test.
  ASSERT_EQ(console.wait_for(std::chrono::milliseconds(testsupport::ScaledMs(30000))), std::future_status::ready) << "the console blocked";
  EXPECT_EQ(console.get(), 1);
}

TEST_F(ClientWhiteListTest, ClassmateListIsReplacedAndCopiedWhole) {
  LogIn();
  std::map<std::string, std::string> copy;
  EXPECT_EQ(client_->GetClassmateMap(&copy), 0u);
  // The second call replaces the map, so only dave's entry remains and the count is 1.
  client_->SetClassmateMap({{"10.7.0.4", "carol"}});
  client_->SetClassmateMap({{"10.7.0.5", "dave"}});
  EXPECT_EQ(client_->GetClassmateMap(&copy), 1u);
  EXPECT_EQ(copy, (std::map<std::string, std::string>{{"10.7.0.5", "dave"}}));

  // The data path relays only to classmates it does not know yet.
  FromTap("10.7.0.9");
  EXPECT_TRUE(Messages(server_, "DataMsg").empty());
  FromTap("10.7.0.5");
  EXPECT_EQ(Messages(server_, "DataMsg").size(), 1u);
}

}  // namespace
