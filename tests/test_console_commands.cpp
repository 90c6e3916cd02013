// The console commands against a real client in test mode, asked through a
// real console server on 127.0.0.1: the reply bytes of stat, ip, server,
// neighs and path for the state put into the client, the reply without a
// client, and the locking that keeps a handler's client alive and the event
// loop free of slow console connections.
//
// The client finds its fake relay server (a plain UDP socket on 127.0.0.1)
// through the server list, as in the login tests; the program runs in a
// network namespace of its own. Nothing runs the client's event loop: the
// test changes the client's state under its mutex while the console thread
// reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CStunClient.h"
#include "ClientTestSupport.h"
#include "ConsoleCommands.h"
#include "ConsoleLineProtocol.h"
#include "ConsoleTestSupport.h"
#include "MessageSockFixture.h"
#include "Runner.h"
#include "StunNode.h"
#include "TestSupport.h"

namespace {

using consoletest::Connection;
using consoletest::ServerThread;

const char kStoredPassword[] = "\x01" "0123456789abcdef0123456789abcdef";
const std::string kPrompt = "#> ";
const std::string kNotRunning = "meshwave is not running!\r\n";

// Sends one line and returns the reply without the prompt that follows it.
std::string Ask(Connection& c, const std::string& line) {
  if (!c.Send(line + "\r")) return "<send failed>";
  std::string got = c.ReadUntil(kPrompt);
  if (got.size() < kPrompt.size() || got.compare(got.size() - kPrompt.size(), kPrompt.size(), kPrompt) != 0)
    return "<no prompt after: " + got + ">";
  return got.substr(0, got.size() - kPrompt.size());
}

// The console with the real commands, served on a thread of the test.
class ConsoleWithCommands {
 public:
  ConsoleWithCommands() {
    ClearConsoleCommands();
    RegisterConsoleCommands();
    server_ = std::make_unique<ServerThread>();
  }
  ~ConsoleWithCommands() {
    server_.reset();
    ClearConsoleCommands();
  }
  std::unique_ptr<Connection> Connect(int receiveBuffer = 0) {
    auto c = std::make_unique<Connection>(server_->port(), receiveBuffer);
    EXPECT_EQ(c->Read(kPrompt.size()), kPrompt);
    return c;
  }

 private:
  std::unique_ptr<ServerThread> server_;
};

// Publishes a client the way the runner does, and clears it the same way.
void Publish(CStunClient* client) {
  std::lock_guard<std::mutex> lock(g_StunClientLock);
  g_pStunClient.store(client);
}

class ConsoleCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    g_TSList.clear();
    g_TSList[0] = "127.0.0.1:" + std::to_string(relay_.port());
    const int offset = testsupport::FreeUdpPort() - 19800;
    const std::string conf =
        dir_.write("client.conf", "LocalPortOffset=" + std::to_string(offset) + "\nIKeyValue=ik\n");
    client_ = std::make_unique<CStunClient>(conf.c_str(), "grp", "usr", kStoredPassword);
    ASSERT_TRUE(testsupport::WaitForIndexQuery(*client_)) << "index query did not report";
    Publish(client_.get());
    console_ = std::make_unique<ConsoleWithCommands>();
    conn_ = console_->Connect();
  }

  void TearDown() override {
    conn_.reset();
    console_.reset();
    Publish(nullptr);
    client_.reset();
    g_TSList.clear();
  }

  // Puts a peer into the client's table of `group` (made when missing).
  void AddPeer(const std::string& group, const std::string& user, const std::string& virtualIP,
               const std::string& publicIP, uint16_t port, int status) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    if (!client_->GroupExists(group.c_str())) client_->AddGroup(group.c_str());
    StunNode* node = client_->m_StunNodeMaps[group].AddStunNode(new StunNode(user, virtualIP, publicIP, port, 100));
    ASSERT_NE(node, nullptr);
    node->status = status;
  }

  void SetStatus(int status) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_iStatus = static_cast<ClientStatus>(status);
  }

  void SetWhiteList(const std::vector<std::string>& addresses) {
    client_->m_WhiteList.Clear();
    for (const std::string& a : addresses) client_->m_WhiteList.Add(inet_addr(a.c_str()));
  }

  testsupport::ManualClock clock_;
  testsupport::TempDir dir_;
  mstest::RawSocket relay_;
  std::unique_ptr<CStunClient> client_;
  std::unique_ptr<ConsoleWithCommands> console_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConsoleCommandsTest, StatNamesEveryStatus) {
  struct Case {
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {0, "init\r\n"},         {1, "logining\r\n"},   {2, "logined\r\n"},     {3, "loginfail\r\n"},
      {4, "svrquit\r\n"},      {5, "nicerror\r\n"},   {6, "kickout\r\n"},     {7, "tm_kickout\r\n"},
      {8, "overpoint\r\n"},    {9, "contactIndex\r\n"}, {10, "unknow stat\r\n"}, {-1, "unknow stat\r\n"},
      {1000, "unknow stat\r\n"},
  };
  // The state the server search left behind first.
  EXPECT_EQ(Ask(*conn_, "stat"), "logining\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SetStatus(c.status);
    EXPECT_EQ(Ask(*conn_, "stat"), c.reply);
  }
}

