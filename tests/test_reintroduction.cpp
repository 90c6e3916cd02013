// What a real client does when a reliable message could not be delivered:
// towards its server it looks for a server again; towards a peer it marks the
// peer unreachable and asks the server to introduce it again, on a schedule
// that depends on the order of the two user names, at most four times, and no
// more once the peer is reachable again or gone. Also the expiry of pending
// introduction requests.
//
// The peer is a plain socket on a loopback address other than the server's,
// since a failure at the server's address counts as the server's whatever the
// port. Time moves only when a test advances the clock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "PeerClientFixture.h"

namespace {

using peertest::Message;
using peertest::PeerClientTest;

constexpr int64_t kFirst = CStunClient::kReIntroduceFirstMs;
constexpr int64_t kLater = CStunClient::kReIntroduceMs;

class ReIntroductionTest : public PeerClientTest {
 protected:
  // What the message socket reports when it gave a destination up.
  void GiveUp(const char* ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    msg_tx_error_dealer(client_.get(), ACE_INET_Addr(port, ip));
  }
  void GiveUp(const mstest::RawSocket& at) { GiveUp(at.ip().c_str(), at.port()); }

  // The introduction requests for `peer` that reached the server.
  std::vector<Message> Requests(const std::string& peer) {
    std::vector<Message> out;
    for (const Message& m : Messages(server_, "IntroduceReqByName"))
      if (m.fields.size() > 3 && m.fields[3] == peer) out.push_back(m);
    return out;
  }

  // Advances the clock second by second for `horizonMs` and returns when
  // (ms from now) each request for `peer` went out.
  std::vector<int64_t> RequestTimes(const std::string& peer, int64_t horizonMs) {
    std::vector<int64_t> times;
    for (int64_t t = 1000; t <= horizonMs; t += 1000) {
      Advance(1000);
      for (size_t n = Requests(peer).size(); n > 0; --n) times.push_back(t);
    }
    return times;
  }

  bool Pending(const std::string& peer) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->ReIntroduceTimerMap.count(peer) != 0;
  }

  uint32_t Timers() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_pTimerHeap->getCount();
  }

  ClientStatus Status() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_iStatus;
  }

  // A reachable peer at peer_. Silent peers age out of the table after their
  // life value; this one lives longer than any chain here, so that only the
  // re-introduction decides.
  StunNode* AddLongLivedPeer(const char* user, int status = CAN_BE_REACHED) {
    StunNode* peer = AddPeer(user, "10.7.0.3", peer_, status);
    peer->m_iLifeValue = 100000;
    return peer;
  }

  // A Hello from the peer: its direct path works again.
  void HelloFrom(const char* user) {
    Deliver(peer_, {"Hello", user, "10.7.0.3", "0", "0", "1", "3.4.0", "", "127.0.0.1:7"});
  }

  mstest::RawSocket peer_{"127.0.0.3"};
  mstest::RawSocket stranger_{"127.0.0.4"};
};

// ---- Send failures

TEST_F(ReIntroductionTest, LostPeerIsAskedForAgainFirstBySideWhoseNameSortsGreaterThenEveryFortySeconds) {
  struct Case {
    const char* own;
    const char* peer;
    int64_t first;
  };
  const Case cases[] = {{"bob", "alice", kFirst}, {"alice", "bob", kLater}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own) + " loses " + c.peer);
    LogIn("", peertest::LoginSettings(), "grp", c.own);
    AddLongLivedPeer(c.peer)->m_iSameLan = 1;
    GiveUp(peer_);
    ASSERT_NE(Peer(c.peer), nullptr);
    EXPECT_EQ(Peer(c.peer)->status, NODE_SEND_FAILED);
    EXPECT_EQ(Peer(c.peer)->m_iSameLan, 0);
    EXPECT_TRUE(Pending(c.peer));

    Advance(c.first - 1);
    EXPECT_TRUE(Requests(c.peer).empty());
    Advance(1);
    std::vector<Message> first = Requests(c.peer);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].fields, (std::vector<std::string>{"IntroduceReqByName", "grp", c.own, c.peer, "", ServerText(),
                                                         "nocrypt", "3.4.0", ""}));
    // Three more attempts, then the chain is over.
    EXPECT_EQ(RequestTimes(c.peer, 4 * kLater), (std::vector<int64_t>{kLater, 2 * kLater, 3 * kLater}));
    EXPECT_FALSE(Pending(c.peer));
  }
}

