// The client's status machine: every cell of the transition table, the
// refusals outside it, the semaphore released on each change, and the
// statuses in which the loop stops; and the client object that carries it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTimerHeap.h"
#include "ClientStatus.h"
#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

// The expected table, one row per event (0..15), one character per status
// (init, logining, logined, loginfail, svrquit, nicerror, kickout,
// tm_kickout, overpoint): '-' refused, '=' accepted and kept, a digit the
// status the event leads to.
const char* const kExpected[16] = {
    "-00------",  // TX_USER_QUIT_EVENT
    "1--------",  // TX_LOGIN_EVENT
    "--=------",  // TX_HEARTBEAT_EVENT
    "-2-------",  // RX_AUTH_SUCCESS_EVENT
    "-3--3----",  // RX_AUTH_FAIL_EVENT
    "-4--=----",  // RX_AUTH_TRY_OTHER_EVENT
    "4---=----",  // RX_AUTH_NO_SVRADDR_EVENT
    "-4--=----",  // RX_AUTH_TIMEOUT_EVENT
    "4444=----",  // RX_SERVER_QUIT_EVENT
    "----0----",  // RX_INDEX_SVRADDR_EVENT
    "----0----",  // RX_INDEX_FAIL_EVENT
    "--=------",  // RX_DATA_FROM_TAP
    "55555----",  // RX_NIC_ERROR_EVENT
    "666666666",  // RX_KICKOUT_EVENT
    "777777777",  // RX_TM_KICKOUT_EVENT
    "888888888",  // RX_OVERPOINT_EVENT
};

class StatusMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    const int offset = testsupport::FreeUdpPort() - 19800;
    ASSERT_GE(offset, 0);
    std::string conf = dir_.write("client.conf", "LocalPortOffset=" + std::to_string(offset) +
                                                     "\ngroupname=grp\nusername=usr\n");
    client_ = std::make_unique<CStunClient>(conf.c_str());
    // Nothing else touches the status once the first search has reported.
    ASSERT_TRUE(testsupport::WaitForIndexQuery(*client_));
  }

  // Number of releases of the status semaphore since the last call.
  int DrainReleases() {
    int n = 0;
    while (client_->m_StatusSemaphore.tryacquire() == 0) ++n;
    return n;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<CStunClient> client_;
};

TEST_F(StatusMachineTest, StartsTheServerSearchAtOnce) {
  // svrquit starts the search; no index server answers here, so its report
  // leaves the client in init until the restart timer.
  EXPECT_EQ(client_->m_iStatus, INIT_STATUS);
  EXPECT_EQ(DrainReleases(), 2);
}

TEST_F(StatusMachineTest, EveryCellOfTheTable) {
  for (int event = 0; event < 16; ++event) {
    for (int status = 0; status < 9; ++status) {
      SCOPED_TRACE("event " + std::to_string(event) + " status " + std::to_string(status));
      const char cell = kExpected[event][status];
      client_->m_iStatus = status;
      DrainReleases();
      // Flag 1: the svrquit cells must not start a server search here.
      const int rc = client_->change_status(event, 1);
      if (cell == '-') {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(client_->m_iStatus, status);
        EXPECT_EQ(DrainReleases(), 0);
      } else {
        const int expected = cell == '=' ? status : cell - '0';
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(client_->m_iStatus, expected);
        EXPECT_EQ(DrainReleases(), expected != status ? 1 : 0);
      }
    }
  }
}

