// The client's conversation with its relay server: Register and the login
// timer, the login result, heartbeats, the server gate, UserQuit, the move to
// a new local port, and the server search through the index results.
//
// A real client runs in test mode against a plain UDP socket on 127.0.0.1
// that plays the server. The index query takes its answer from the server
// list (no network), and the test program runs in a network namespace of its
// own, so the gateway lookup of Register finds no gateway and sends nothing
// anywhere. Time moves only when a test advances the clock.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTimerHeap.h"
#include "LocalLanId.h"
#include "MessageCodec.h"
#include "MessageSockFixture.h"
#include "TestSupport.h"
#include "MessageTexts.h"

namespace {

const char kStoredPassword[] = "\x01" "0123456789abcdef0123456789abcdef";

// One received datagram, split into its type and message fields.
struct Datagram {
  char type = 0;
  uint32_t seq = 0;
  std::vector<std::string> fields;
};

Datagram Split(const std::string& raw) {
  Datagram d;
  d.type = mstest::TypeOf(raw);
  d.seq = mstest::SeqOf(raw);
  std::string body = raw.substr(CMessageSock::kHeaderLen);
  MsgParser parser(&body[0], static_cast<int>(body.size()));
  for (char* f = parser.getFirstPara(); f != nullptr; f = parser.getNextPara()) d.fields.emplace_back(f);
  return d;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    g_FirstLogin = 1;
    g_IndexRetryCount = 0;
    g_HeartBeatCount = 0;
    g_TSList.clear();
    g_TSList[0] = ServerText();
  }

  void TearDown() override {
    client_.reset();
    g_TSList.clear();
  }

  std::string ServerText() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // A client whose first query hands it the fake server.
  void Start(const std::string& extra = "") {
    const int offset = testsupport::FreeUdpPort() - 19800;
    const std::string conf = dir_.write("client.conf", "LocalPortOffset=" + std::to_string(offset) +
                                                           "\nIKeyValue=ik\nloginTimerout=3000\n" + extra);
    client_ = std::make_unique<CStunClient>(conf.c_str(), "grp", "usr", kStoredPassword);
    WaitForIndexQuery();
  }

  // A query that named a server leaves a quick re-login timer behind; let it
  // run out (while logining it sends nothing).
  void SettleReLogin() { Advance(CStunClient::kReLoginSoonMs); }

  void WaitForIndexQuery() { ASSERT_TRUE(testsupport::WaitForIndexQuery(*client_)) << "index query did not report"; }

  // Everything the client sent to the fake server since the last call.
  std::vector<Datagram> Received() {
    std::vector<Datagram> out;
    for (const std::string& raw : server_.Drain())
      if (raw.size() >= static_cast<size_t>(CMessageSock::kHeaderLen)) out.push_back(Split(raw));
    return out;
  }

  std::vector<Datagram> ReceivedNamed(const std::string& name) {
    std::vector<Datagram> out;
    for (const Datagram& d : Received())
      if (!d.fields.empty() && d.fields[0] == name) out.push_back(d);
    return out;
  }

  // Acknowledges the reliable ones among `datagrams`, as a server would.
  void Acknowledge(const std::vector<Datagram>& datagrams) {
    for (const Datagram& d : datagrams)
      if (d.type == CMessageSock::RELIABLE_MSG) server_.SendTo(client_->m_pMSGSock->GetPort(), mstest::Ack(d.seq));
    DispatchPending();
  }

  void DispatchPending() { testsupport::DispatchPending(*client_); }

  void Advance(int64_t ms) {
    clock_.advanceMs(ms);
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_pTimerHeap->processTimers();
  }