TEST_F(ConsoleCommandsTest, IpShowsTheVirtualAddressAndNetmask) {
  EXPECT_EQ(Ask(*conn_, "ip"), "0.0.0.0 0.0.0.0\r\n") << "before the first login";
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_IPMaskPair = IPMaskPair("10.7.0.2", "255.255.255.0");
  }
  EXPECT_EQ(Ask(*conn_, "ip"), "10.7.0.2 255.255.255.0\r\n");
  EXPECT_EQ(Ask(*conn_, "iptables -L"), "10.7.0.2 255.255.255.0\r\n");
}

TEST_F(ConsoleCommandsTest, ServerShowsTheCurrentServer) {
  EXPECT_EQ(Ask(*conn_, "server"), "127.0.0.1:" + std::to_string(relay_.port()) + "\r\n")
      << "the server that the search found";
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->GetConfig()->SetServerIP("0.0.0.0");
    client_->GetConfig()->SetServerPort(0);
  }
  EXPECT_EQ(Ask(*conn_, "server"), "0.0.0.0:0\r\n");
}

TEST_F(ConsoleCommandsTest, NeighsListsGroupsByNameAndPeersByUserName) {
  EXPECT_EQ(Ask(*conn_, "neighs"), "") << "no peers: only the prompt";
  AddPeer("grp", "bob", "10.7.0.4", "192.0.2.4", 4004, CAN_BE_REACHED);
  AddPeer("grp", "alice", "10.7.0.3", "192.0.2.3", 4003, NODE_STATUS_INIT);
  AddPeer("another", "zed", "10.8.0.9", "198.51.100.9", 65535, NODE_SEND_FAILED);
  AddPeer("another", "carol", "10.8.0.3", "198.51.100.3", 1, CAN_BE_REACHED);
  EXPECT_EQ(Ask(*conn_, "neighs"),
            "<GroupName:another, UserName:carol>: Internal:10.8.0.3, External:198.51.100.3/1, "
            "ConntionStatus:direct_conn\r\n"
            "<GroupName:another, UserName:zed>: Internal:10.8.0.9, External:198.51.100.9/65535, "
            "ConntionStatus:transfer\r\n"
            "<GroupName:grp, UserName:alice>: Internal:10.7.0.3, External:192.0.2.3/4003, "
            "ConntionStatus:transfer\r\n"
            "<GroupName:grp, UserName:bob>: Internal:10.7.0.4, External:192.0.2.4/4004, "
            "ConntionStatus:direct_conn\r\n");
}

TEST_F(ConsoleCommandsTest, NeighsCutsALongLineAt255Characters) {
  const std::string name(300, 'u');
  AddPeer("grp", name, "10.7.0.3", "192.0.2.3", 4003, CAN_BE_REACHED);
  const std::string full = "<GroupName:grp, UserName:" + name + ">: Internal:10.7.0.3, External:192.0.2.3/4003, "
                           "ConntionStatus:direct_conn\r\n";
  EXPECT_EQ(Ask(*conn_, "neighs"), full.substr(0, 255));
}

