// The client with its event loop running on a thread of its own, as in the
// program, beside the threads that reach into it: the index worker, whose
// answer may make the client move its message socket and may name a server
// by a host name that takes long to resolve, and a stop signal.
//
// These tests are also built with ThreadSanitizer (see MESHWAVE_TSAN): a
// descriptor change made off the loop thread while the loop waits on the
// same table shows there as a data race.
//
// The relay server is a plain UDP socket on 127.0.0.1; the name server is a
// stand-in on 127.0.0.1:53, which this test program's private mount
// namespace makes the resolver's only name server (NameServerStandIn.h).
// Every program of these tests runs in a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CMessageSock.h"
#include "CStunClient.h"
#include "ClientTestSupport.h"
#include "MessageSockFixture.h"
#include "NameServerStandIn.h"
#include "Runner.h"
#include "TestSupport.h"

namespace {

const std::chrono::milliseconds kPatience(testsupport::ScaledMs(20000));

// Polls `done` until it holds or kPatience of real time has passed.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The resolver of this test program asks the stand-in on 127.0.0.1 alone.
const auto* const kResolver = ::testing::AddGlobalTestEnvironment(new testsupport::PrivateResolver);

class LoopThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    g_TSList.clear();
    g_TSList[0] = "127.0.0.1:" + std::to_string(server_.port());
    const int offset = testsupport::FreeUdpPort() - 19800;
    ASSERT_GE(offset, 0);
    // No login time-out while a test runs: only the test starts queries.
    const std::string conf =
        dir_.write("client.conf", "LocalPortOffset=" + std::to_string(offset) + "\nloginTimerout=600000\n");
    client_ = std::make_unique<CStunClient>(conf.c_str(), "grp", "usr", "\x01secret");
    ASSERT_TRUE(testsupport::WaitForIndexQuery(*client_));
    server_.Drain();
    loop_ = std::thread([this] {
      client_->run();
      loopEnded_ = true;
    });
  }

  void TearDown() override {
    if (client_ != nullptr) client_->Stop();
    if (loop_.joinable()) loop_.join();
    client_.reset();
    g_TSList.clear();
  }

  // Starts a new server search from the test thread, as another thread that
  // holds the client mutex may.
  void SearchAgain(const std::string& listed, int loginCount) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    g_TSList.clear();
    g_TSList[0] = listed;
    client_->m_iLoginCount = loginCount;
    client_->ServerQuit();
  }

  // Register messages that reached the server so far.
  int RegistersReceived() {
    for (const std::string& raw : server_.Drain())
      if (raw.find(";Register;") != std::string::npos) ++registers_;
    return registers_;
  }

  uint16_t LocalPort() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_pMSGSock->GetPort();
  }

  testsupport::TempDir dir_;
  mstest::RawSocket server_;
  std::unique_ptr<CStunClient> client_;
  std::thread loop_;
  std::atomic<bool> loopEnded_{false};
  int registers_ = 0;
};

// The fourth Register moves the socket while the loop runs: the loop thread
// does it, and the server gets Register from the new port.
TEST_F(LoopThreadTest, AnswerThatMovesTheSocketIsActedOnByTheRunningLoop) {
  const uint16_t before = LocalPort();
  SearchAgain("127.0.0.1:" + std::to_string(server_.port()), 3);
  ASSERT_TRUE(Eventually([&] { return RegistersReceived() >= 1; }));
  EXPECT_GT(LocalPort(), before);
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  EXPECT_EQ(client_->GetConfig()->GetLocalPort(), client_->m_pMSGSock->GetPort());
  EXPECT_EQ(client_->m_iStatus, LOGINING_STATUS);
}

// An index answer that names its server by a host name: while the name
// server keeps the client waiting, the client mutex stays free (the loop runs
// its timers and peer traffic), and the login goes to the address the name
// server finally gives.
TEST_F(LoopThreadTest, ServerNameIsResolvedWithoutHoldingTheClient) {
  if (!testsupport::PrivateResolver::ok) SKIP_WITHOUT_ROOT("the resolver is pointed at a stand-in");
  testsupport::NameServerStandIn names;
  names.Hold("relay.meshwave.test");
  ASSERT_TRUE(names.bound());
  SearchAgain("relay.meshwave.test:" + std::to_string(server_.port()), 0);
  ASSERT_TRUE(Eventually([&] { return names.HeldQueryArrived(); }));

  // Taken from another thread, so that a mutex held for the whole lookup
  // shows as a lock that does not come, not as a test that hangs.
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    taken = true;
  });
  const bool takenWhileResolving = Eventually([&] { return taken.load(); });
  names.Release("127.0.0.1");
  taker.join();
  EXPECT_TRUE(takenWhileResolving) << "the client mutex was held while the name was resolved";

  ASSERT_TRUE(Eventually([&] { return RegistersReceived() >= 1; }));
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  EXPECT_STREQ(client_->GetConfig()->GetServerIP(), "127.0.0.1");
  EXPECT_EQ(client_->GetConfig()->GetServerPort(), server_.port());
}

// SIGINT through the program's own handler ends the loop running on its
// thread.
TEST_F(LoopThreadTest, StopSignalEndsTheRunningLoop) {
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGINT, &action, &saved), 0);
  g_pStunClient.store(client_.get());
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  const bool ended = Eventually([&] { return loopEnded_.load(); });
  {
    std::lock_guard<std::mutex> lock(g_StunClientLock);
    g_pStunClient.store(nullptr);
  }
  sigaction(SIGINT, &saved, nullptr);
  EXPECT_TRUE(ended);
  EXPECT_EQ(client_->GetStopFlag(), 1);
}

}  // namespace
