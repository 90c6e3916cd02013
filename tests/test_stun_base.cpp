// The client base: the event loop driven by the clock facility (a fake event
// handler stands for the descriptor wait and moves the clock by the time it
// was asked to wait), node ageing, the stop flag, lookups and removal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "CStunBase.h"
#include "CTimerHeap.h"
#include "EventHandler.h"
#include "LogGateSchedule.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

// Waits without descriptors: each wait takes exactly the time asked for on
// the manual clock (at least 1 ms, so a 0 ms wait cannot stall a window).
// `onDispatch` runs where descriptor callbacks would run: with the mutex held.
class FakeEventHandler : public EventHandler {
 public:
  int registerHandler(int, EventCallback, EventCallback, void*, int) override { return 0; }
  void removeHandler(int) override {}
  void removeAllHandlers() override {}
  void handleEvents(std::mutex& mutex, int timeoutMs) override {
    if (onWait) onWait();
    waits.push_back(timeoutMs);
    Clock::AdvanceMs(std::max(1, advanceLimitMs > 0 ? std::min(timeoutMs, advanceLimitMs) : timeoutMs));
    waitEnded();
    mutex.lock();
    if (onDispatch) onDispatch();
    mutex.unlock();
  }

  std::vector<int> waits;
  int advanceLimitMs = 0;  // > 0: a wait ends early (a descriptor was ready)
  std::function<void()> onWait;  // where the wait begins, without the mutex
  std::function<void()> onDispatch;
};

class TestBase : public CStunBase {
 public:
  explicit TestBase(const char* path) : CStunBase(path) {}
  int otherActions() override {
    ++otherActionsCalls;
    mutexHeldInOtherActions = testsupport::IsHeld(m_Mutex);
    return otherActionsResult;
  }
  void RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr&) override {
    if (packet != nullptr) packet->Release();
  }
  void GetVirtualSubnet(uint32_t* ip, uint32_t* netmask) override { *ip = *netmask = 0; }

  FakeEventHandler* UseFakeHandler() {
    auto* h = new FakeEventHandler();
    SetEventHandler(h);
    return h;
  }
  StunNode* AddNode(const char* group, const char* user, const char* vip, int life, const char* ip = "10.9.9.9",
                    uint16_t port = 4000) {
    return m_StunNodeMaps[group].AddStunNode(
        new StunNode(user, vip, ip, port, "1.1.1.1:1", "3.4.0", life, 0, nullptr, nullptr, 0));
  }

  int otherActionsCalls = 0;
  int otherActionsResult = 0;
  bool mutexHeldInOtherActions = false;
};

class StunBaseTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestBase> Make(const std::string& extra) {
    const std::string path = dir_.write("c.conf", "LocalPortOffset=" + std::to_string(offset_) + "\n" + extra);
    return std::make_unique<TestBase>(path.c_str());
  }

  testsupport::ManualClock clock_;
  testsupport::TempDir dir_;
  int offset_ = testsupport::FreeUdpPort() - 19800;
};

TEST_F(StunBaseTest, UnreadableConfigurationRunsNoPass) {
  TestBase base(dir_.file("missing.conf").c_str());
  EXPECT_EQ(base.GetStopFlag(), 1);
  base.UseFakeHandler();
  base.run();
  EXPECT_EQ(base.otherActionsCalls, 0);
}

TEST_F(StunBaseTest, EmptyPathRunsNoPass) {
  TestBase base("");
  EXPECT_EQ(base.GetStopFlag(), 1);
  base.run();
  EXPECT_EQ(base.otherActionsCalls, 0);
}

TEST_F(StunBaseTest, WithoutTimersEachWaitIsTheWindow) {
  // An interval of 0 arms no ageing timer: the heap is empty.
  auto base = Make("lifeValueCheckInterval=0\n");
  FakeEventHandler* h = base->UseFakeHandler();
  base->run_event_once();
  EXPECT_EQ(h->waits, std::vector<int>({100}));
  EXPECT_EQ(base->otherActionsCalls, 1);
  EXPECT_TRUE(base->mutexHeldInOtherActions);
}