TEST_F(ConsoleCommandsTest, PathReportsThePeerOfAVirtualAddress) {
  AddPeer("grp", "reached", "10.7.0.3", "192.0.2.3", 4003, CAN_BE_REACHED);
  AddPeer("grp", "failed", "10.7.0.4", "192.0.2.4", 4004, NODE_SEND_FAILED);
  AddPeer("grp", "fresh", "10.7.0.5", "192.0.2.5", 4005, NODE_STATUS_INIT);
  AddPeer("elsewhere", "other", "10.7.0.6", "192.0.2.6", 4006, CAN_BE_REACHED);
  const std::string long70(70, '1');
  struct Case {
    const char* name;
    std::vector<std::string> whiteList;
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"reachable peer", {}, "path 10.7.0.3", "10.7.0.3 through\r\n"},
      {"peer whose send failed", {}, "path 10.7.0.4", "10.7.0.4 retransmission\r\n"},
      {"peer not heard from yet", {}, "path 10.7.0.5", "10.7.0.5 retransmission\r\n"},
      {"no such peer", {}, "path 10.7.0.99", "10.7.0.99 not conntected\r\n"},
      {"a peer of another group is not looked at", {}, "path 10.7.0.6", "10.7.0.6 not conntected\r\n"},
      {"format characters are text", {}, "path %s%n%x", "%s%n%x not conntected\r\n"},
      {"no argument", {}, "path", " not conntected\r\n"},
      {"separator only", {}, "path ", " not conntected\r\n"},
      {"any fifth character is skipped", {}, "path:10.7.0.3", "10.7.0.3 through\r\n"},
      {"argument cut to 63 characters", {}, "path " + long70, long70.substr(0, 63) + " not conntected\r\n"},
      {"outside a non-empty white list: through, whatever the peer", {"10.7.0.9"}, "path 10.7.0.4",
       "10.7.0.4 through\r\n"},
      {"inside the white list: the peer decides", {"10.7.0.4", "10.7.0.9"}, "path 10.7.0.4",
       "10.7.0.4 retransmission\r\n"},
      {"inside the white list without a peer", {"10.7.0.9"}, "path 10.7.0.9", "10.7.0.9 not conntected\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetWhiteList(c.whiteList);
    EXPECT_EQ(Ask(*conn_, c.line), c.reply);
  }
}

TEST_F(ConsoleCommandsTest, HandlerKeepsItsClientUntilItHasRead) {
  auto waiting = console_->Connect();
  std::atomic<bool> cleared{false};
  std::thread runner;
  {
    // The loop thread is busy: the handler gets the lease, then waits for
    // the client mutex.
    std::lock_guard<std::mutex> busy(client_->m_Mutex);
    client_->m_iStatus = LOGINED_STATUS;
    ASSERT_TRUE(waiting->Send("stat\r"));
    const auto deadline = testsupport::DeadlineAfterMs(10000);
    for (;;) {
      if (!g_StunClientLock.try_lock()) break;  // the handler holds the lease
      g_StunClientLock.unlock();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the handler never took the lease";
      std::this_thread::yield();
    }
    // The runner now wants to clear the pointer before deleting the client:
    // it must wait for the handler.
    runner = std::thread([&] {
      Publish(nullptr);
      cleared = true;
    });
    EXPECT_FALSE(cleared.load());
  }
  // The handler read the client it found, not a cleared or freed one.
  EXPECT_EQ(waiting->ReadUntil(kPrompt), "logined\r\n" + kPrompt);
  runner.join();
  EXPECT_TRUE(cleared.load());
  EXPECT_EQ(Ask(*waiting, "stat"), kNotRunning);
}

TEST_F(ConsoleCommandsTest, StalledConnectionHoldsUpNeitherTheClientNorOthers) {
  for (int i = 0; i < 300; ++i)
    AddPeer("grp", "peer" + std::to_string(1000 + i), "10.7.1." + std::to_string(i % 250), "192.0.2.1",
            static_cast<uint16_t>(5000 + i), CAN_BE_REACHED);
  auto stalled = console_->Connect(2048);
  for (int i = 0; i < 10; ++i)
    if (!stalled->Send("neighs\r")) break;  // dropped already
  // The client mutex is free: no handler sits in a send while holding it.
  const auto deadline = testsupport::DeadlineAfterMs(10000);
  bool acquired = false;
  while (!acquired && std::chrono::steady_clock::now() < deadline) {
    acquired = client_->m_Mutex.try_lock();
    if (!acquired) std::this_thread::yield();
  }
  ASSERT_TRUE(acquired);
  client_->m_Mutex.unlock();
  EXPECT_EQ(Ask(*conn_, "stat"), "logining\r\n");
}

// Without a client every command says so; help and quit need none.
TEST(ConsoleCommandsWithoutClient, EveryCommandRepliesNotRunning) {
  Publish(nullptr);
  ConsoleWithCommands console;
  auto c = console.Connect();
  for (const char* line : {"stat", "ip", "server", "neighs", "path 10.7.0.3", "path", "stats"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Ask(*c, line), kNotRunning);
  }
  EXPECT_EQ(Ask(*c, "help"), std::string(kConsoleHelpText));
  ASSERT_TRUE(c->Send("quit\r"));
  bool closed = false;
  EXPECT_EQ(c->ReadToEnd(&closed), "bye\r\n");
  EXPECT_TRUE(closed);
}

TEST(ConsoleCommandsWithoutClient, RegistrationOfATakenCommandIsReported) {
  ClearConsoleCommands();
  RegisterConsoleCommands();
  testing::internal::CaptureStdout();
  RegisterConsoleCommands();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "add stat error\nadd path error\nadd ip error\nadd server error\nadd neighs error\n");
  ClearConsoleCommands();
}

}  // namespace