  ClientStatus Status() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_iStatus;
  }

  void Succeed(const char* code = "00", int interval = 30, const char* userMessage = "") {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->AuthResult("Success", IPMaskPair("10.7.0.2", "255.255.255.0"), code, interval, userMessage, "",
                        "0", "2", "0");
  }

  // A logged-in client whose login messages have been read and acknowledged.
  void LogIn(const std::string& extra = "") {
    Start(extra);
    Acknowledge(Received());
    Succeed();
    ASSERT_EQ(Status(), LOGINED_STATUS);
    Acknowledge(Received());
  }

  // Back to init from logining, as a refused login leaves it.
  void BackToInit() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->change_status(TX_USER_QUIT_EVENT, 0);
  }

  testsupport::ManualClock clock_;
  testsupport::TempDir dir_;
  mstest::RawSocket server_;
  std::unique_ptr<CStunClient> client_;
};

TEST_F(LoginTest, RegisterCarriesTheIdentityAndMarksOnlyTheFirst) {
  Start();
  EXPECT_EQ(Status(), LOGINING_STATUS);
  std::vector<Datagram> first = ReceivedNamed("Register");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, 'R');
  const std::vector<std::string>& f = first[0].fields;
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(f[1], "grp");
  EXPECT_EQ(f[2], "usr");
  EXPECT_EQ(f[3], std::string(kStoredPassword) + "ik");
  EXPECT_EQ(f[4], "1");
  EXPECT_EQ(f[5].size(), 32u);
  EXPECT_EQ(f[6], "");
  EXPECT_EQ(f[7], "3.4.0");
  EXPECT_EQ(f[8], "");  // no default route here: no gateway, no ping

  // The login timer sends the client back to the server list.
  g_TSList[0] = ServerText();
  Advance(2999);
  EXPECT_TRUE(ReceivedNamed("Register").empty());
  Advance(1);
  WaitForIndexQuery();
  std::vector<Datagram> second = ReceivedNamed("Register");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].fields[4], "0");
}

TEST_F(LoginTest, SecondLoginRequestWhileLoginingSendsNothing) {
  Start();
  Received();
  TimerHandle* timer = client_->m_pLoginTimer;
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->SendLoginMsgToSrv();
    EXPECT_EQ(client_->m_pLoginTimer, timer);
    EXPECT_TRUE(client_->m_pTimerHeap->isPending(timer));
  }
  EXPECT_TRUE(Received().empty());
}

TEST_F(LoginTest, LoginResultsAndWhatTheUserSees) {
  // What the user sees; `$` stands for the text of the case's code.
  struct Case {
    const char* result;
    const char* code;
    const char* userMessage;
    ClientStatus status;
    const char* out;
  };
  const Case cases[] = {
      {"Success", "00", "", LOGINED_STATUS, "Login Success!\n\n\n\n\n"},
      {"Success", "05", "hi", LOGINED_STATUS, "Login Success!\n$\n\nUser Message:\"$\"\n\n\n"},
      {"Success", "55", "", LOGINED_STATUS, "Login Success!\n\n\n\n\n"},  // no text from 50 on
      {"Failed", "02", "", LOGINFAIL_STATUS, "Login failed!\n$\n\n\n\n"},
      {nullptr, "11", "", LOGINFAIL_STATUS, "Login failed!\n$\n\n\n\n"},
      {"Failed", nullptr, "", LOGINFAIL_STATUS, "Login failed!\n\n\n\n\n"},
      {"Failed", "07", "", SVRQUIT_STATUS, ""},  // another server may take it
      {"Failed", "55", "", SVRQUIT_STATUS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.result ? c.result : "(none)") + " " + (c.code ? c.code : "(none)"));
    Start();
    Received();
    // A result that sends the client to another server starts a query at
    // once; a listed server keeps its worker from printing into the capture.
    g_TSList[0] = ServerText();
    ::testing::internal::CaptureStdout();
    ClientStatus after;
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->AuthResult(c.result, IPMaskPair("10.7.0.2", "255.255.255.0"), c.code, 30, c.userMessage, "", "0",
                          "2", "0");
      after = client_->m_iStatus;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The table's texts are settled by the first lookup: look up after it.
    std::string text;
    LoginResultText(c.code, text);
    std::string expected = c.out;
    for (size_t at = expected.find('$'); at != std::string::npos; at = expected.find('$'))
      expected.replace(at, 1, text);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(after, c.status);
    WaitForIndexQuery();
    client_.reset();
    Received();
    g_TSList[0] = ServerText();
  }
}