TEST_F(StatusMachineTest, OutOfRangeIsRefusedAndChangesNothing) {
  struct Case {
    int status;
    int event;
  };
  const Case cases[] = {
      {INIT_STATUS, -1},         {INIT_STATUS, 16},           {LOGINED_STATUS, 1000},
      {CONTACTINDEX_STATUS, RX_KICKOUT_EVENT},                {-1, RX_KICKOUT_EVENT},
      {42, RX_OVERPOINT_EVENT},  {CONTACTINDEX_STATUS, RX_SERVER_QUIT_EVENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("event " + std::to_string(c.event) + " status " + std::to_string(c.status));
    client_->m_iStatus = c.status;
    DrainReleases();
    EXPECT_EQ(client_->change_status(c.event, 0), -1);
    EXPECT_EQ(client_->m_iStatus, c.status);
    EXPECT_EQ(DrainReleases(), 0);
  }
}

TEST_F(StatusMachineTest, WithoutTableEverythingIsRefused) {
  client_->m_pStatusTable = nullptr;
  client_->m_iStatus = INIT_STATUS;
  EXPECT_EQ(client_->change_status(RX_KICKOUT_EVENT, 0), -1);
  EXPECT_EQ(client_->m_iStatus, INIT_STATUS);
}

TEST_F(StatusMachineTest, SvrquitWithFlagZeroIsAcceptedAgain) {
  client_->m_iStatus = SVRQUIT_STATUS;
  DrainReleases();
  EXPECT_EQ(client_->change_status(RX_SERVER_QUIT_EVENT, 0), 0);
  EXPECT_EQ(client_->m_iStatus, SVRQUIT_STATUS);
  EXPECT_EQ(DrainReleases(), 0);
  EXPECT_EQ(client_->change_status(RX_AUTH_TIMEOUT_EVENT, 0), 0);
  EXPECT_EQ(client_->m_iStatus, SVRQUIT_STATUS);
}

TEST_F(StatusMachineTest, LoginPathThroughTheTable) {
  // svrquit -> init (index answer) -> logining -> logined -> init (logout).
  const struct {
    int event;
    int status;
  } steps[] = {{RX_INDEX_SVRADDR_EVENT, INIT_STATUS},
               {TX_LOGIN_EVENT, LOGINING_STATUS},
               {TX_LOGIN_EVENT, -1},
               {RX_AUTH_SUCCESS_EVENT, LOGINED_STATUS},
               {TX_HEARTBEAT_EVENT, LOGINED_STATUS},
               {RX_DATA_FROM_TAP, LOGINED_STATUS},
               {TX_USER_QUIT_EVENT, INIT_STATUS},
               {RX_AUTH_TIMEOUT_EVENT, -1}};
  client_->m_iStatus = SVRQUIT_STATUS;
  DrainReleases();
  int changes = 0;
  int status = SVRQUIT_STATUS;
  for (const auto& s : steps) {
    SCOPED_TRACE("event " + std::to_string(s.event));
    const int rc = client_->change_status(s.event, 0);
    if (s.status < 0) {
      EXPECT_EQ(rc, -1);
    } else {
      EXPECT_EQ(rc, 0);
      if (s.status != status) ++changes;
      status = s.status;
    }
    EXPECT_EQ(client_->m_iStatus, status);
  }
  EXPECT_EQ(DrainReleases(), changes);
}

TEST_F(StatusMachineTest, FinalStatusesStopTheLoop) {
  for (int status = -1; status <= 10; ++status) {
    SCOPED_TRACE("status " + std::to_string(status));
    client_->m_iStatus = status;
    const bool isFinal = status == LOGINFAIL_STATUS || status == KICKOUT_STATUS || status == TM_KICKOUT_STATUS ||
                       status == OVERPOINT_STATUS;
    EXPECT_EQ(client_->otherActions(), isFinal ? -1 : 0);
  }
}

TEST_F(StatusMachineTest, FinalStatusEndsRunAfterOnePass) {
  client_->m_iStatus = KICKOUT_STATUS;
  client_->run();  // returns after the pass that asked otherActions
  EXPECT_EQ(client_->GetStopFlag(), 1);
}

TEST(StatusTableLookup, RefusesWithoutWritingOutside) {
  ClientStatus next = 77;
  EXPECT_EQ(LookupStatusTransition(&kStatusTransitionTable, RX_KICKOUT_EVENT, CONTACTINDEX_STATUS, &next), -1);
  EXPECT_EQ(LookupStatusTransition(&kStatusTransitionTable, 16, INIT_STATUS, &next), -1);
  EXPECT_EQ(LookupStatusTransition(nullptr, RX_KICKOUT_EVENT, INIT_STATUS, &next), -1);
  EXPECT_EQ(LookupStatusTransition(&kStatusTransitionTable, RX_KICKOUT_EVENT, INIT_STATUS, nullptr), -1);
  EXPECT_EQ(next, 77);
}

}  // namespace

namespace {

class ClientObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_PRIVATE_NETWORK(); }
  std::string Conf(const std::string& extra) {
    const int offset = testsupport::FreeUdpPort() - 19800;
    return dir_.write("client.conf", "LocalPortOffset=" + std::to_string(offset) +
                                         "\ngroupname=filegrp\nusername=fileusr\npasswd=filepw\n" + extra);
  }
  testsupport::TempDir dir_;
};