TEST_F(ReIntroductionTest, MessageThatExhaustsItsRetransmissionsToAPeerStartsTheChain) {
  LogIn();
  AddPeer("alice", "10.7.0.3", peer_);
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    ASSERT_EQ(client_->SendHelloMessage(peer_.ip().c_str(), peer_.port(), 0, false, false,
                                        CMessageSock::RELIABLE_MSG),
              0);
  }
  // Never acknowledged: the socket's retransmission step gives it up.
  for (int pass = 0; pass < 200; ++pass) {
    clock_.advanceMs(600);
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_pMSGSock->ReTransmitReliableMsg();
    if (client_->m_pMSGSock->FindQueue(peer_.ip().c_str(), peer_.port()) == nullptr) break;
  }
  EXPECT_EQ(peer_.Drain().size(), static_cast<size_t>(CStunClient::kServerMsgRetries));
  EXPECT_EQ(Peer("alice")->status, NODE_SEND_FAILED);
  EXPECT_EQ(Status(), LOGINED_STATUS);
  Advance(kFirst - 1);  // "usr" sorts after "alice"
  EXPECT_TRUE(Requests("alice").empty());
  Advance(1);
  EXPECT_EQ(Requests("alice").size(), 1u);
}

TEST_F(ReIntroductionTest, PeerThatWasNotReachableStartsNothing) {
  for (int status : {static_cast<int>(NODE_STATUS_INIT), static_cast<int>(NODE_SEND_FAILED)}) {
    SCOPED_TRACE(status);
    LogIn();
    AddLongLivedPeer("alice", status);
    const uint32_t timersBefore = Timers();
    GiveUp(peer_);
    EXPECT_EQ(Peer("alice")->status, status);
    EXPECT_FALSE(Pending("alice"));
    EXPECT_EQ(Timers(), timersBefore);
    EXPECT_TRUE(RequestTimes("alice", 2 * kLater).empty());
  }
}

TEST_F(ReIntroductionTest, FailuresAtOtherAddresses) {
  LogIn();
  AddPeer("alice", "10.7.0.3", peer_);
  GiveUp(stranger_);  // nobody's address
  GiveUp("127.0.0.3", static_cast<uint16_t>(peer_.port() + 1));  // the peer's address, another port
  EXPECT_EQ(Peer("alice")->status, CAN_BE_REACHED);
  EXPECT_FALSE(Pending("alice"));
  EXPECT_EQ(Status(), LOGINED_STATUS);

  // The server's address, whatever the port, is the server's: the client
  // looks for a server and logs in again.
  g_TSList[0] = ServerText();
  GiveUp("127.0.0.1", static_cast<uint16_t>(server_.port() + 1));
  EXPECT_EQ(Status(), SVRQUIT_STATUS);
  ASSERT_TRUE(testsupport::WaitForIndexQuery(*client_));
  EXPECT_EQ(Messages(server_, "Register").size(), 1u);
}

TEST_F(ReIntroductionTest, NothingAStrangerNamesCanMakeTheServerLost) {
  // A reliable message given up at the server's IP counts as the server
  // lost, whatever its port. So no address that a stranger names gets one:
  // not the LAN probes of a Hello's address list, not the Hello to a second
  // line that a path test names (nor, from a server, a second line at a
  // server host).
  LogIn();
  AddPeer("alice", "10.7.0.3", peer_, NODE_STATUS_INIT);  // introduced without LAN addresses
  AddPeer("bob", "10.7.0.4", peer_, NODE_STATUS_INIT)->m_ServerAddr = ServerText();
  mstest::RawSocket silent;  // on the server's IP; it never answers
  const std::string list = std::to_string(silent.port()) + ",127.0.0.1,";
  const std::string atServer = "127.0.0.1:" + std::to_string(silent.port());
  Deliver(stranger_, {"Hello", "alice", "10.7.0.3", "1", "0", "0", "3.4.0", list, ""});
  Deliver(stranger_, {"Hello", "mallory", "10.7.0.66", "1", "0", "0", "3.4.0", list, ""});
  Deliver(stranger_, {"PathTest", "grp", "usr", "bob", "5", "2", ServerText(), "aaaa", atServer});
  Deliver(server_, {"PathTest", "grp", "usr", "bob", "6", "2", ServerText(), "aaaa", atServer});

  // Long enough for every retransmission to run out; the server answers
  // what it gets.
  for (int i = 0; i < 120; ++i) {
    Advance(500);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->m_pMSGSock->ReTransmitReliableMsg();
    }
    Messages(server_);
    ASSERT_EQ(Status(), LOGINED_STATUS) << "after " << (i + 1) * 500 << " ms";
  }
  EXPECT_TRUE(Messages(silent).empty());
}

