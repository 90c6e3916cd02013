// The messages that end or check the client's login, driven through a real
// client: OverPoint, TM_KickOffYou and KickOutYou (which end the program only
// when they come from the own server's address and port and name this
// client, its names compared lower-cased), the server's heartbeat, a peer's
// UserQuit, and the exchange that tells the client its registration server
// id. What comes from anyone but the own server is refused before it does
// anything, with one line in the log.
//
// The fake server, the peers and a stranger are plain sockets on loopback
// addresses of their own; one more socket shares the server's address but
// not its port, which must not count as the server either.
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "PeerClientFixture.h"
#include "TestSupport.h"

namespace {

using peertest::Message;
using peertest::PeerClientTest;

enum class From { kOwnServer, kOtherAddress, kServerAddressOtherPort };

const char* Describe(From from) {
  switch (from) {
    case From::kOwnServer:
      return "own server";
    case From::kOtherAddress:
      return "another address";
    case From::kServerAddressOtherPort:
      return "the server's address, another port";
  }
  return "";
}

class ServerCommandTest : public PeerClientTest {
 protected:
  const mstest::RawSocket& Sender(From from) const {
    switch (from) {
      case From::kOwnServer:
        return server_;
      case From::kOtherAddress:
        return stranger_;
      case From::kServerAddressOtherPort:
        return serverAddressOtherPort_;
    }
    return server_;
  }

  ClientStatus Status() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_iStatus;
  }

  // What the event loop asks after each pass: -1 ends the program.
  int LoopStopAnswer() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->otherActions();
  }

  uint32_t Timers() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_pTimerHeap->getCount();
  }

  // Delivers the message and returns what the client printed meanwhile.
  std::string DeliverPrinting(const mstest::RawSocket& from, const std::vector<std::string>& fields) {
    ::testing::internal::CaptureStdout();
    Deliver(from, fields);
    return ::testing::internal::GetCapturedStdout();
  }

  void AddTwoPeers() {
    // The client of a previous case said goodbye to them when it went.
    alice_.Drain();
    bob_.Drain();
    AddPeer("alice", "10.7.0.3", alice_);
    AddPeer("bob", "10.7.0.4", bob_, NODE_STATUS_INIT);
  }

  // Each peer got exactly one UserQuit naming this client (`expected`), or
  // none at all.
  void ExpectUserQuitToPeers(bool expected, const char* user = "usr") {
    for (const mstest::RawSocket* peer : {&alice_, &bob_}) {
      std::vector<Message> quits = Messages(*peer, "UserQuit");
      if (!expected) {
        EXPECT_TRUE(quits.empty());
        continue;
      }
      ASSERT_EQ(quits.size(), 1u);
      EXPECT_EQ(quits[0].type, CMessageSock::RELIABLE_MSG);
      EXPECT_EQ(quits[0].fields, (std::vector<std::string>{"UserQuit", user}));
    }
  }

  // The refresh heartbeat: flag "1" and nothing after it (the periodic ones
  // carry the online list).
  size_t RefreshHeartbeats(const char* group = "grp", const char* user = "usr") {
    size_t n = 0;
    for (const Message& m : Messages(server_, "HearBeat"))
      if (m.fields == std::vector<std::string>{"HearBeat", group, user, "1"}) ++n;
    return n;
  }

  mstest::RawSocket stranger_{"127.0.0.2"};
  mstest::RawSocket serverAddressOtherPort_;
  mstest::RawSocket alice_{"127.0.0.3"};
  mstest::RawSocket bob_{"127.0.0.4"};
};

// ---- Commands that end the program