TEST_F(LoginTest, SuccessTextIsShownOncePerProcess) {
  Start();
  ::testing::internal::CaptureStdout();
  Succeed();
  BackToInit();
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->SendLoginMsgToSrv();
  }
  Succeed();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Login Success!\n\n\n\n\n");
  EXPECT_EQ(Status(), LOGINED_STATUS);
}

TEST_F(LoginTest, SuccessTakesOverTheServerAndTheLoginSettings) {
  Start();
  Acknowledge(Received());
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_pStunNodes->AddStunNode(new StunNode("peer", "10.7.0.3", "127.0.0.1", 9, "", "", 10, 0, nullptr,
                                                    nullptr, 0));
    g_IndexRetryCount = 3;
    ::testing::internal::CaptureStdout();
    client_->AuthResult("Success", IPMaskPair("10.7.0.2", "255.255.255.0"), "00", 0, "", "isp7", "0", "300",
                        "64");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(client_->m_MyServer.m_IP, "127.0.0.1");
    EXPECT_EQ(client_->m_MyServer.m_Port, server_.port());
    EXPECT_STREQ(client_->m_IPMaskPair.GetIP(), "10.7.0.2");
    EXPECT_EQ(client_->m_Rank, 300 % 256);
    EXPECT_EQ(client_->MaxPktRate, 64);
    EXPECT_EQ(client_->RateBuffer, CStunClient::kRateBufferBits);
    EXPECT_EQ(client_->m_iHeartBeatInterval, CStunClient::kNoHeartBeatInterval);
    EXPECT_GT(client_->m_iServerLife, 0);  // ten times the fallback must not wrap
    EXPECT_EQ(client_->ISPIdentityCode, "isp7");
    EXPECT_EQ(g_IndexRetryCount, 0);
    EXPECT_TRUE(client_->m_pStunNodes->empty());
    EXPECT_EQ(client_->DataPktPrefix, "STUN;000000000;D;usr;");
    EXPECT_EQ(client_->DataMsgPrefix, "DataMsg;grp;usr;");
  }
  std::vector<Datagram> asks = ReceivedNamed("RequestPeerInfoByName");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].type, 'R');
  EXPECT_EQ(asks[0].fields, (std::vector<std::string>{"RequestPeerInfoByName", "grp", "usr"}));
}

TEST_F(LoginTest, HeartbeatsGoUnreliableTwiceThenReliableAndFlagEveryThirtieth) {
  LogIn();
  std::string modes;
  std::vector<int> flagged;
  for (int n = 1; n <= 30; ++n) {
    clock_.advanceMs(11000);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->SendHeartBeatMsg();
    }
    std::vector<Datagram> beats = ReceivedNamed("HearBeat");
    ASSERT_EQ(beats.size(), 1u) << "heartbeat " << n;
    modes += beats[0].type;
    ASSERT_GE(beats[0].fields.size(), 5u);
    EXPECT_EQ(beats[0].fields[1], "grp");
    EXPECT_EQ(beats[0].fields[2], "usr");
    if (beats[0].fields[3] == "1") flagged.push_back(n);
    Acknowledge(beats);
  }
  EXPECT_EQ(modes, "UURUURUURUURUURUURUURUURUURUUR");
  EXPECT_EQ(flagged, std::vector<int>{30});
}

TEST_F(LoginTest, HeartbeatIsDueByTheConfiguredIntervalInWholeSeconds) {
  struct Case {
    const char* extra;
    size_t beatsAfterFiveSeconds;
  };
  const Case cases[] = {{"heartBeatTxInterval=500\n", 1}, {"heartBeatTxInterval=10000\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    LogIn(c.extra);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->SendHeartBeatMsg();
    }
    EXPECT_EQ(ReceivedNamed("HearBeat").size(), 1u);
    Advance(5000);  // the periodic check
    EXPECT_EQ(ReceivedNamed("HearBeat").size(), c.beatsAfterFiveSeconds);
    client_.reset();
    g_TSList[0] = ServerText();
  }
}