TEST_F(ReIntroductionTest, OneRecordPerGroupIsMarked) {
  LogIn();
  AddPeer("alice", "10.7.0.3", peer_);
  AddPeer("bob", "10.7.0.4", peer_);  // the same public address
  GiveUp(peer_);
  EXPECT_EQ(Peer("alice")->status, NODE_SEND_FAILED);
  EXPECT_EQ(Peer("bob")->status, CAN_BE_REACHED);
}

// ---- The end of a chain

TEST_F(ReIntroductionTest, ChainEndsOnceThePeerIsReachableAgainOrGone) {
  enum class Then { kHello, kUserQuit };
  struct Case {
    const char* what;
    int attemptsBefore;
    Then then;
  };
  const Case cases[] = {
      {"hello before the first attempt", 0, Then::kHello},
      {"hello after two attempts", 2, Then::kHello},
      {"peer gone before the first attempt", 0, Then::kUserQuit},
      {"peer gone after one attempt", 1, Then::kUserQuit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    AddLongLivedPeer("alice");
    GiveUp(peer_);
    if (c.attemptsBefore > 0) {
      Advance(kFirst);
      Advance((c.attemptsBefore - 1) * kLater);
      ASSERT_EQ(Requests("alice").size(), static_cast<size_t>(c.attemptsBefore));
    }
    if (c.then == Then::kHello) {
      HelloFrom("alice");
      EXPECT_EQ(Peer("alice")->status, CAN_BE_REACHED);
    } else {
      Deliver(peer_, {"UserQuit", "alice"});
      EXPECT_EQ(Peer("alice"), nullptr);
    }
    EXPECT_TRUE(RequestTimes("alice", 5 * kLater).empty());
    EXPECT_FALSE(Pending("alice"));
  }
}

TEST_F(ReIntroductionTest, SecondFailureWhileAChainRunsStartsNoSecondChain) {
  LogIn();
  AddLongLivedPeer("alice");
  GiveUp(peer_);
  Advance(kFirst);
  ASSERT_EQ(Requests("alice").size(), 1u);
  HelloFrom("alice");
  GiveUp(peer_);  // reachable again, and lost again
  EXPECT_EQ(Peer("alice")->status, NODE_SEND_FAILED);
  EXPECT_EQ(RequestTimes("alice", 5 * kLater), (std::vector<int64_t>{kLater, 2 * kLater, 3 * kLater}));
}

TEST_F(ReIntroductionTest, OnlyForceForwardOneSuppressesTheRequests) {
  struct Case {
    const char* forceForward;
    size_t requests;
  };
  const Case cases[] = {{"1", 0}, {"2", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forceForward);
    LogIn(std::string("ForceForward=") + c.forceForward + "\n");
    AddLongLivedPeer("alice");  // as an older configuration would have left it
    GiveUp(peer_);
    EXPECT_EQ(RequestTimes("alice", kFirst + 4 * kLater).size(), c.requests);
  }
}

// ---- A reachable peer replaced by a new introduction

TEST_F(ReIntroductionTest, ReplacedReachablePeerIsAskedForAgainAfterFortySeconds) {
  struct Case {
    int oldStatus;
    bool asks;
  };
  const Case cases[] = {{CAN_BE_REACHED, true}, {NODE_STATUS_INIT, false}, {NODE_SEND_FAILED, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldStatus);
    LogIn();
    AddPeer("alice", "10.7.0.3", peer_, c.oldStatus);
    Deliver(server_, {"IntroduceAck", "alice", "10.7.0.3", "127.0.0.3", std::to_string(peer_.port()), "", "isp9",
                      ServerText(), "nocrypt", "3.4.0", ""});
    ASSERT_NE(Peer("alice"), nullptr);
    EXPECT_EQ(Peer("alice")->status, NODE_STATUS_INIT);  // the new record
    EXPECT_EQ(Pending("alice"), c.asks);
    // Always the longer delay here, though "usr" sorts after "alice".
    Advance(kLater - 1);
    EXPECT_TRUE(Requests("alice").empty());
    Advance(1);
    EXPECT_EQ(Requests("alice").size(), c.asks ? 1u : 0u);
  }
}

// A peer's Hellos often come before the server's IntroduceAck (the server
// sends it only once the other side answered its ContactReq, and that side
// greets at once): they record the peer as a greeter, whose record no
// greeting makes reachable, so the IntroduceAck that replaces it arms no
// chain. A reachable peer introduced again does arm one, and that chain is
// still pending when the path fails less than 40 s later: the failure
// starts none, and the asks keep the pending chain's times, not those the
// order of the names would give.
TEST_F(ReIntroductionTest, FailureWhileTheChainOfTheIntroductionIsPendingKeepsItsTimes) {
  struct Case {
    const char* own;
    const char* peer;
    int64_t failsAfterMs;  // after the introduction
  };
  const Case cases[] = {{"bob", "carol", 20000}, {"bob", "alice", 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own) + " meets " + c.peer);
    LogIn("", peertest::LoginSettings(), "grp", c.own);
    const std::vector<std::string> greeting = {"Hello", c.peer, "10.7.0.3", "0", "0", "0", "3.4.0", "",
                                               ServerText()};
    Deliver(peer_, greeting);
    ASSERT_NE(Peer(c.peer), nullptr);
    Deliver(peer_, greeting);
    EXPECT_EQ(Peer(c.peer)->status, NODE_STATUS_INIT);
    const std::vector<std::string> introduction = {"IntroduceAck", c.peer, "10.7.0.3", "127.0.0.3",
                                                   std::to_string(peer_.port()), "", "isp9", ServerText(),
                                                   "nocrypt", "3.4.0", ""};
    Deliver(server_, introduction);
    EXPECT_FALSE(Pending(c.peer));
    HelloFrom(c.peer);
    ASSERT_EQ(Peer(c.peer)->status, CAN_BE_REACHED);

    Deliver(server_, introduction);
    EXPECT_TRUE(Pending(c.peer));
    HelloFrom(c.peer);
    ASSERT_EQ(Peer(c.peer)->status, CAN_BE_REACHED);
    Peer(c.peer)->m_iLifeValue = 100000;  // only the chain decides

    Advance(c.failsAfterMs);
    GiveUp(peer_);
    EXPECT_EQ(Peer(c.peer)->status, NODE_SEND_FAILED);
    const int64_t first = kLater - c.failsAfterMs;
    EXPECT_EQ(RequestTimes(c.peer, 5 * kLater),
              (std::vector<int64_t>{first, first + kLater, first + 2 * kLater, first + 3 * kLater}));
  }
}