TEST_F(ServerCommandTest, OverPointEndsOnlyFromTheOwnServerNamingThisClientAndPrintsForEveryOneFromIt) {
  struct Case {
    From from;
    const char* configuredUser;
    const char* group;
    const char* user;
    bool ends;
  };
  const Case cases[] = {
      {From::kOwnServer, "usr", "grp", "usr", true},
      // The dispatch lower-cases the names; the configured ones are compared lower-cased.
      {From::kOwnServer, "Usr", "GRP", "USR", true},
      {From::kOwnServer, "usr", "grp", "other", false},
      {From::kOwnServer, "usr", "othergrp", "usr", false},
      {From::kOtherAddress, "usr", "grp", "usr", false},
      {From::kServerAddressOtherPort, "usr", "grp", "usr", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Describe(c.from)) + " " + c.group + "/" + c.user);
    LogIn("", peertest::LoginSettings(), "grp", c.configuredUser);
    AddTwoPeers();
    // A forged one is refused before it can show anything.
    EXPECT_EQ(DeliverPrinting(Sender(c.from), {"OverPoint", c.group, c.user, "a", "b", "c"}),
              c.from == From::kOwnServer ? "overpoint\n" : "");
    EXPECT_EQ(Status(), c.ends ? OVERPOINT_STATUS : LOGINED_STATUS);
    EXPECT_EQ(LoopStopAnswer(), c.ends ? -1 : 0);
    ExpectUserQuitToPeers(c.ends, c.configuredUser);
  }
}

TEST_F(ServerCommandTest, OverPointWithMissingFieldsIsIgnoredWithoutPrinting) {
  LogIn();
  EXPECT_EQ(DeliverPrinting(server_, {"OverPoint", "grp", "usr", "a", "b"}), "");
  EXPECT_EQ(Status(), LOGINED_STATUS);
}

TEST_F(ServerCommandTest, TeamManagerKickOffEndsOnlyFromTheOwnServer) {
  struct Case {
    From from;
    bool ends;
  };
  const Case cases[] = {
      {From::kOwnServer, true},
      {From::kOtherAddress, false},
      {From::kServerAddressOtherPort, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.from));
    LogIn();
    AddTwoPeers();
    testsupport::LogCapture log;
    Deliver(Sender(c.from), {"TM_KickOffYou"});
    EXPECT_EQ(Status(), c.ends ? TM_KICKOUT_STATUS : LOGINED_STATUS);
    EXPECT_EQ(LoopStopAnswer(), c.ends ? -1 : 0);
    ExpectUserQuitToPeers(c.ends);
    const mstest::RawSocket& from = Sender(c.from);
    EXPECT_EQ(log.Count("Refused TM_KickOffYou from " + from.ip() + ":" + std::to_string(from.port()) +
                        ": taken only from the own server\n"),
              c.ends ? 0 : 1)
        << log.All();
  }
}

TEST_F(ServerCommandTest, TeamManagerKickOffFromTheOwnServerEndsAlsoBeforeLogin) {
  Start();
  Deliver(server_, {"TM_KickOffYou"});
  EXPECT_EQ(Status(), TM_KICKOUT_STATUS);
  EXPECT_EQ(LoopStopAnswer(), -1);
}

// ---- KickOutYou