TEST_F(LoginTest, NoHeartbeatWhileNotLoggedIn) {
  Start();
  Received();
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->SendHeartBeatMsg();
    client_->SendRefreshHeartBeatMsg();
    EXPECT_EQ(client_->m_LastHeartBeatTime.tv_sec, 0);
  }
  EXPECT_TRUE(ReceivedNamed("HearBeat").empty());
}

TEST_F(LoginTest, ServerGate) {
  Start();
  Received();
  BackToInit();  // not logged in
  struct Case {
    const char* what;
    const char* serverIP;
    bool force;
    int result;
    size_t sent;
  };
  const Case cases[] = {
      {"not logged in", "127.0.0.1", false, -1, 0},
      {"forced", "127.0.0.1", true, 0, 1},
      {"no server", "0.0.0.0", true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rc;
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->GetConfig()->SetServerIP(c.serverIP);
      MessageBuilder msg("Probe");
      rc = client_->SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, c.force);
    }
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(ReceivedNamed("Probe").size(), c.sent);
  }

  struct Dest {
    std::string destination;
    size_t sent;
  };
  const Dest dests[] = {{"127.0.0.1:", 0}, {":" + std::to_string(server_.port()), 0}, {"", 0}, {ServerText(), 1}};
  for (const Dest& d : dests) {
    SCOPED_TRACE(d.destination);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->GetConfig()->SetServerIP("127.0.0.1");
      MessageBuilder msg("Probe");
      client_->SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, d.destination.c_str());
    }
    EXPECT_EQ(ReceivedNamed("Probe").size(), d.sent);
  }
}

TEST_F(LoginTest, FourthRegisterMovesToAFreshPortWhenNoPeerAnswers) {
  Start();
  const uint16_t first = client_->m_pMSGSock->GetPort();
  for (int i = 0; i < 2; ++i) {
    BackToInit();
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->SendLoginMsgToSrv();
  }
  EXPECT_EQ(client_->m_pMSGSock->GetPort(), first);
  BackToInit();
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->SendLoginMsgToSrv();
    EXPECT_GT(client_->m_pMSGSock->GetPort(), first);
    EXPECT_EQ(client_->GetConfig()->GetLocalPort(), client_->m_pMSGSock->GetPort());
    EXPECT_EQ(client_->m_iLoginCount, 1);
  }
  EXPECT_EQ(ReceivedNamed("Register").size(), 4u);
}

TEST_F(LoginTest, PortStaysWhileAPeerStillAnswers) {
  Start();
  const uint16_t first = client_->m_pMSGSock->GetPort();
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    StunNode* peer = client_->m_pStunNodes->AddStunNode(
        new StunNode("peer", "10.7.0.3", "127.0.0.1", 9, "", "", 10, 0, nullptr, nullptr, 0));
    peer->status = CAN_BE_REACHED;
  }
  for (int i = 0; i < 3; ++i) {
    BackToInit();
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->SendLoginMsgToSrv();
  }
  EXPECT_EQ(client_->m_pMSGSock->GetPort(), first);
}

TEST_F(LoginTest, DestroyingSendsUserQuitOnlyWhenLoggedIn) {
  mstest::RawSocket peerSocket;
  LogIn();
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_pStunNodes->AddStunNode(
        new StunNode("peer", "10.7.0.3", "127.0.0.1", peerSocket.port(), "", "", 10, 0, nullptr, nullptr, 0));
  }
  client_.reset();
  std::vector<Datagram> toServer = ReceivedNamed("UserQuit");
  ASSERT_EQ(toServer.size(), 1u);
  EXPECT_EQ(toServer[0].fields, (std::vector<std::string>{"UserQuit", "grp", "usr"}));
  std::vector<std::string> toPeer = peerSocket.Drain();
  ASSERT_EQ(toPeer.size(), 1u);
  EXPECT_EQ(Split(toPeer[0]).fields, (std::vector<std::string>{"UserQuit", "usr"}));

  g_TSList[0] = ServerText();
  Start();  // logining only
  Received();
  client_.reset();
  EXPECT_TRUE(ReceivedNamed("UserQuit").empty());
}

