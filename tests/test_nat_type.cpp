// The NAT type from NetRTTTestAck, driven through a real client: the public
// port each sender reports, the one decision once three senders reported
// (symmetric when their ports differ), what is refused, the bound on the
// senders kept, and a registered round-trip listener completed by an answer.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "IPLinkPath.h"
#include "PeerClientFixture.h"

namespace {

using peertest::PeerClientTest;

// Fixture helpers that drive the client by delivering NetRTTTestAck messages and read the NAT
// state back. Every read takes `m_Mutex`, the same lock the direct calls in these tests hold, so
// it never overlaps the client's own handling.
class NatTypeTest : public PeerClientTest {
 protected:
  // NetRTTTestAck from the server socket: sender key and my address as seen.
  void Answer(const std::string& sender, const std::string& myAddress, const std::string& msgId = "1") {
    // Field order: message type, "x", message id, sender key, then my address as the server saw
    // it. Passing "-" leaves out the address field, so answers without it can be tested.
    std::vector<std::string> fields = {"NetRTTTestAck", "x", msgId, sender};
    if (myAddress != "-") fields.push_back(myAddress);
    // The message arrives from the server socket, so it goes through the client's normal receive
    // path and not a direct call.
    Deliver(server_, fields);
  }
  std::map<std::string, uint16_t> Ports() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    // The map is returned by value, so callers compare a copy taken under the lock.
    return client_->m_ServerPortMap;
  }
  int Nat() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    // The cases below use 0 for undecided, -1 for not symmetric and 1 for symmetric.
    return client_->m_iIsSymmetricalNAT;
  }
};

