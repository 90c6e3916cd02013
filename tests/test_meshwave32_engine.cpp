// meshwave32's engine: the shared code built as meshwave32 builds it
// (MESHWAVE_VARIANT32, with its log router, its no-JSON stand-ins and the
// answers of variant32/Variant32Build.h), natively, driven as a real client
// among fake servers and peers. Each test shows one way in which meshwave32
// behaves differently from meshwave; the other test programs show meshwave's
// side of the same rules.
//
// Lines that meshwave logs reach meshwave32's shared-memory text ring; its key
// file lives in /run, so this program moves into a mount namespace of its own
// with fresh tmpfs on /tmp and /run first. Like every test program it also
// has its own network and IPC namespaces (test_main.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CLogFile.h"
#include "CTapEventHandler.h"
#include "EventHandler.h"
#include "InterfaceState.h"
#include "PeerClientFixture.h"
#include "ShmTextRing.h"
#include "TAP_Interface.h"

namespace {

using peertest::LoginSettings;
using peertest::Message;
using peertest::PeerClientTest;

// The private /tmp and /run, made once before the first test.
class PrivateTmpAndRun : public ::testing::Environment {
 public:
  void SetUp() override {
    ok = testsupport::EnterPrivateTmpAndRun();
    if (!ok) perror("private /tmp and /run");
  }
  static bool ok;
};
bool PrivateTmpAndRun::ok = false;
const auto* const kPrivateTmp = ::testing::AddGlobalTestEnvironment(new PrivateTmpAndRun);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An IPv4 frame from the host to the member at `ip` (its MAC is 00:00 and
// the address), 60 bytes.
std::string FrameTo(const char* ip) {
  const in_addr_t addr = inet_addr(ip);
  std::string f = std::string(2, '\0') + std::string(reinterpret_cast<const char*>(&addr), 4) +
                  std::string("\x02\x11\x22\x33\x44\x55\x08\x00", 8);
  f.resize(60, 'x');
  return f;
}

class Meshwave32EngineTest : public PeerClientTest {
 protected:
  void SetUp() override {
    if (!PrivateTmpAndRun::ok) SKIP_WITHOUT_ROOT("the text ring's key file goes to a private /run");
    PeerClientTest::SetUp();
  }

  // The text ring from its oldest byte; ClearRing empties it.
  static std::string Ring() { return ShmTextRing(ShmLogAttach()).Contents(); }
  static void ClearRing() {
    ShmLogClear(ShmLogAttach(), ShmTextRing::kSegmentSize, ShmTextRing::kInitialisedMarker);
  }

  void FromTap(const std::string& frame) {
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), static_cast<int>(frame.size()));
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->ProcessTapFrame(&buf);
  }

  // What the message socket reports when it gave the peer's address up.
  void GiveUp(const mstest::RawSocket& at) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    msg_tx_error_dealer(client_.get(), ACE_INET_Addr(at.port(), at.ip().c_str()));
  }

  // The server introduces `user` at peer_.
  void IntroduceAck(const char* user, const char* virtualIP) {
    Deliver(server_, {"IntroduceAck", user, virtualIP, peer_.ip(), std::to_string(peer_.port()), "", "0",
                      ServerText(), "nocrypt", "3.3.0", ""});
  }

  // Messages named `name` that reached the server with `key` as field 3.
  size_t ToServer(const std::string& name, const std::string& key) {
    size_t n = 0;
    for (const Message& m : Messages(server_, name)) n += m.fields.size() > 3 && m.fields[3] == key;
    return n;
  }

  // A peer that outlives every wait of these tests.
  StunNode* AddLongLivedPeer(const char* user, const char* virtualIP, int status = CAN_BE_REACHED) {
    StunNode* peer = AddPeer(user, virtualIP, peer_, status);
    peer->m_iLifeValue = 100000;
    return peer;
  }

  ClientStatus Status() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_iStatus;
  }

  mstest::RawSocket peer_{"127.0.0.2"};
};

// ---- The version text