TEST_F(LoginTest, GivenUpMessageToTheServerStartsTheSearchUnlessLogining) {
  Start();
  Received();
  const ACE_INET_Addr server(server_.port(), "127.0.0.1");
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    msg_tx_error_dealer(client_.get(), server);
    EXPECT_EQ(client_->m_iStatus, LOGINING_STATUS);  // the login timer covers it
  }
  Succeed();
  g_TSList[0] = ServerText();
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    msg_tx_error_dealer(client_.get(), server);
    EXPECT_EQ(client_->m_iStatus, SVRQUIT_STATUS);
  }
  WaitForIndexQuery();
  EXPECT_EQ(ReceivedNamed("Register").size(), 1u);
}

// The index results, reported the way the worker reports them.
class IndexResultTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped()) return;
    Start();
    SettleReLogin();
    Received();
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->change_status(RX_SERVER_QUIT_EVENT, 1);  // a query is under way
  }

  // The worker's report, then one wait of the loop, which the report woke
  // when it handed a server over. The worker gives a dotted server as its
  // own address.
  std::string Report(const char* code, const char* ip, const char* port) {
    ::testing::internal::CaptureStdout();
    client_->IndexServerContactResult(code, ip, port, ip);
    client_->m_pEventHandler->handleEvents(client_->m_Mutex, 0);
    return ::testing::internal::GetCapturedStdout();
  }

  uint16_t LocalPort() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_pMSGSock->GetPort();
  }

  uint32_t Timers() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_pTimerHeap->getCount();
  }
};

TEST_F(IndexResultTest, RefusalsEndOrIdleTheClient) {
  struct Case {
    const char* code;
    ClientStatus status;
  };
  const Case cases[] = {{"01", LOGINFAIL_STATUS}, {"02", INIT_STATUS}, {"7x", INIT_STATUS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->m_iStatus = SVRQUIT_STATUS;
    }
    const uint32_t timers = Timers();
    std::string expected;
    IndexResultText(c.code, expected);
    EXPECT_EQ(Report(c.code, "10.0.0.1", "1"), expected + "\n");
    EXPECT_EQ(Status(), c.status);
    EXPECT_STREQ(client_->GetConfig()->GetServerIP(), "0.0.0.0");
    EXPECT_EQ(client_->GetConfig()->GetServerPort(), 0);
    EXPECT_EQ(Timers(), timers);  // nothing retries
  }
}

TEST_F(IndexResultTest, NoServerRestartsTheSearchLaterAndLongerEveryFourthTime) {
  struct Case {
    const char* code;
    const char* ip;
    const char* port;
    int priorRetries;
    int delayMs;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 0, 10000}, {"", "h", "1", 0, 10000},  {"00", "", "1", 0, 10000},
      {"00", "h", nullptr, 1, 10000},        {"00", nullptr, "", 3, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delayMs);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->m_iStatus = SVRQUIT_STATUS;
      g_IndexRetryCount = c.priorRetries;
    }
    EXPECT_EQ(Report(c.code, c.ip, c.port), "Contact current login server and index server failed!\n\n");
    EXPECT_EQ(Status(), INIT_STATUS);
    g_TSList[0] = ServerText();
    Advance(c.delayMs - 1);
    EXPECT_EQ(Status(), INIT_STATUS);
    Advance(1);  // the restart: a new query
    WaitForIndexQuery();
    EXPECT_EQ(Status(), LOGINING_STATUS);
    EXPECT_EQ(ReceivedNamed("Register").size(), 1u);
    SettleReLogin();
  }
}