TEST_F(StunBaseTest, WindowAlternatesTimersAndWaitsUnderTheMutex) {
  auto base = Make("lifeValueCheckInterval=0\n");
  FakeEventHandler* h = base->UseFakeHandler();
  struct Ctx {
    TestBase* base;
    int fired = 0;
    bool held = true;
  } ctx{base.get()};
  base->m_pTimerHeap->addTimer(
      30,
      [](void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        ++c->fired;
        c->held = c->held && testsupport::IsHeld(c->base->m_Mutex);
      },
      &ctx, 0);
  base->run_event_once();
  // Waits of 30 ms until the 100 ms window is over; the timer fired at 30,
  // 60 and 90 ms, each time with the client mutex held.
  EXPECT_EQ(h->waits, std::vector<int>({30, 30, 30, 30}));
  EXPECT_EQ(ctx.fired, 3);
  EXPECT_TRUE(ctx.held);
}

TEST_F(StunBaseTest, AReadyDescriptorShortensTheWaitNotTheWindow) {
  auto base = Make("lifeValueCheckInterval=0\n");
  FakeEventHandler* h = base->UseFakeHandler();
  h->advanceLimitMs = 40;
  bool held = false;
  h->onDispatch = [&] { held = testsupport::IsHeld(base->m_Mutex); };
  base->run_event_once();
  EXPECT_EQ(h->waits, std::vector<int>({100, 100, 100}));  // 40 + 40 + 40 ms
  EXPECT_TRUE(held);
}

TEST_F(StunBaseTest, APassLastsUntilTheNextTimerDeadline) {
  auto base = Make("lifeValueCheckInterval=10000\n");
  FakeEventHandler* h = base->UseFakeHandler();
  const int64_t start = Clock::NowMs();
  base->run_event_once();
  EXPECT_EQ(h->waits, std::vector<int>({10000}));
  EXPECT_EQ(Clock::NowMs() - start, 10000);
}

TEST_F(StunBaseTest, StopDuringAWaitEndsTheWindowButNotThePass) {
  auto base = Make("lifeValueCheckInterval=0\n");
  FakeEventHandler* h = base->UseFakeHandler();
  h->advanceLimitMs = 1;
  h->onDispatch = [&] { base->SetStopFlag(); };
  base->run();  // returns after this one pass
  EXPECT_EQ(h->waits.size(), 1u);
  EXPECT_EQ(base->otherActionsCalls, 1);
}

// One wake reads the clock once: its callbacks share the reading taken as
// the wait ended, and the window goes on from it.
TEST_F(StunBaseTest, TheCallbacksOfAWakeShareOneReadingOfTheClock) {
  auto base = Make("lifeValueCheckInterval=0\n");
  FakeEventHandler* h = base->UseFakeHandler();
  h->advanceLimitMs = 40;
  std::vector<int64_t> afterWait, first, second;
  h->onDispatch = [&] {
    afterWait.push_back(Clock::NowUs());
    first.push_back(Clock::WakeNowUs());
    Clock::AdvanceMs(15);  // a callback's own work takes time
    second.push_back(Clock::WakeNowUs());
  };
  const int64_t start = Clock::NowUs();
  base->run_event_once();
  // The readings are taken at 40, 95 and 150 ms; the window goes on from
  // them, not from the clock after the callbacks (55 and 110 ms), so it
  // takes three wakes.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first, afterWait);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first[2] - start, 150 * 1000);
  // Outside a wake the clock is read afresh.
  const int64_t now = Clock::NowUs();
  EXPECT_EQ(Clock::WakeNowUs(), now);
  Clock::AdvanceMs(1);
  EXPECT_EQ(Clock::WakeNowUs(), now + 1000);
}