TEST_F(ClientObjectTest, InitArmsTheTimersAndBindsTheSocket) {
  struct Case {
    const char* extra;
    uint32_t timers;  // node ageing, the engine's own and the search's restart
  };
  const Case cases[] = {
      {"", 6},
      {"ForceForward=1\n", 5},  // no path tests when everything is relayed
      {"lifeValueCheckInterval=0\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    CStunClient client(Conf(c.extra).c_str());
    ASSERT_TRUE(testsupport::WaitForIndexQuery(client));
    EXPECT_EQ(client.m_pTimerHeap->getCount(), c.timers);
    ASSERT_NE(client.m_pMSGSock, nullptr);
    EXPECT_TRUE(client.m_pMSGSock->IsValid());
    EXPECT_EQ(client.GetConfig()->GetLocalPort(), client.m_pMSGSock->GetPort());
    EXPECT_EQ(client.m_pStunNodes, &client.m_StunNodeMaps["filegrp"]);
    EXPECT_NE(client.m_pMsgHandler, nullptr);
    EXPECT_NE(client.m_pEventHandler, nullptr);
    EXPECT_EQ(client.GetStopFlag(), 0);
  }
}

TEST_F(ClientObjectTest, TestModeIdentityReachesConfigurationAndPeerTable) {
  CStunClient client(Conf("").c_str(), "tgrp", "tusr", "\x01" "0123");
  EXPECT_TRUE(client.m_bTestMode);
  EXPECT_STREQ(client.GetConfig()->GetGroupName(), "tgrp");
  EXPECT_STREQ(client.GetConfig()->GetUserName(), "tusr");
  EXPECT_STREQ(client.GetConfig()->GetPassword(), "\x01" "0123");
  EXPECT_EQ(client.GetConfig()->GetString("groupname", nullptr), "tgrp");  // the key map agrees
  EXPECT_EQ(client.GetConfig()->GetString("username", nullptr), "tusr");
  EXPECT_EQ(client.m_pStunNodes, &client.m_StunNodeMaps["tgrp"]);
  EXPECT_FALSE(client.GroupExists("filegrp"));
  ASSERT_TRUE(testsupport::WaitForIndexQuery(client));
  EXPECT_EQ(client.m_iStatus, INIT_STATUS);
}

// The configuration is read once, whichever constructor runs: its
// construction lines (the TRACE switches and a WARN about an out-of-range
// value) each reach the log once.
TEST_F(ClientObjectTest, ConfigurationIsReadOnceInEitherMode) {
  IVXLOGManager* mgr = GetLogManager();
  struct Restore {
    IVXLOGManager* m;
    ~Restore() { m->SetLevel(kMainCategory, VXLog::kDefaultLevel); }
  } restore{mgr};
  ASSERT_EQ(mgr->SetLevel(kMainCategory, TRACE), 1);

  const std::string path = Conf("MappingPort=70000\n");
  const char* const lines[] = {"EnableStaticIP: 0\n", "EnableUPNPAutoPortMapping: 1\n", "ServerVirIP: \n",
                               "MappingPort 70000 is not a port, using 0\n"};
  for (const bool testMode : {false, true}) {
    SCOPED_TRACE(testMode ? "test mode" : "normal");
    testsupport::LogCapture cap;
    std::unique_ptr<CStunClient> client = testMode ? std::make_unique<CStunClient>(path.c_str(), "tgrp", "tusr", "pw")
                                                   : std::make_unique<CStunClient>(path.c_str());
    for (const char* line : lines) EXPECT_EQ(cap.Count(line), 1) << line;
  }
}

TEST_F(ClientObjectTest, TestModeWithoutIdentityUsesEmptyTexts) {
  CStunClient client(Conf("").c_str(), nullptr, "", nullptr);
  EXPECT_STREQ(client.GetConfig()->GetGroupName(), "");
  EXPECT_STREQ(client.GetConfig()->GetUserName(), "");
  EXPECT_STREQ(client.GetConfig()->GetPassword(), "");
  EXPECT_TRUE(client.GroupExists(""));
}

TEST_F(ClientObjectTest, UnreadableConfigurationStillBuildsAStoppedClient) {
  CStunClient client(dir_.file("missing.conf").c_str(), "tgrp", "tusr", "x");
  EXPECT_EQ(client.GetStopFlag(), 1);
  EXPECT_NE(client.m_pMSGSock, nullptr);
  client.run();  // returns at once
}

TEST_F(ClientObjectTest, GroupsAndMessageIds) {
  CStunClient client(Conf("").c_str());
  client.AddGroup("other");
  client.m_StunNodeMaps["other"].AddStunNode(
      new StunNode("p", "10.0.0.9", "192.0.2.9", 1, "", "", 10, 0, nullptr, nullptr, 0));
  client.AddGroup("other");  // an existing table stays as it is
  EXPECT_EQ(client.m_StunNodeMaps["other"].size(), 1u);
  client.RemoveGroup("other");
  EXPECT_FALSE(client.GroupExists("other"));
  client.RemoveGroup(nullptr);
  client.AddGroup(nullptr);
  EXPECT_FALSE(client.GroupExists(nullptr));

  client.m_MsgIdCounter = 0xfe;
  EXPECT_EQ(client.NextMsgId(), "fe");
  EXPECT_EQ(client.NextMsgId(), "ff");
  client.m_MsgIdCounter = 0xffffffffu;
  EXPECT_EQ(client.NextMsgId(), "ffffffff");
  EXPECT_EQ(client.m_MsgIdCounter, 0u);
}

}  // namespace