TEST_F(Meshwave32EngineTest, MessagesCarryVersionThreeThreeZero) {
  LogIn();
  ASSERT_FALSE(startMessages_.empty());
  const Message& reg = startMessages_.front();
  ASSERT_GT(reg.fields.size(), 7u);
  EXPECT_EQ(reg.fields[0], "Register");
  EXPECT_EQ(reg.fields[7], "3.3.0");

  struct Case {
    const char* message;
    const mstest::RawSocket* at;
    size_t versionField;
    std::function<void()> send;
  };
  const Case cases[] = {
      {"IntroduceReqByName", &server_, 7, [&] { client_->AskServerIntroductPeer("bob", 1); }},
      {"IntroduceReqByIP", &server_, 7, [&] { client_->AskServerIntroductPeer("10.7.0.9", 0); }},
      {"Hello", &peer_, 6,
       [&] { client_->SendHelloMessage(peer_.ip().c_str(), peer_.port(), 0, false, false, 'R'); }},
      {"ContactAck", &server_, 8, [&] { client_->SendContactAckNak("bob", "nocrypt", "10.7.0.3", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      c.send();
    }
    const std::vector<Message> sent = Messages(*c.at, c.message);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_GT(sent[0].fields.size(), c.versionField);
    EXPECT_EQ(sent[0].fields[c.versionField], "3.3.0");
  }
}

// ---- Lines that ShowDebugMsg switches on

TEST_F(Meshwave32EngineTest, DebugLinesReachTheRingOnlyWithShowDebugMsg) {
  for (int show : {0, 1}) {
    SCOPED_TRACE("ShowDebugMsg=" + std::to_string(show));
    const std::string config = "ShowDebugMsg=" + std::to_string(show) + "\n";

    // A refused login.
    Start(config);
    ClearRing();
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      ::testing::internal::CaptureStdout();
      client_->AuthResult("Fail", IPMaskPair(), "01", 30, "", "", "0", "2", nullptr);
      ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(Status(), LOGINFAIL_STATUS);
    const std::string afterFailure = Ring();

    // A peer introduced, greeted, relayed to and kicked out.
    LogIn(config);
    ClearRing();
    IntroduceAck("bob", "10.7.0.3");
    FromTap(FrameTo("10.7.0.9"));  // no record: relayed by the own server
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->KickOutByAddress(peer_.ip().c_str(), peer_.port());
    }
    EXPECT_EQ(Peer("bob"), nullptr);
    EXPECT_EQ(Messages(server_, "DataMsg").size(), 1u);
    const std::string afterPeer = Ring();

    const std::string port = std::to_string(peer_.port()), nextPort = std::to_string(peer_.port() + 1);
    const std::string peerLines[] = {
        "Create new stunnode for :bob\n",
        "Now send message to \"127.0.0.2:(" + port + "-" + nextPort + ")\"\n",
        "Let Server Forward packet for 10.7.0.9\n",
        "Kick out bob!\n",
    };
    EXPECT_EQ(afterFailure.find("Login failed(") != std::string::npos, show == 1) << afterFailure;
    for (const std::string& line : peerLines)
      EXPECT_EQ(afterPeer.find(line) != std::string::npos, show == 1) << line << "\nin the ring:\n" << afterPeer;
  }
}

// ---- Heartbeats, NAT type

TEST_F(Meshwave32EngineTest, UnreliableHeartbeatsCarryNoReport) {
  LogIn();
  // A directly reachable peer: meshwave would report it.
  AddLongLivedPeer("bob", "10.7.0.3");
  Messages(server_);
  size_t unreliable = 0;
  for (int tick = 0; tick < 8; ++tick) {
    Advance(CStunClient::kHeartBeatCheckMs);
    for (const Message& m : Messages(server_, "HearBeat")) {
      if (m.type != CMessageSock::UNRELIABLE_MSG) continue;
      ++unreliable;
      EXPECT_EQ(m.fields, (std::vector<std::string>{"HearBeat", "grp", "usr", "0", m.fields.back()}));
    }
  }
  EXPECT_GE(unreliable, 2u);
}

TEST_F(Meshwave32EngineTest, NetRTTTestAckChangesNothing) {
  LogIn();
  // Three senders that see three different ports: meshwave would call its
  // NAT symmetric.
  Deliver(server_, {"NetRTTTestAck", "1", "a1", "s1", "192.0.2.1:40000"});
  Deliver(server_, {"NetRTTTestAck", "1", "a2", "s2", "192.0.2.1:40001"});
  Deliver(server_, {"NetRTTTestAck", "1", "a3", "s3", "192.0.2.1:40002"});
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  EXPECT_TRUE(client_->m_ServerPortMap.empty());
  EXPECT_EQ(client_->m_iIsSymmetricalNAT, 0);
}

// ---- White list and extra info

TEST_F(Meshwave32EngineTest, LoginAnswersWhiteListIsNeitherKeptNorApplied) {
  // A white list for grp/usr naming 10.7.0.4 only, in field 14 of the
  // AuthResult (commas escaped), which meshwave would read and apply.
  const std::string extra = R"(f1|f2|f3|f4|{"WhiteList":{"grp":{"usr":{"IPs":["10.7.0.4"]}}}}|)";
  std::string escaped;
  for (char ch : extra) {
    if (ch == ',' || ch == ';' || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  Start();
  ::testing::internal::CaptureStdout();
  Deliver(server_, {"AuthResult", "Success", peertest::kOwnIP, peertest::kNetmask, "00", "30", "", "", "", "", "",
                    "0", "2", "", escaped});
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(Status(), LOGINED_STATUS);
  EXPECT_EQ(client_->GetMWExtraInfo(), "");
  EXPECT_EQ(client_->IsInWhiteList(inet_addr("10.7.0.4")), 0);

  AddLongLivedPeer("bob", "10.7.0.3");
  FromTap(FrameTo("10.7.0.3"));
  size_t direct = 0;
  for (const std::string& raw : peer_.Drain()) direct += mstest::TypeOf(raw) == CMessageSock::DATA_PACKET;
  EXPECT_EQ(direct, 1u);
}

// ---- Re-introduction

TEST_F(Meshwave32EngineTest, LostPeerIsAskedForOnce) {
  LogIn();  // "usr" sorts after "alice": the first attempt comes early
  AddLongLivedPeer("alice", "10.7.0.3");
  GiveUp(peer_);
  EXPECT_EQ(Peer("alice")->status, NODE_SEND_FAILED);
  Advance(CStunClient::kReIntroduceFirstMs - 1);
  EXPECT_EQ(ToServer("IntroduceReqByName", "alice"), 0u);
  Advance(1);
  EXPECT_EQ(ToServer("IntroduceReqByName", "alice"), 1u);
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    EXPECT_EQ(client_->ReIntroduceTimerMap.count("alice"), 0u);
  }
  // No further attempt, however long the peer stays lost.
  size_t later = 0;
  for (int i = 0; i < 5; ++i) {
    Advance(CStunClient::kReIntroduceMs);
    later += ToServer("IntroduceReqByName", "alice");
  }
  EXPECT_EQ(later, 0u);
}

TEST_F(Meshwave32EngineTest, ReplacingAReachablePeerAsksForNothing) {
  LogIn();
  AddLongLivedPeer("alice", "10.7.0.3");
  IntroduceAck("alice", "10.7.0.3");
  ASSERT_NE(Peer("alice"), nullptr);
  EXPECT_EQ(Peer("alice")->status, NODE_STATUS_INIT);  // the new record
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    EXPECT_TRUE(client_->ReIntroduceTimerMap.empty());
  }
  size_t asked = 0;
  for (int i = 0; i < 3; ++i) {
    Advance(CStunClient::kReIntroduceMs);
    asked += ToServer("IntroduceReqByName", "alice");
  }
  EXPECT_EQ(asked, 0u);
}

// ---- Forced relaying

TEST_F(Meshwave32EngineTest, ForceForwardTwoRelaysEveryFrame) {
  struct Case {
    const char* what;
    int status;  // -1: no record for the destination
  };
  const Case cases[] = {{"reachable peer", CAN_BE_REACHED}, {"no record", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn("ForceForward=2\n");
    if (c.status >= 0) AddLongLivedPeer("bob", "10.7.0.3", c.status);
    FromTap(FrameTo("10.7.0.3"));
    size_t direct = 0;
    for (const std::string& raw : peer_.Drain()) direct += mstest::TypeOf(raw) == CMessageSock::DATA_PACKET;
    EXPECT_EQ(direct, 0u);
    const std::vector<Message> toServer = Messages(server_);
    size_t relayed = 0, introductions = 0;
    for (const Message& m : toServer) {
      if (m.fields.empty()) continue;
      relayed += m.fields[0] == "DataMsg";
      introductions += m.fields[0] == "IntroduceReqByIP";
    }
    EXPECT_EQ(relayed, 1u);
    EXPECT_EQ(introductions, 0u);
  }
}

// ---- Kick-out and refused fields

TEST_F(Meshwave32EngineTest, KickOutYouWithoutDuplicateAddressIsActedOn) {
  struct Case {
    const char* flag;
    ClientStatus status;
    size_t kickOutUsr;  // the answer that this login is alive
  };
  const Case cases[] = {{"1", KICKOUT_STATUS, 0}, {"0", LOGINED_STATUS, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("flag ") + c.flag);
    LogIn();
    Deliver(server_, {"KickOutYou", "grp", "usr", "0,0,0,0", "0", "7", c.flag});
    EXPECT_EQ(Status(), c.status);
    EXPECT_EQ(Messages(server_, "KickOutUsr").size(), c.kickOutUsr);
  }
}

TEST_F(Meshwave32EngineTest, RefusedFieldsAndArgumentsLeaveNoLine) {
  LogIn();
  ClearRing();
  Deliver(server_, {"KickOutYou", "grp", "usr", "0,0,0,0", "", "7", "1"});
  Deliver(server_, {"IntroduceAck", "bob", "10.7.0.3"});
  Deliver(server_, {"NetRTTTestAck", "1", "", "s1"});
  Deliver(server_, {"UpdateYourIPPort", "grp", "usr", "", "1"});
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->RecvData(new CBiDirectionBuffer(64), ACE_INET_Addr(peer_.port(), peer_.ip().c_str()));
    client_->RxContactReq(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    client_->ProcessUniCastPkt(nullptr, nullptr);
    client_->ProcessRequestPeerInfoByName("", "");
  }
  EXPECT_EQ(Status(), LOGINED_STATUS);
  // The ring works: other lines do reach it.
  Deliver(server_, {"NoSuchMessage", "x"});
  const std::string ring = Ring();
  EXPECT_NE(ring.find("Unknown msg: NoSuchMessage"), std::string::npos) << ring;
  EXPECT_EQ(ring.find("Bad paras"), std::string::npos) << ring;
}

// ---- The file logger

TEST_F(Meshwave32EngineTest, DestroyingTheClientFlushesTheFileLog) {
  CLogFile* const before = clog;
  testsupport::TempDir logDir;
  CLogFile logger;
  logger.OpenLogFile(logDir.path().c_str(), "engine");
  logger.SetLogLevel(CLogFile::INFO);
  clog = &logger;
  LogIn();
  logger.WriteLog(CLogFile::INFO, "%s", "queued while the client runs\n");
  const std::string file = logger.CurrentFileName();
  EXPECT_EQ(ReadFile(file).find("queued while the client runs"), std::string::npos);
  client_.reset();
  EXPECT_NE(ReadFile(file).find("queued while the client runs"), std::string::npos) << ReadFile(file);
  EXPECT_EQ(logger.QueuedLines(), 0u);
  clog = before;
}

// ---- The TAP device

class Meshwave32TapTest : public Meshwave32EngineTest {
 protected:
  void SetUp() override {
    Meshwave32EngineTest::SetUp();
    if (IsSkipped()) return;
    if (access(TAP_Interface::kDevicePath, R_OK | W_OK) != 0) GTEST_SKIP() << "no " << TAP_Interface::kDevicePath;
    LogIn();  // 10.7.0.2/24; test mode makes no device, the test does
  }
  void TearDown() override {
    handler_.reset();
    if (devNetHidden_) umount("/dev/net");
    PeerClientTest::TearDown();
  }

  std::unique_ptr<CTapEventHandler> MakeHandler() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return std::make_unique<CTapEventHandler>(&events_, client_.get());
  }

  // Hides the TUN/TAP device node behind an empty tmpfs (in this process's
  // own mount namespace) so that opening it fails.
  bool HideTunDevice() {
    devNetHidden_ = mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=755") == 0;
    return devNetHidden_;
  }

  PollEventHandler events_;
  std::unique_ptr<CTapEventHandler> handler_;
  bool devNetHidden_ = false;
};

TEST_F(Meshwave32TapTest, InterfaceIsSetUpInFourStepsAndKeepsTheDriversMtu) {
  handler_ = MakeHandler();
  ASSERT_NE(handler_->GetTapInterface(), nullptr);
  ASSERT_TRUE(handler_->GetTapInterface()->IsOpen());
  const taptest::InterfaceState state = taptest::ReadInterface();
  ASSERT_TRUE(state.exists);
  EXPECT_EQ(state.hwAddress, (std::vector<uint8_t>{0, 0, 10, 7, 0, 2}));
  EXPECT_EQ(state.flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
  EXPECT_EQ(state.address, "10.7.0.2");
  EXPECT_EQ(state.netmask, "255.255.255.0");
  EXPECT_EQ(state.mtu, 1500);  // the driver's; meshwave sets 1200
}

TEST_F(Meshwave32TapTest, FailedReopenLeavesTheClientRunning) {
  handler_ = MakeHandler();
  ASSERT_TRUE(handler_->GetTapInterface()->IsOpen());
  ASSERT_EQ(events_.getCount(), 1);
  ASSERT_TRUE(HideTunDevice());
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    handler_->ReInitTapInterface();
  }
  EXPECT_EQ(Status(), LOGINED_STATUS);
  EXPECT_EQ(client_->GetStopFlag(), 0);
  EXPECT_EQ(handler_->GetNicError(), 0);
  ASSERT_NE(handler_->GetTapInterface(), nullptr);
  EXPECT_FALSE(handler_->GetTapInterface()->IsOpen());
  EXPECT_EQ(events_.getCount(), 0);  // nothing stale stays registered
  EXPECT_FALSE(taptest::ReadInterface().exists);
}

}  // namespace