TEST_F(ReIntroductionTest, ArmedReIntroductionsAreBounded) {
  LogIn();
  AddPeer("alice", "10.7.0.3", peer_);
  const uint32_t timersBefore = Timers();
  {
    // Every replacement of a reachable record arms a chain of its own.
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    for (size_t i = 0; i < CStunClient::kMaxPendingReIntroductions + 100; ++i) client_->CheckOldNode("alice");
    EXPECT_EQ(client_->m_ReIntroduceReqs.size(), CStunClient::kMaxPendingReIntroductions);
  }
  EXPECT_EQ(Timers(), timersBefore + CStunClient::kMaxPendingReIntroductions);
  // Those still armed when the client goes are freed with it.
}

// ---- Pending introduction requests

TEST_F(ReIntroductionTest, PendingIntroductionIsForgottenOnceOlderThanTenSeconds) {
  LogIn();
  auto pendingFor = [this](const char* key) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->IntroduceReqMap.count(key) != 0;
  };
  auto check = [this] {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->CheckIntroduceReqMap();
  };
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->AskServerIntroductPeer("alice", 1);
  }
  clock_.advanceMs(CStunClient::kIntroducePendingMs);
  check();
  EXPECT_TRUE(pendingFor("alice"));
  clock_.advanceMs(1);
  check();
  EXPECT_FALSE(pendingFor("alice"));
}

TEST_F(ReIntroductionTest, PeriodicCheckLetsThePeerBeAskedForAgainWithinFifteenSeconds) {
  LogIn();
  auto ask = [this] {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->AskServerIntroductPeer("alice", 1);
  };
  ask();
  EXPECT_EQ(Requests("alice").size(), 1u);
  Advance(CStunClient::kIntroducePendingMs);
  ask();
  EXPECT_TRUE(Requests("alice").empty());
  Advance(CStunClient::kIntroduceCheckMs);
  ask();
  EXPECT_EQ(Requests("alice").size(), 1u);
}

}  // namespace