TEST_F(NatTypeTest, DecisionFromTheReportedPorts) {
  struct Answered {
    const char* sender;
    const char* myAddress;  // "-": field 4 absent
  };
  struct Case {
    const char* what;
    std::vector<Answered> answers;
    std::map<std::string, uint16_t> ports;
    int nat;
  };
  // In the third case the keys sort as a, b, c; port 40000 for a and 40001 for b differ, so the
  // result is 1. The last case shows the port kept modulo 65536: 65537 is stored as 1.
  const Case cases[] = {
      {"two senders, different ports: undecided",
       {{"s1", "1.2.3.4:40000"}, {"s2", "1.2.3.4:40001"}},
       {{"s1", 40000}, {"s2", 40001}},
       0},
      {"three equal ports: not symmetric, and a fourth does not change it",
       {{"s1", "1.2.3.4:40000"}, {"s2", "1.2.3.4:40000"}, {"s3", "1.2.3.4:40000"}, {"s4", "1.2.3.4:41000"}},
       {{"s1", 40000}, {"s2", 40000}, {"s3", 40000}, {"s4", 41000}},
       -1},
      {"the lowest key's port differs from another's: symmetric",
       {{"b", "1.2.3.4:40001"}, {"a", "1.2.3.4:40000"}, {"c", "1.2.3.4:40000"}},
       {{"a", 40000}, {"b", 40001}, {"c", 40000}},
       1},
      {"the same sender twice: overwritten, not counted twice",
       {{"s1", "1.2.3.4:40000"}, {"s1", "1.2.3.4:40002"}, {"s2", "1.2.3.4:40002"}},
       {{"s1", 40002}, {"s2", 40002}},
       0},
      {"no ':' in my address: nothing recorded",
       {{"s1", "1.2.3.4"}, {"s2", "1.2.3.4"}, {"s3", "1.2.3.4"}},
       {},
       0},
      {"port 0 or not a number: nothing recorded",
       {{"s1", "1.2.3.4:0"}, {"s2", "1.2.3.4:port"}, {"s3", "1.2.3.4:"}},
       {},
       0},
      {"no field 4: nothing recorded", {{"s1", "-"}, {"s2", "-"}, {"s3", "-"}}, {}, 0},
      {"a port kept in 16 bits", {{"s1", ":65537"}}, {{"s1", 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    // Every answer carries message id "1"; only the sender and the address vary.
    for (const Answered& a : c.answers) Answer(a.sender, a.myAddress);
    EXPECT_EQ(Ports(), c.ports);
    EXPECT_EQ(Nat(), c.nat);
  }
}

TEST_F(NatTypeTest, MissingFieldsAreRefused) {
  LogIn();
  Deliver(server_, {"NetRTTTestAck", "", "1", "s1", "1.2.3.4:40000"});
  Deliver(server_, {"NetRTTTestAck", "x", "", "s1", "1.2.3.4:40000"});
  Deliver(server_, {"NetRTTTestAck", "x", "1", "", "1.2.3.4:40000"});
  EXPECT_TRUE(Ports().empty());
  // Called directly, the operation checks them too.
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  // A direct call needs `m_Mutex` held, as the client's own handling does. A null first field or a
  // null sender must leave the map untouched.
  client_->ProcessNetRTTTestAck(nullptr, "1", "s1", "1.2.3.4:40000");
  client_->ProcessNetRTTTestAck("x", "1", nullptr, "1.2.3.4:40000");
  EXPECT_TRUE(client_->m_ServerPortMap.empty());
}

TEST_F(NatTypeTest, SendersKeptAreBounded) {
  LogIn();
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  // That is 50 more distinct senders than the bound, all reporting the same port; the extra ones
  // are dropped.
  for (size_t i = 0; i < CStunClient::kMaxServerPortEntries + 50; ++i)
    client_->ProcessNetRTTTestAck("x", "1", ("s" + std::to_string(i)).c_str(), "1.2.3.4:40000");
  EXPECT_EQ(client_->m_ServerPortMap.size(), CStunClient::kMaxServerPortEntries);
  client_->ProcessNetRTTTestAck("x", "1", "s0", "1.2.3.4:40009");  // a known sender is still updated
  EXPECT_EQ(client_->m_ServerPortMap["s0"], 40009);
}

TEST_F(NatTypeTest, TheDecisionOutlivesLogins) {
  LogIn();
  // `s[1]` turns the keys into ports 40001, 40002 and 40003, which all differ, so three reports
  // decide symmetric.
  for (const char* s : {"s1", "s2", "s3"}) Answer(s, std::string("1.2.3.4:4000") + s[1]);
  EXPECT_EQ(Nat(), 1);
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  client_->m_iStatus = LOGINING_STATUS;
  ::testing::internal::CaptureStdout();
  // The success result runs the login path again; its printed output is captured and thrown away.
  client_->AuthResult("Success", IPMaskPair(peertest::kOwnIP, peertest::kNetmask), "00", 30, "", "", "0", "2",
                      nullptr);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(client_->m_iIsSymmetricalNAT, 1);
  EXPECT_EQ(client_->m_ServerPortMap.size(), 3u);
}

TEST_F(NatTypeTest, ARegisteredListenerIsCompletedByTheAnswer) {
  LogIn();
  PathInfo server1;
  // The listener maps sender key "s1" to the path whose records an answer completes.
  CStunClient::RTTListener listener{{"s1", &server1}};
  ASSERT_EQ(client_->SetRTTListener(&listener), 0);
  CStunClient::RTTListener another;
  // A second listener is refused with -1 while one is registered.
  EXPECT_EQ(client_->SetRTTListener(&another), -1);

  // A NetRTTTest to the server, recorded under a fresh message id.
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->SendServerLinkPkt(&server1, "127.0.0.1", server_.port());
  }
  std::vector<peertest::Message> sent = Messages(server_, "NetRTTTest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, CMessageSock::UNRELIABLE_MSG);
  ASSERT_EQ(sent[0].fields.size(), 5u);
  EXPECT_EQ(sent[0].fields[1], "1");
  EXPECT_EQ(sent[0].fields[3], "127.0.0.1");
  // The probe is padded with 50 'a' bytes; the plain `SendLinkPkt` below sends only five.
  EXPECT_EQ(sent[0].fields[4], std::string(50, 'a'));
  const std::string id = sent[0].fields[2];
  // The send stores a record in `server1` under the message id it put in field 2.
  ASSERT_NE(server1.FindRecord(id), nullptr);

  // The fake clock advances 42 ms, so the matching answer sets the round trip to exactly 42.
  clock_.advanceMs(42);
  Answer("s1", "-", id);
  EXPECT_EQ(server1.FindRecord(id)->m_RTT, 42);
  EXPECT_FALSE(server1.FindRecord(id)->m_bAcked);  // only the time is taken
  // "s2" is not in the listener map, so its answer reaches no path.
  Answer("s2", "-", id);                            // another sender's answer finds nothing
  EXPECT_EQ(server1.FindRecord(id)->m_RTT, 42);

  client_->ClearRTTListener();
  clock_.advanceMs(10);
  Answer("s1", "-", id);
  // Once the listener is cleared, the answer changes nothing; otherwise the round trip would read
  // 52.
  EXPECT_EQ(server1.FindRecord(id)->m_RTT, 42);

  client_->SendLinkPkt("127.0.0.1", server_.port());
  sent = Messages(server_, "NetRTTTest");
  ASSERT_EQ(sent.size(), 1u);
  // Without a path the probe goes out under message id "1".
  EXPECT_EQ(sent[0].fields, (std::vector<std::string>{"NetRTTTest", "1", "1", "127.0.0.1", "aaaaa"}));
}

}  // namespace