TEST_F(ServerCommandTest, KickOutNotices) {
  struct Case {
    const char* what;
    From from;
    const char* user;
    const char* flag;
    bool sendsKickOutUsr;
    bool refreshes;  // a refresh heartbeat 15 s later
    ClientStatus status;
    const char* configuredGroup = "grp";
    const char* configuredUser = "usr";
  };
  const Case cases[] = {
      // Names arrive lower-cased and are compared with the configured ones
      // lower-cased, as OverPoint compares them.
      {"an identity with capitals", From::kOwnServer, "usr", "1", false, false, KICKOUT_STATUS, "Grp", "Usr"},
      {"an identity with capitals, flag 0", From::kOwnServer, "USR", "0", true, true, LOGINED_STATUS, "Grp", "Usr"},
      {"flag 0: another login tries to take over", From::kOwnServer, "usr", "0", true, true, LOGINED_STATUS},
      {"flag 1: the other login took over", From::kOwnServer, "usr", "1", false, false, KICKOUT_STATUS},
      {"other flag: only the refresh", From::kOwnServer, "usr", "2", false, true, LOGINED_STATUS},
      {"flag 0 from another address", From::kOtherAddress, "usr", "0", false, false, LOGINED_STATUS},
      {"flag 1 from another address", From::kOtherAddress, "usr", "1", false, false, LOGINED_STATUS},
      {"flag 1 from the server's address, another port", From::kServerAddressOtherPort, "usr", "1", false, false,
       LOGINED_STATUS},
      {"flag 2 from another address", From::kOtherAddress, "usr", "2", false, false, LOGINED_STATUS},
      {"flag 1 naming another user", From::kOwnServer, "someone", "1", false, false, LOGINED_STATUS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn("", peertest::LoginSettings(), c.configuredGroup, c.configuredUser);
    AddTwoPeers();
    const uint32_t timersBefore = Timers();
    Deliver(Sender(c.from), {"KickOutYou", "grp", c.user, "198.51.100.7", "4500", "SRV7", c.flag});

    std::vector<Message> kicks = Messages(server_, "KickOutUsr");
    ASSERT_EQ(kicks.size(), c.sendsKickOutUsr ? 1u : 0u);
    if (c.sendsKickOutUsr) {
      EXPECT_EQ(kicks[0].type, CMessageSock::RELIABLE_MSG);
      EXPECT_EQ(kicks[0].fields, (std::vector<std::string>{"KickOutUsr", "grp", "usr", "srv7"}));
    }
    EXPECT_EQ(Timers(), timersBefore + (c.refreshes ? 1 : 0));
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(LoopStopAnswer(), c.status == KICKOUT_STATUS ? -1 : 0);
    ExpectUserQuitToPeers(c.status == KICKOUT_STATUS, c.configuredUser);

    if (c.status == KICKOUT_STATUS) continue;
    Advance(CStunClient::kRefreshAfterKickNoticeMs - 1);
    EXPECT_EQ(RefreshHeartbeats(c.configuredGroup, c.configuredUser), 0u);
    Advance(1);
    EXPECT_EQ(RefreshHeartbeats(c.configuredGroup, c.configuredUser), c.refreshes ? 1u : 0u);
  }
}

TEST_F(ServerCommandTest, KickOutNoticeWhileNotLoggedInSendsNothingAndArmsNothing) {
  Start();  // logining
  const uint32_t timersBefore = Timers();
  Deliver(server_, {"KickOutYou", "grp", "usr", "198.51.100.7", "4500", "srv7", "0"});
  EXPECT_TRUE(Messages(server_, "KickOutUsr").empty());
  EXPECT_EQ(Timers(), timersBefore);
  EXPECT_EQ(Status(), LOGINING_STATUS);
}

TEST_F(ServerCommandTest, KickOutNoticeNamingNoOtherLoginIsIgnored) {
  LogIn();
  Deliver(server_, {"KickOutYou", "grp", "usr", "0,0,0,0", "4500", "srv7", "1"});
  EXPECT_EQ(Status(), LOGINED_STATUS);
}

// ---- The server's heartbeat

TEST_F(ServerCommandTest, ServerHeartbeatRestartsTheServerLifeWithoutOverflow) {
  struct Case {
    int32_t interval;
    int32_t life;
  };
  const Case cases[] = {{30, 300}, {CStunClient::kNoHeartBeatInterval, INT32_MAX}};
  LogIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->m_iHeartBeatInterval = c.interval;
      client_->m_iServerLife = 1;
    }
    Deliver(server_, {"ServerHearBeat"});
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    EXPECT_EQ(client_->m_iServerLife, c.life);
  }
}

// ---- Peers leaving

TEST_F(ServerCommandTest, UserQuitRemovesOnlyTheNamedPeerInAnyLetterCase) {
  LogIn();
  AddTwoPeers();
  Deliver(alice_, {"UserQuit", "carol"});
  EXPECT_NE(Peer("alice"), nullptr);
  EXPECT_NE(Peer("bob"), nullptr);
  // The name is not lower-cased for this message, but one peer is one
  // record whatever the case its name is written in.
  Deliver(alice_, {"UserQuit", "ALICE"});
  EXPECT_EQ(Peer("alice"), nullptr);
  EXPECT_NE(Peer("bob"), nullptr);
}

// ---- The own entry at the server

class PeerInfoTest : public ServerCommandTest {
 protected:
  void SetRegistration(const char* id) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->MyRegSrvID = id;
    client_->m_MyExtIP = "203.0.113.5";
    client_->m_MyExtPort = 4501;
  }
  std::string RegSrvID() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->MyRegSrvID;
  }
};