TEST_F(IndexResultTest, ServerNamedIsLoggedInToAtOnceAndRetriedByTheRightDelay) {
  struct Case {
    const char* ip;
    int priorRetries;
    int delayMs;
  };
  // The server configured from the start is 127.0.0.1: naming it again gives
  // the pending login time before the retry.
  const Case cases[] = {{"127.0.0.2", 0, 10}, {"127.0.0.1", 0, 10000}, {"127.0.0.2", 3, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + std::to_string(c.delayMs));
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->m_iStatus = SVRQUIT_STATUS;
      client_->GetConfig()->SetServerIP("127.0.0.1");
      g_IndexRetryCount = c.priorRetries;
    }
    const std::string port = std::to_string(server_.port());
    EXPECT_EQ(Report("00", c.ip, port.c_str()), "");
    EXPECT_EQ(Status(), LOGINING_STATUS);
    EXPECT_STREQ(client_->GetConfig()->GetServerIP(), c.ip);
    EXPECT_EQ(client_->GetConfig()->GetServerPort(), server_.port());
    if (std::string(c.ip) == "127.0.0.1") EXPECT_EQ(ReceivedNamed("Register").size(), 1u);
    // The retry sends Register again only when the login went back to init.
    BackToInit();
    Advance(c.delayMs - 1);
    EXPECT_EQ(Status(), INIT_STATUS);
    Advance(1);
    EXPECT_EQ(Status(), LOGINING_STATUS);
    Received();
  }
}

// The fourth Register moves the message socket to a fresh port. When an index
// answer leads to it, the worker only hands the answer over: the descriptors
// the loop waits on change on the loop thread alone. The socket stays where
// it is until the loop's wait is woken; then the login runs as it always did,
// the move first and Register after it.
TEST_F(IndexResultTest, TheLoopThreadMovesTheSocketForTheFourthRegister) {
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_iStatus = SVRQUIT_STATUS;
    client_->m_iLoginCount = 3;
  }
  const uint16_t before = LocalPort();
  const std::string port = std::to_string(server_.port());
  std::thread worker([&] { client_->IndexServerContactResult("00", "127.0.0.1", port.c_str(), "127.0.0.1"); });
  worker.join();
  EXPECT_EQ(LocalPort(), before);
  EXPECT_EQ(Status(), SVRQUIT_STATUS);
  EXPECT_TRUE(ReceivedNamed("Register").empty());

  // The loop's wait returns at once and logs in.
  client_->m_pEventHandler->handleEvents(client_->m_Mutex, 10000);
  EXPECT_GT(LocalPort(), before);
  EXPECT_EQ(client_->GetConfig()->GetLocalPort(), LocalPort());
  EXPECT_EQ(Status(), LOGINING_STATUS);
  EXPECT_EQ(ReceivedNamed("Register").size(), 1u);
  // Handed over once, acted on once.
  client_->m_pEventHandler->handleEvents(client_->m_Mutex, 0);
  EXPECT_TRUE(ReceivedNamed("Register").empty());
}

TEST(LocalLanIdTest, RouteAndArpLines) {
  struct RouteCase {
    const char* line;
    const char* gateway;
  };
  const RouteCase routes[] = {
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", "192.168.1.1"},
      {"eth0\t00000000\t010011AC\t0003", "172.17.0.1"},
      {"eth0\t00000000", ""},
      {"eth0\t00000000\t\t0003", ""},
      {"eth0\t00000000\tzz\t0003", ""},
      {"", ""},
  };
  for (const RouteCase& c : routes) EXPECT_EQ(GatewayFromRouteLine(c.line), c.gateway) << c.line;

  struct ArpCase {
    const char* line;
    const char* id;
  };
  const ArpCase arps[] = {
      {"192.168.1.1      0x1         0x2         AA:BB:CC:DD:EE:0F     *        eth0", "aabbccddee0f"},
      {"10.0.0.1 0x1 0x2 00:1a:2b:c3:d4:e5 * eth0", "001a2bc3d4e5"},
      {"10.0.0.1 0x1 0x2", ""},
      {"", ""},
  };
  for (const ArpCase& c : arps) EXPECT_EQ(LanIdFromArpLine(c.line), c.id) << c.line;
}

}  // namespace