// A wake with no timer due takes the client mutex once, for its callbacks:
// another thread that holds it (the index worker, the console) does not hold
// up the wait.
TEST_F(StunBaseTest, AWakeWithNothingDueWaitsWithoutTakingTheMutexFirst) {
  auto base = Make("lifeValueCheckInterval=10000\n");  // armed, due in 10 s
  FakeEventHandler* h = base->UseFakeHandler();
  std::atomic<bool> waiting{false};
  h->onWait = [&] { waiting = true; };
  base->m_Mutex.lock();
  std::thread loop([&] { base->RunWake(Clock::NowUs()); });
  const auto deadline = testsupport::DeadlineAfterMs(10000);
  while (!waiting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool reached = waiting;
  base->m_Mutex.unlock();
  loop.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(h->waits, std::vector<int>({10000}));
}

// The slot of `category` in this process's log segment, to be written as
// another process writes it: behind the manager's back.
VXLogCategorySlot& SlotInSegment(uint8_t category) {
  auto* header = const_cast<VXLogHeader*>(static_cast<CVXLOGManagerImp*>(GetLogManager())->Header());
  return header->slots[category];
}

// Another process may write a threshold into the log segment while the loop
// waits: the wake that ends the wait runs on it, callbacks included, both
// ways.
TEST_F(StunBaseTest, ThresholdsWrittenFromOutsideDuringAWaitGovernTheWakeThatEndsIt) {
  auto base = Make("lifeValueCheckInterval=0\n");  // each pass: one wait of 100 ms
  FakeEventHandler* h = base->UseFakeHandler();
  LogCategory cat("GateWait");
  const uint8_t id = cat.Get();
  ASSERT_NE(id, VXLog::kNoCategory);
  VXLogCategorySlot& slot = SlotInSegment(id);
  struct Case {
    const char* what;
    uint8_t writtenDuringTheWait;
    bool traceWritten;  // every other category stays at INFO
  };
  const Case cases[] = {{"lowered to TRACE", TRACE, true}, {"raised back to INFO", INFO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h->onWait = [&] { slot.level = c.writtenDuringTheWait; };
    int gate = -1;
    int written = -1;
    h->onDispatch = [&] {
      gate = VXLog::g_lowestLevel.load();
      testsupport::LogCapture capture;
      VXLOG(id, TRACE, "%s", "a callback of the wake");
      written = capture.Count("a callback of the wake");
    };
    base->run_event_once();
    EXPECT_EQ(gate, c.traceWritten ? TRACE : INFO);
    EXPECT_EQ(written, c.traceWritten ? 1 : 0);
  }
  slot.level = VXLog::kDefaultLevel;
  RefreshLogLevelGate();
}

// When the loop reads the thresholds: after a wait of a millisecond or more,
// and every 100 ms while it wakes more often than that.
TEST(LogGateScheduleTest, ReadsAfterAWaitAndAtLeastEveryTenthOfASecond) {
  struct Step {
    const char* what;
    int64_t atUs;
    bool due;
  };
  const int64_t t0 = 1700000000LL * 1000000;
  const Step steps[] = {
      {"the first wake", t0, true},
      {"10 us later", t0 + 10, false},
      {"after 999 us", t0 + 1009, false},
      {"after 1 ms", t0 + 2009, true},
      {"the clock set back", t0 + 5, true},
      {"10 us later again", t0 + 15, false},
      {"after a second", t0 + 1000015, true},
  };
  LogGateSchedule schedule;
  for (const Step& step : steps) EXPECT_EQ(schedule.DueAt(step.atUs), step.due) << step.what;

  // A busy loop, a wake every 500 us for a second: a read every 100 ms.
  std::vector<int64_t> reads;
  const int64_t busy = t0 + 2000000;
  for (int64_t at = busy; at < busy + 1000000; at += 500)
    if (schedule.DueAt(at)) reads.push_back(at - busy);
  std::vector<int64_t> expected;
  for (int64_t at = 0; at < 1000000; at += LogGateSchedule::kEveryUs) expected.push_back(at);
  EXPECT_EQ(reads, expected);
}

TEST(WakeScope, ReadsTheClockOnceWhenFirstAskedAndOnlyOnItsThread) {
  testsupport::ManualClock clock;
  const int64_t t0 = Clock::NowUs();
  {
    Clock::WakeScope outer;
    Clock::AdvanceMs(1);  // nothing asked yet: the reading is taken later
    EXPECT_EQ(Clock::WakeNowUs(), t0 + 1000);
    Clock::AdvanceMs(1);
    EXPECT_EQ(outer.NowUs(), t0 + 1000);
    timeval tv;
    Clock::WakeNow(&tv);
    EXPECT_EQ(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec, t0 + 1000);
    // Another thread reads the clock as it is.
    int64_t elsewhere = 0;
    std::thread([&] { elsewhere = Clock::WakeNowUs(); }).join();
    EXPECT_EQ(elsewhere, t0 + 2000);
    {
      Clock::WakeScope inner;  // a wake of its own
      EXPECT_EQ(Clock::WakeNowUs(), t0 + 2000);
      Clock::AdvanceMs(1);
      EXPECT_EQ(inner.NowUs(), t0 + 2000);
    }
    EXPECT_EQ(Clock::WakeNowUs(), t0 + 1000);  // the outer wake's reading again
  }
  EXPECT_EQ(Clock::WakeNowUs(), t0 + 3000);
}

TEST_F(StunBaseTest, OtherActionsNonzeroStopsAfterThePass) {
  auto base = Make("lifeValueCheckInterval=0\n");
  base->UseFakeHandler();
  base->otherActionsResult = -1;
  base->run();
  EXPECT_EQ(base->otherActionsCalls, 1);
  EXPECT_EQ(base->GetStopFlag(), 1);
}

// The data-packet copies are resent before the 100 ms window and the reliable
// messages after it: a copy whose life ends inside the window still goes out,
// and a message that falls due inside the window is retransmitted in the
// same pass.
TEST_F(StunBaseTest, ResendStepsRunAroundTheWindow) {
  auto base = Make("lifeValueCheckInterval=0\n");
  base->UseFakeHandler();  // each pass: one 100 ms wait, no descriptor
  uint16_t port = 0;
  base->m_pMSGSock = new CMessageSock(port, nullptr, nullptr, nullptr, nullptr);

  // The receiving end on the loopback.
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t rxPort = ntohs(addr.sin_port);
  // The type letters of the datagrams received so far, in order.
  auto drain = [&] {
    std::string types;
    char buf[2048];
    ssize_t got;
    while ((got = recv(rx, buf, sizeof(buf), MSG_DONTWAIT)) > 0) types += got > 15 ? buf[15] : '?';
    return types;
  };

  // A data packet with one queued copy, which lives 800 ms.
  CBiDirectionString packet(2000);
  packet.push_end("STUN;000000000;D;peer;P;1;x;");
  base->m_pMSGSock->SendDataPacket(&packet, "127.0.0.1", rxPort, 0, 2);
  EXPECT_EQ(drain(), "D");
  clock_.advanceMs(300);
  // A reliable message, retransmitted once more than 500 ms passed.
  CBiDirectionString msg(2000);
  msg.push_end("Hello;");
  ASSERT_GT(base->m_pMSGSock->SendMessage(&msg, 'R', "127.0.0.1", rxPort, 0, 30, nullptr), 0);
  EXPECT_EQ(drain(), "R");

  // Pass start: the copy is 750 ms old, the message 450 ms; at the end of the
  // window they are 850 ms and 550 ms.
  clock_.advanceMs(450);
  base->run_event_once();
  EXPECT_EQ(drain(), "DR");
  EXPECT_EQ(base->m_pMSGSock->DataPacketBacklogSize(), 0u);
  close(rx);
  const CReliableMsgQueue* q = base->m_pMSGSock->FindQueue("127.0.0.1", rxPort);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Head()->m_SentCount, 2);
}

TEST_F(StunBaseTest, LoopAgesNodesAtTheConfiguredInterval) {
  auto base = Make("lifeValueCheckInterval=10000\nmaxLifeValue=100\n");
  base->UseFakeHandler();
  base->AddNode("g", "quiet", "10.0.0.2", 5);
  base->AddNode("g", "alive", "10.0.0.3", 100);
  // Each pass waits up to the next tick, so the tick fires in the next pass.
  base->run_event_once();
  EXPECT_EQ(base->GetStunNode("g", "quiet")->m_iLifeValue, 5);
  base->run_event_once();
  ASSERT_NE(base->GetStunNode("g", "quiet"), nullptr);
  EXPECT_EQ(base->GetStunNode("g", "quiet")->m_iLifeValue, -5);
  base->run_event_once();
  EXPECT_EQ(base->GetStunNode("g", "quiet"), nullptr);
  EXPECT_EQ(base->GetStunNodeByIP("g", "10.0.0.2"), nullptr);
  ASSERT_NE(base->GetStunNode("g", "alive"), nullptr);
  EXPECT_EQ(base->GetStunNode("g", "alive")->m_iLifeValue, 80);
}

TEST_F(StunBaseTest, AgeingTicks) {
  struct Case {
    const char* name;
    int interval;
    int life;
    int ticks;
    bool present;
    int lifeAfter;
  };
  const Case cases[] = {
      {"positive life survives its first tick", 10000, 5, 1, true, -5},
      {"removed at the tick that finds it at or below 0", 10000, 5, 2, false, 0},
      {"life exactly 0 goes at the next tick", 10000, 0, 1, false, 0},
      {"below one second no life is ever taken", 999, 5, 50, true, 5},
      {"truncating division of the interval", 2500, 5, 2, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = Make("lifeValueCheckInterval=" + std::to_string(c.interval) + "\n");
    base->AddNode("g", "n", "10.0.0.2", c.life);
    for (int i = 0; i < c.ticks; ++i) CStunBase::AgeNodes(base.get());
    StunNode* node = base->GetStunNode("g", "n");
    EXPECT_EQ(node != nullptr, c.present);
    if (node != nullptr) EXPECT_EQ(node->m_iLifeValue, c.lifeAfter);
  }
}

TEST_F(StunBaseTest, OneTickRemovesEveryExpiredNodeOfEveryGroup) {
  auto base = Make("");
  base->AddNode("a", "x", "10.0.0.1", 0);
  base->AddNode("a", "y", "10.0.0.2", -3);
  base->AddNode("a", "z", "10.0.0.3", 50);
  base->AddNode("b", "x", "10.0.0.1", 0);
  CStunBase::AgeNodes(base.get());
  EXPECT_EQ(base->m_StunNodeMaps["a"].size(), 1u);
  EXPECT_NE(base->GetStunNode("a", "z"), nullptr);
  EXPECT_TRUE(base->m_StunNodeMaps["b"].empty());
  CStunBase::AgeNodes(nullptr);  // a timer without its object does nothing
}

TEST_F(StunBaseTest, WithoutEventHandlerNoTimerRuns) {
  auto base = Make("lifeValueCheckInterval=1000\n");
  base->AddNode("g", "n", "10.0.0.2", 0);
  clock_.advanceMs(5000);
  base->run_event_once();  // sleeps instead of serving timers
  EXPECT_NE(base->GetStunNode("g", "n"), nullptr);
  EXPECT_EQ(base->otherActionsCalls, 1);
}

TEST_F(StunBaseTest, Lookups) {
  auto base = Make("");
  StunNode* n = base->AddNode("g", "bob", "10.0.0.7", 10);
  base->m_StunNodeMaps["empty"];

  StunNode* found = nullptr;
  CStunNodeMap* table = nullptr;
  EXPECT_EQ(base->LookupNode("g", "bob", &found, &table), 1);
  EXPECT_EQ(found, n);
  EXPECT_EQ(table, &base->m_StunNodeMaps["g"]);
  EXPECT_EQ(base->LookupNode(std::string("g"), std::string("bob")), 1);

  // The table is given as soon as the group is found, even without the node.
  table = nullptr;
  found = nullptr;
  EXPECT_EQ(base->LookupNode("g", "alice", &found, &table), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(table, &base->m_StunNodeMaps["g"]);

  EXPECT_EQ(base->LookupNode(nullptr, "bob"), 0);
  EXPECT_EQ(base->LookupNode("g", nullptr), 0);
  EXPECT_EQ(base->LookupNode("nogroup", "bob"), 0);

  EXPECT_EQ(base->LookupNodeByIP("g", "10.0.0.7", &found), 1);
  EXPECT_EQ(found, n);
  EXPECT_EQ(base->LookupNodeByIP("g", "10.0.0.7"), 0);  // nowhere to put it
  EXPECT_EQ(base->LookupNodeByIP("empty", "10.0.0.7", &found), 0);
  EXPECT_EQ(base->LookupNodeByIP(nullptr, "10.0.0.7", &found), 0);
  EXPECT_EQ(base->LookupNodeByIP("g", nullptr, &found), 0);

  EXPECT_EQ(base->GetStunNode("g", "bob"), n);
  EXPECT_EQ(base->GetStunNodeByIP("g", "10.0.0.7"), n);
  EXPECT_EQ(base->GetStunNodeByIP("g", "10.0.0.8"), nullptr);

  found = nullptr;
  ASSERT_NE(base->GetNodeNameByIP("g", "10.0.0.7", &found), nullptr);
  EXPECT_STREQ(base->GetNodeNameByIP("g", "10.0.0.7"), "bob");
  EXPECT_EQ(found, n);
  EXPECT_EQ(base->GetNodeNameByIP("g", ""), nullptr);
  EXPECT_EQ(base->GetNodeNameByIP("", "10.0.0.7"), nullptr);
  EXPECT_EQ(base->GetNodeNameByIP("g", "10.0.0.9"), nullptr);
}

TEST_F(StunBaseTest, TouchAndKickOut) {
  auto base = Make("maxLifeValue=300\n");
  base->AddNode("g", "a", "10.0.0.1", 3, "192.0.2.1", 5000);
  base->AddNode("g", "b", "10.0.0.2", 3, "192.0.2.1", 5000);
  base->AddNode("h", "c", "10.0.0.3", 3, "192.0.2.1", 5000);
  base->AddNode("h", "d", "10.0.0.4", 3, "192.0.2.2", 5000);

  base->TouchNode("g", "a");
  EXPECT_EQ(base->GetStunNode("g", "a")->m_iLifeValue, 300);
  base->TouchNode("g", "missing");
  base->TouchNode(nullptr, "a");

  // Only the first match in map order.
  base->GetStunNode("g", "a")->m_iLifeValue = 3;
  base->TouchNodeByAddress("192.0.2.1", 5000);
  EXPECT_EQ(base->GetStunNode("g", "a")->m_iLifeValue, 300);
  EXPECT_EQ(base->GetStunNode("g", "b")->m_iLifeValue, 3);

  base->KickOut("g", "missing");
  base->KickOut(nullptr, "a");
  base->KickOut("nogroup", "a");
  EXPECT_EQ(base->m_StunNodeMaps["g"].size(), 2u);
  base->KickOut("g", "a");
  EXPECT_EQ(base->GetStunNode("g", "a"), nullptr);
  EXPECT_EQ(base->GetStunNodeByIP("g", "10.0.0.1"), nullptr);

  // Every group, every matching node; the port must match too.
  base->KickOutByAddress("192.0.2.1", 5001);
  EXPECT_NE(base->GetStunNode("g", "b"), nullptr);
  base->KickOutByAddress("192.0.2.1", 5000);
  EXPECT_EQ(base->GetStunNode("g", "b"), nullptr);
  EXPECT_EQ(base->GetStunNode("h", "c"), nullptr);
  EXPECT_NE(base->GetStunNode("h", "d"), nullptr);
}

TEST_F(StunBaseTest, SendMessageToNodeGoesOnlyToAKnownPeer) {
  auto base = Make("");
  auto* handler = new PollEventHandler();
  base->m_pEventHandler = handler;
  uint16_t port = 0;  // any free port
  base->m_pMSGSock = new CMessageSock(port, handler, nullptr, nullptr, nullptr);
  base->AddNode("g", "peer", "10.0.0.5", 10, "127.0.0.1", 9);

  auto send = [&](const char* group, const char* user) {
    CBiDirectionString msg(2000);
    msg.push_end("Hello;");
    base->SendMessageToNode(&msg, 'R', group, user);
  };
  send("g", "nobody");
  send("other", "peer");
  send("g", nullptr);
  EXPECT_EQ(base->m_pMSGSock->QueueCount(), 0u);
  send("g", "peer");
  const CReliableMsgQueue* q = base->m_pMSGSock->FindQueue("127.0.0.1", 9);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ(q->Head()->m_MaxCount, 30);
}

TEST(GetPathBeforeBackslash, Cases) {
  struct Case {
    const char* path;
    int len;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\dir\\file.conf", 100, "C:\\dir"},
      {"nobackslash", 100, ""},
      {"\\leading", 100, ""},
      {"abcdef\\x", 4, "abc"},
      {"abc\\x", 4, "abc"},
      {"ab\\x", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char out[128];
    memset(out, 'Z', sizeof(out));
    GetPathBeforeBackslash(c.path, out, c.len);
    EXPECT_STREQ(out, c.expected);
  }
  char out[4] = "xyz";
  GetPathBeforeBackslash("a\\b", out, 0);
  GetPathBeforeBackslash(nullptr, out, 4);
  EXPECT_STREQ(out, "xyz");
}

}  // namespace