TEST_F(PeerInfoTest, QueryAboutThisClientFromTheOwnServerMakesItLogInAgain) {
  // Names are compared lower-cased on both sides, as OverPoint compares them.
  for (const char* configuredGroup : {"grp", "Grp"}) {
    SCOPED_TRACE(configuredGroup);
    LogIn("", peertest::LoginSettings(), configuredGroup);
    g_TSList[0] = ServerText();  // what the next index query will find
    Deliver(server_, {"RequestPeerInfoByName", "GRP", "Usr"});
    ASSERT_TRUE(testsupport::WaitForIndexQuery(*client_));
    EXPECT_EQ(Status(), LOGINING_STATUS);
    EXPECT_EQ(Messages(server_, "Register").size(), 1u);
  }
}

TEST_F(PeerInfoTest, QueriesFromElsewhere) {
  // Another server of the group may ask where this client is; a stranger
  // learns nothing.
  struct Case {
    const char* what;
    From from;
    bool loggedIn;
    const char* regSrvID;
    const char* user;
    bool asksServer;  // RequestPeerInfoByName, unreliably, to the server
    bool answers;     // RequestPeerInfoByNameAck to the asker
  };
  const Case cases[] = {
      {"id not known yet: asks the server first", From::kServerAddressOtherPort, true, "", "usr", true, false},
      {"id known: answers", From::kServerAddressOtherPort, true, "srv9", "USR", false, true},
      {"about another user", From::kServerAddressOtherPort, true, "srv9", "other", false, false},
      {"not logged in", From::kServerAddressOtherPort, false, "srv9", "usr", false, false},
      {"a stranger, id not known yet", From::kOtherAddress, true, "", "usr", false, false},
      {"a stranger, id known", From::kOtherAddress, true, "srv9", "usr", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.loggedIn)
      LogIn();
    else
      Start();
    SetRegistration(c.regSrvID);
    const mstest::RawSocket& asker = Sender(c.from);
    Deliver(asker, {"RequestPeerInfoByName", "Grp", c.user});

    std::vector<Message> asked = Messages(server_, "RequestPeerInfoByName");
    ASSERT_EQ(asked.size(), c.asksServer ? 1u : 0u);
    if (c.asksServer) {
      EXPECT_EQ(asked[0].type, CMessageSock::UNRELIABLE_MSG);
      EXPECT_EQ(asked[0].fields, (std::vector<std::string>{"RequestPeerInfoByName", "grp", "usr"}));
    }
    std::vector<Message> answers = Messages(asker);
    ASSERT_EQ(answers.size(), c.answers ? 1u : 0u);
    if (c.answers) {
      EXPECT_EQ(answers[0].type, CMessageSock::UNRELIABLE_MSG);
      EXPECT_EQ(answers[0].fields, (std::vector<std::string>{"RequestPeerInfoByNameAck", "grp", "usr", peertest::kOwnIP,
                                                             "203.0.113.5", "4501", "srv9"}));
    }
    EXPECT_EQ(Status(), c.loggedIn ? LOGINED_STATUS : LOGINING_STATUS);
  }
}

TEST_F(PeerInfoTest, QueryAboutAnotherUserFromTheOwnServerChangesNothing) {
  LogIn();
  Deliver(server_, {"RequestPeerInfoByName", "grp", "other"});
  EXPECT_EQ(Status(), LOGINED_STATUS);
  EXPECT_TRUE(Messages(server_).empty());
}

TEST_F(PeerInfoTest, RegistrationServerIdIsTakenOnlyFromTheOwnServerNamingThisClient) {
  struct Case {
    From from;
    const char* user;
    bool taken;
  };
  const Case cases[] = {
      {From::kOwnServer, "usr", true},
      {From::kOwnServer, "other", false},
      {From::kOtherAddress, "usr", false},
      {From::kServerAddressOtherPort, "usr", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Describe(c.from)) + " " + c.user);
    LogIn();
    Deliver(Sender(c.from), {"RequestPeerInfoByNameAck", "grp", c.user, "", "203.0.113.5", "4501", "srv42"});
    EXPECT_EQ(RegSrvID(), c.taken ? "srv42" : "");
  }
}

TEST_F(PeerInfoTest, EveryLoginForgetsTheId) {
  Start();
  SetRegistration("old");
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    ::testing::internal::CaptureStdout();
    client_->AuthResult("Success", IPMaskPair(peertest::kOwnIP, peertest::kNetmask), "00", 30, "", "", "0", "2",
                        nullptr);
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(RegSrvID(), "");
}

}  // namespace
