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
// namespace makes the resolver's only name server. Every program of these
// tests runs in a network namespace of its own.
#include <ace/Guard_T.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <algorithm>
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

// The resolver's configuration, made once before the first test: only the
// name server on 127.0.0.1, one attempt, a long time-out (so that a query
// the stand-in holds back stays unanswered for the whole test).
class LocalNameServerOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    const char kConf[] = "nameserver 127.0.0.1\noptions attempts:1 timeout:30\n";
    if (!testsupport::EnterPrivateTmpAndRun()) return;
    struct stat st;
    if (lstat("/etc/resolv.conf", &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      std::ofstream("/tmp/resolv.conf") << kConf;
      ok = mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    } else if (S_ISLNK(st.st_mode)) {
      // A link into /run or /tmp, which are this process's own now.
      char target[512] = "";
      const ssize_t n = readlink("/etc/resolv.conf", target, sizeof(target) - 1);
      const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
      if (path.rfind("/run/", 0) != 0 && path.rfind("/tmp/", 0) != 0) return;
      testsupport::RunProcess({"mkdir", "-p", path.substr(0, path.rfind('/'))});
      std::ofstream(path) << kConf;
      ok = true;
    }
  }
  static bool ok;
};
bool LocalNameServerOnly::ok = false;
const auto* const kNameServer = ::testing::AddGlobalTestEnvironment(new LocalNameServerOnly);

// A name server on 127.0.0.1:53, on a thread of its own. It holds back the
// first query for one name until the test releases it with an address, and
// answers every other query at once with "no such name".
class NameServerStandIn {
 public:
  explicit NameServerStandIn(std::string held) : held_(std::move(held)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~NameServerStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }
  bool HeldQueryArrived() const { return heldArrived_.load(); }
  // Answers the held query (now or when it comes) with `address`.
  void Release(const char* address) {
    std::lock_guard<std::mutex> lock(mu_);
    address_ = address;
    released_ = true;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      const std::vector<uint8_t> query(buf, buf + n);
      if (heldArrived_ || Name(query) != held_) {
        Reply(query, from, nullptr);
        continue;
      }
      heldArrived_ = true;
      while (!stop_ && !Released()) std::this_thread::yield();
      std::lock_guard<std::mutex> lock(mu_);
      Reply(query, from, address_.c_str());
    }
  }
  bool Released() {
    std::lock_guard<std::mutex> lock(mu_);
    return released_;
  }
  // The question's name as dotted text.
  static std::string Name(const std::vector<uint8_t>& query) {
    std::string name;
    for (size_t at = 12; at < query.size() && query[at] != 0; at += query[at] + 1u) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&query[at + 1]),
                  std::min<size_t>(query[at], query.size() - at - 1));
    }
    return name;
  }
  // The answer: one A record with `address`, or "no such name" for null.
  void Reply(const std::vector<uint8_t>& query, const sockaddr_in& to, const char* address) {
    // The question ends after its name and its type and class.
    size_t end = 12;
    while (end < query.size() && query[end] != 0) end += query[end] + 1u;
    end += 5;
    if (end > query.size()) return;
    std::vector<uint8_t> reply(query.begin(), query.begin() + static_cast<long>(end));
    reply[2] = 0x81;                               // a response, recursion desired
    reply[3] = address != nullptr ? 0x80 : 0x83;  // recursion available; no error or no such name
    reply[6] = 0;
    reply[7] = address != nullptr ? 1 : 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (address != nullptr) {
      const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.insert(reply.end(), record, record + sizeof(record));
      in_addr addr{};
      inet_pton(AF_INET, address, &addr);
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&addr);
      reply.insert(reply.end(), bytes, bytes + 4);
    }
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  const std::string held_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> heldArrived_{false};
  std::mutex mu_;
  bool released_ = false;
  std::string address_;
  std::thread thread_;
};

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
    ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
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
    ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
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
  ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
  EXPECT_EQ(client_->GetConfig()->GetLocalPort(), client_->m_pMSGSock->GetPort());
  EXPECT_EQ(client_->m_iStatus, LOGINING_STATUS);
}

// An index answer that names its server by a host name: while the name
// server keeps the client waiting, the client mutex stays free (the loop runs
// its timers and peer traffic), and the login goes to the address the name
// server finally gives.
TEST_F(LoopThreadTest, ServerNameIsResolvedWithoutHoldingTheClient) {
  if (!LocalNameServerOnly::ok) GTEST_SKIP() << "needs root: the resolver is pointed at a stand-in";
  NameServerStandIn names("relay.meshwave.test");
  ASSERT_TRUE(names.bound());
  SearchAgain("relay.meshwave.test:" + std::to_string(server_.port()), 0);
  ASSERT_TRUE(Eventually([&] { return names.HeldQueryArrived(); }));

  // Taken from another thread, so that a mutex held for the whole lookup
  // shows as a lock that does not come, not as a test that hangs.
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
    taken = true;
  });
  const bool takenWhileResolving = Eventually([&] { return taken.load(); });
  names.Release("127.0.0.1");
  taker.join();
  EXPECT_TRUE(takenWhileResolving) << "the client mutex was held while the name was resolved";

  ASSERT_TRUE(Eventually([&] { return RegistersReceived() >= 1; }));
  ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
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
