// The timer heap, driven by a manual clock: nothing here waits for real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CTimerHeap.h"
#include "Clock.h"
#include "TestSupport.h"

using testsupport::ManualClock;

namespace {

class TimerHeapTest : public ::testing::Test {
 public:  // the callbacks' actions reach the heap through the fixture
  // One armed timer: what its callback records, and what it then does.
  struct Probe {
    TimerHeapTest* test = nullptr;
    int id = 0;
    int fired = 0;
    std::function<void(Probe&)> action;
    TimerHandle* handle = nullptr;
  };

  static void OnTimer(void* arg) {
    Probe* p = static_cast<Probe*>(arg);
    ++p->fired;
    p->test->order_.push_back(p->id);
    if (p->action) p->action(*p);
  }

  // Arms a timer whose callback records `id` in order_.
  Probe& Arm(int id, int intervalMs, int once = 1, std::function<void(Probe&)> action = nullptr) {
    probes_.push_back(std::make_unique<Probe>());
    Probe& p = *probes_.back();
    p.test = this;
    p.id = id;
    p.action = std::move(action);
    p.handle = heap_.addTimer(intervalMs, &OnTimer, &p, once);
    EXPECT_NE(p.handle, nullptr);
    return p;
  }

  ManualClock clock_;
  CTimerHeap heap_;
  std::vector<std::unique_ptr<Probe>> probes_;
  std::vector<int> order_;
};

void Nothing(void*) {}

TEST_F(TimerHeapTest, RefusesNonPositiveIntervalsAndNullCallbacks) {
  struct Case {
    int interval;
    TimerCallback callback;
  };
  const Case cases[] = {{0, &Nothing}, {-1, &Nothing}, {INT_MIN, &Nothing}, {10, nullptr}, {0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(heap_.addTimer(c.interval, c.callback, nullptr, 1), nullptr);
    EXPECT_EQ(heap_.addTimer(c.interval, c.callback, nullptr, 0), nullptr);
  }
  EXPECT_EQ(heap_.getCount(), 0u);
  EXPECT_EQ(heap_.getCapacity(), 0u);  // nothing was even made room for
  clock_.advanceMs(100000);
  EXPECT_EQ(heap_.processTimers(), -1);
}

TEST_F(TimerHeapTest, ArrayStartsAtEightAndDoublesWithoutShrinking) {
  EXPECT_EQ(heap_.getCapacity(), 0u);
  std::vector<TimerHandle*> handles;
  const struct {
    int timers;
    uint32_t capacity;
  } steps[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}};
  for (const auto& s : steps) {
    while (static_cast<int>(handles.size()) < s.timers)
      handles.push_back(heap_.addTimer(1000 + static_cast<int>(handles.size()), &Nothing, nullptr, 1));
    EXPECT_EQ(heap_.getCount(), static_cast<uint32_t>(s.timers));
    EXPECT_EQ(heap_.getCapacity(), s.capacity) << "after " << s.timers << " timers";
  }
  for (TimerHandle* h : handles) heap_.cancelTimer(h);
  EXPECT_EQ(heap_.getCount(), 0u);
  EXPECT_EQ(heap_.getCapacity(), 32u);
}

TEST_F(TimerHeapTest, WaitUntilTheNextDeadlineIsTruncatedToWholeMilliseconds) {
  // The head is due 1000 ms after it was armed; the clock moves by
  // microseconds between the calls.
  const struct {
    int64_t atUs;  // since the timer was armed
    int result;
    int fired;
  } cases[] = {
      {0, 1000, 0},        {400, 999, 0},  // 999.6 ms left
      {999000, 1, 0},      {999600, 0, 0},  // due in 0.4 ms: wait 0, fire nothing
      {999999, 0, 0},      {1000000, 0, 1},  // due exactly at the deadline
      {1000001, -1, 1},
  };
  Probe& p = Arm(1, 1000);
  int64_t at = 0;
  for (const auto& c : cases) {
    Clock::Advance(c.atUs - at);
    at = c.atUs;
    SCOPED_TRACE(c.atUs);
    EXPECT_EQ(heap_.processTimers(), c.result);
    EXPECT_EQ(p.fired, c.fired);
  }
}

// The loop decides without the mutex whether anything is due, from the
// published earliest deadline: after every kind of change it must be the
// earliest deadline of the heap, and when it lies ahead, processTimers must
// run nothing and return exactly the wait computed from it.
TEST_F(TimerHeapTest, PublishedDeadlineFollowsEveryChange) {
  const int64_t t0 = Clock::NowUs();
  auto expectPublished = [&](int64_t deadline, const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(heap_.NextDeadlineUs(), deadline);
    const int64_t now = Clock::NowUs();
    if (deadline > now) {
      const int fired = static_cast<int>(order_.size());
      const int expected = deadline == CTimerHeap::kNoDeadline ? -1 : CTimerHeap::WaitMs(deadline - now);
      EXPECT_EQ(heap_.processTimers(), expected);
      EXPECT_EQ(static_cast<int>(order_.size()), fired);
    }
  };
  expectPublished(CTimerHeap::kNoDeadline, "nothing armed");
  Probe& later = Arm(1, 500);
  expectPublished(t0 + 500000, "armed");
  Probe& sooner = Arm(2, 200, 0);
  expectPublished(t0 + 200000, "an earlier one armed");
  heap_.cancelTimer(sooner.handle);
  expectPublished(t0 + 500000, "the earlier one cancelled");
  Arm(3, 100, 1, [&](Probe& self) {
    // A callback arms one and ends another.
    self.test->heap_.cancelTimer(later.handle);
    self.test->Arm(4, 700);
  });
  Clock::AdvanceMs(100);
  EXPECT_EQ(heap_.processTimers(), 700);
  expectPublished(t0 + 800000, "after a callback changed the heap");
  Arm(5, 50, 0);
  Clock::AdvanceMs(60);
  heap_.processTimers();  // the periodic one fires and is put back
  expectPublished(t0 + 160000 + 40000, "a periodic timer put back");
  heap_.clearTimers();
  expectPublished(CTimerHeap::kNoDeadline, "cleared");
  EXPECT_EQ(CTimerHeap::WaitMs(1999), 1);
  EXPECT_EQ(CTimerHeap::WaitMs(int64_t{1} << 60), INT_MAX);
}

TEST_F(TimerHeapTest, OneShotFiresOnceAndItsHandleStaysHarmless) {
  Probe& p = Arm(1, 10);
  EXPECT_TRUE(heap_.isPending(p.handle));
  clock_.advanceMs(15);
  EXPECT_EQ(heap_.processTimers(), 0);  // fired, nothing left
  EXPECT_EQ(p.fired, 1);
  EXPECT_FALSE(heap_.isPending(p.handle));
  clock_.advanceMs(100);
  EXPECT_EQ(heap_.processTimers(), -1);
  EXPECT_EQ(p.fired, 1);

  // The stale handle may be cancelled any number of times, and never touches
  // a timer armed after it.
  Probe& later = Arm(2, 10);
  heap_.cancelTimer(p.handle);
  heap_.cancelTimer(p.handle);
  heap_.cancelTimer(nullptr);
  EXPECT_NE(later.handle, p.handle);
  EXPECT_TRUE(heap_.isPending(later.handle));
  clock_.advanceMs(10);
  EXPECT_EQ(heap_.processTimers(), 0);
  EXPECT_EQ(later.fired, 1);
}

TEST_F(TimerHeapTest, FiresInDeadlineOrderAndReportsTheNextDeadline) {
  const int intervals[] = {70, 20, 50, 10, 90, 30, 60, 40, 80, 100, 5};
  for (int ms : intervals) Arm(ms, ms);
  clock_.advanceMs(45);
  EXPECT_EQ(heap_.processTimers(), 5);  // 50 is next
  EXPECT_EQ(order_, (std::vector<int>{5, 10, 20, 30, 40}));
  clock_.advanceMs(55);
  EXPECT_EQ(heap_.processTimers(), 0);
  EXPECT_EQ(order_, (std::vector<int>{5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

// Equal deadlines all fire in the same call. Their order follows the heap's
// rules: a rising entry stops below an equal parent, a sinking one stops above
// an equal child, and between equal children the right one rises.
TEST_F(TimerHeapTest, TiesFireTogetherInTheHeapsOrder) {
  const struct {
    std::vector<int> intervals;  // armed in this order at the same instant
    std::vector<int> order;      // indexes into intervals, in firing order
  } cases[] = {
      {{5, 5}, {0, 1}},
      {{5, 5, 5}, {0, 2, 1}},
      {{5, 5, 5, 5, 5}, {0, 4, 3, 2, 1}},
      {{1, 5, 5, 9}, {0, 2, 1, 3}},  // the right one of two equal children rises
      {{9, 5, 5}, {1, 2, 0}},  // the second 5 stops below the equal first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.intervals));
    order_.clear();
    for (size_t i = 0; i < c.intervals.size(); ++i) Arm(static_cast<int>(i), c.intervals[i]);
    clock_.advanceMs(10);
    EXPECT_EQ(heap_.processTimers(), 0);
    EXPECT_EQ(order_, c.order);
  }
}

TEST_F(TimerHeapTest, LatePeriodicTimerCatchesUpEveryMissedTickAtAFixedRate) {
  Probe& p = Arm(1, 1000, 0);
  clock_.advanceMs(1000 + 3500);  // the deadline passed 3500 ms ago
  EXPECT_EQ(heap_.processTimers(), 500);
  EXPECT_EQ(p.fired, 4);  // d, d+1000, d+2000, d+3000

  // The rate stays fixed: a call 300 ms late does not push the next tick.
  clock_.advanceMs(800);
  EXPECT_EQ(heap_.processTimers(), 700);
  EXPECT_EQ(p.fired, 5);
  EXPECT_TRUE(heap_.isPending(p.handle));
}

TEST_F(TimerHeapTest, CatchUpOfSeveralPeriodicTimersKeepsDeadlineOrder) {
  Arm(300, 300, 0);
  Arm(500, 500, 0);
  clock_.advanceMs(1000);
  EXPECT_EQ(heap_.processTimers(), 200);  // 300 is next due at 1200
  // deadlines 300, 500, 600, 900, 1000
  EXPECT_EQ(order_, (std::vector<int>{300, 500, 300, 300, 500}));
}

TEST_F(TimerHeapTest, HugeClockJumpCatchesUpABoundedNumberOfTicksAndKeepsPhase) {
  Probe& p = Arm(1, 1000, 0);
  clock_.advanceMs(1000LL * 1000 * 1000);  // a step of about eleven days
  EXPECT_EQ(heap_.processTimers(), 1000);  // still on its 1000 ms grid
  EXPECT_EQ(p.fired, CTimerHeap::kMaxCatchUpTicks + 1);
  clock_.advanceMs(1000);
  EXPECT_EQ(heap_.processTimers(), 1000);
  EXPECT_EQ(p.fired, CTimerHeap::kMaxCatchUpTicks + 2);
}

TEST_F(TimerHeapTest, CallbackSlowerThanItsPeriodDoesNotHoldTheCallForever) {
  // Each run takes 2 ms of a 1 ms period; only the tick that was due when the
  // call began runs in it. The guard stops a runaway loop instead of hanging.
  Probe& p = Arm(1, 1, 0, [](Probe& self) {
    Clock::Advance(2000);
    if (self.fired > 1000) self.test->heap_.cancelTimer(self.handle);
  });
  clock_.advanceMs(1);
  EXPECT_EQ(heap_.processTimers(), 0);
  EXPECT_EQ(p.fired, 1);
  EXPECT_EQ(heap_.processTimers(), 0);  // behind again: runs the ticks due now
  EXPECT_LE(p.fired, 1 + 3);
  EXPECT_TRUE(heap_.isPending(p.handle));
}

TEST_F(TimerHeapTest, CallbacksMayCancelTimers) {
  struct Case {
    const char* name;
    // Arms the timers; returns the ids expected to fire in the first call
    // (after 10 ms) and in a second call 1000 ms later.
    std::function<void(TimerHeapTest&)> arm;
    std::vector<int> first;
    std::vector<int> second;
  };
  const Case cases[] = {
      {"a due timer cancelled by an earlier one does not fire",
       [](TimerHeapTest& t) {
         Probe& b = t.Arm(2, 10);
         t.Arm(1, 5, 1, [&b](Probe& self) { self.test->heap_.cancelTimer(b.handle); });
         t.Arm(3, 10);
       },
       {1, 3},
       {}},
      {"a tie cancelled by its equal does not fire",
       [](TimerHeapTest& t) {
         Probe& a = t.Arm(1, 10);
         Probe& b = t.Arm(2, 10);
         a.action = [&b](Probe& self) { self.test->heap_.cancelTimer(b.handle); };
       },
       {1},
       {}},
      {"a later timer cancelled early never fires",
       [](TimerHeapTest& t) {
         Probe& b = t.Arm(2, 500);
         t.Arm(1, 10, 1, [&b](Probe& self) { self.test->heap_.cancelTimer(b.handle); });
       },
       {1},
       {}},
      {"a one-shot cancels itself",
       [](TimerHeapTest& t) {
         t.Arm(1, 10, 1, [](Probe& self) { self.test->heap_.cancelTimer(self.handle); });
         t.Arm(2, 10);
       },
       {1, 2},
       {}},
      {"a late periodic timer cancels itself on its second tick",
       [](TimerHeapTest& t) {
         t.Arm(1, 2, 0, [](Probe& self) {
           if (self.fired == 2) self.test->heap_.cancelTimer(self.handle);
         });
       },
       {1, 1},
       {}},
      {"a periodic timer cancels another periodic one and itself",
       [](TimerHeapTest& t) {
         Probe& b = t.Arm(2, 3, 0);
         t.Arm(1, 4, 0, [&b](Probe& self) {
           self.test->heap_.cancelTimer(b.handle);
           self.test->heap_.cancelTimer(self.handle);
         });
       },
       {2, 1},  // 2 is due at 3, 1 at 4; then both end
       {}},
      {"cancelling twice and cancelling stale handles inside a callback",
       [](TimerHeapTest& t) {
         Probe& a = t.Arm(1, 2);
         Probe& b = t.Arm(2, 6);
         t.Arm(3, 8, 1, [&a, &b](Probe& self) {
           self.test->heap_.cancelTimer(a.handle);  // already fired
           self.test->heap_.cancelTimer(b.handle);  // already fired
           self.test->heap_.cancelTimer(self.handle);
           self.test->heap_.cancelTimer(self.handle);
         });
         t.Arm(4, 9);
       },
       {1, 2, 3, 4},
       {}},
      {"a periodic timer clears the whole heap",
       [](TimerHeapTest& t) {
         t.Arm(1, 2, 0, [](Probe& self) { self.test->heap_.clearTimers(); });
         t.Arm(2, 5);
         t.Arm(3, 700, 0);
       },
       {1},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heap_.clearTimers();
    probes_.clear();
    order_.clear();
    c.arm(*this);
    clock_.advanceMs(10);
    heap_.processTimers();
    EXPECT_EQ(order_, c.first);
    order_.clear();
    clock_.advanceMs(1000);
    EXPECT_EQ(heap_.processTimers(), -1);
    EXPECT_EQ(order_, c.second);
    EXPECT_EQ(heap_.getCount(), 0u);
  }
}

TEST_F(TimerHeapTest, CallbacksMayAddTimersEvenWhenTheArrayMustGrow) {
  // Seven timers fill most of the first eight places; the first to fire arms
  // twenty more, so the array is reallocated twice inside the callback.
  for (int i = 0; i < 7; ++i) Arm(100 + i, 100 + i);
  Arm(1, 10, 1, [](Probe& self) {
    for (int i = 0; i < 20; ++i) self.test->Arm(200 + i, 5 + i);
  });
  clock_.advanceMs(10);
  EXPECT_EQ(heap_.processTimers(), 5);  // what it armed is not due in this call
  EXPECT_EQ(order_, (std::vector<int>{1}));
  EXPECT_EQ(heap_.getCount(), 27u);
  EXPECT_EQ(heap_.getCapacity(), 32u);

  clock_.advanceMs(200);
  EXPECT_EQ(heap_.processTimers(), 0);
  std::vector<int> expected = {1};
  for (int i = 0; i < 20; ++i) expected.push_back(200 + i);  // due at 15..34
  for (int i = 0; i < 7; ++i) expected.push_back(100 + i);   // due at 100..106
  EXPECT_EQ(order_, expected);
}

TEST_F(TimerHeapTest, PeriodicCallbackReArmsAOneShotThroughItsStoredHandle) {
  // The client's pattern: cancel the pending timer through a stored handle,
  // arm a new one and store its handle, from inside a timer callback.
  TimerHandle* stored = nullptr;
  int timeouts = 0;
  struct Ctx {
    CTimerHeap* heap;
    TimerHandle** stored;
    int* timeouts;
  } ctx{&heap_, &stored, &timeouts};
  auto onTimeout = [](void* arg) { ++*static_cast<Ctx*>(arg)->timeouts; };
  Arm(1, 100, 0, [&ctx, onTimeout](Probe&) {
    ctx.heap->cancelTimer(*ctx.stored);  // NULL the first time, pending afterwards
    *ctx.stored = ctx.heap->addTimer(150, onTimeout, &ctx, 1);
  });
  clock_.advanceMs(100 * 10);
  heap_.processTimers();
  EXPECT_EQ(timeouts, 0);  // each re-arm cancelled the one before
  EXPECT_TRUE(heap_.isPending(stored));
  EXPECT_EQ(heap_.getCount(), 2u);
  heap_.cancelTimer(probes_[0]->handle);
  clock_.advanceMs(150);
  EXPECT_EQ(heap_.processTimers(), 0);
  EXPECT_EQ(timeouts, 1);
}

TEST_F(TimerHeapTest, ClearEndsEveryTimerAndLeavesStaleHandles) {
  Probe& a = Arm(1, 10);
  Probe& b = Arm(2, 20, 0);
  heap_.clearTimers();
  EXPECT_EQ(heap_.getCount(), 0u);
  EXPECT_FALSE(heap_.isPending(a.handle));
  heap_.cancelTimer(a.handle);
  heap_.cancelTimer(b.handle);
  clock_.advanceMs(100);
  EXPECT_EQ(heap_.processTimers(), -1);
  EXPECT_TRUE(order_.empty());
}

// Random adds, cancels and clock moves against a plain list of what should be
// scheduled: every due timer fires exactly once, in deadline order, and no
// cancelled one fires. Erasing from the middle of the heap is where an ordering
// fault would show.
TEST_F(TimerHeapTest, RandomScheduleMatchesAPlainModel) {
  struct Timer {
    std::vector<int64_t>* fired;  // deadlines, in firing order
    int64_t deadlineUs;
    TimerHandle* handle;
  };
  std::vector<int64_t> fired;
  std::map<int, std::unique_ptr<Timer>> scheduled;  // by id
  auto onFire = [](void* arg) {
    Timer* t = static_cast<Timer*>(arg);
    t->fired->push_back(t->deadlineUs);
  };

  std::mt19937 rng(12345);
  int nextId = 0;
  int fires = 0;
  for (int round = 0; round < 5000; ++round) {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    if (op < 5) {
      const int ms = std::uniform_int_distribution<int>(1, 60)(rng);
      auto t = std::make_unique<Timer>(Timer{&fired, Clock::NowUs() + ms * 1000LL, nullptr});
      t->handle = heap_.addTimer(ms, onFire, t.get(), 1);
      ASSERT_NE(t->handle, nullptr);
      scheduled[nextId++] = std::move(t);
    } else if (op < 8) {
      if (scheduled.empty()) continue;
      auto it = scheduled.begin();
      std::advance(it, std::uniform_int_distribution<size_t>(0, scheduled.size() - 1)(rng));
      heap_.cancelTimer(it->second->handle);
      heap_.cancelTimer(it->second->handle);
      scheduled.erase(it);
    } else {
      Clock::Advance(std::uniform_int_distribution<int>(0, 20000)(rng));
      const int64_t now = Clock::NowUs();
      fired.clear();
      const int result = heap_.processTimers();

      std::vector<int64_t> due;
      int64_t next = INT64_MAX;
      for (auto it = scheduled.begin(); it != scheduled.end();) {
        if (it->second->deadlineUs <= now) {
          due.push_back(it->second->deadlineUs);
          EXPECT_FALSE(heap_.isPending(it->second->handle));
          it = scheduled.erase(it);
        } else {
          next = std::min(next, it->second->deadlineUs);
          ++it;
        }
      }
      std::sort(due.begin(), due.end());
      ASSERT_EQ(fired, due) << "round " << round;  // all of them, in deadline order
      fires += static_cast<int>(fired.size());
      const int expected =
          next != INT64_MAX ? static_cast<int>((next - now) / 1000) : (due.empty() ? -1 : 0);
      ASSERT_EQ(result, expected) << "round " << round;
      ASSERT_EQ(heap_.getCount(), scheduled.size());
    }
  }
  EXPECT_GT(fires, 500);  // the schedule did exercise firing
}

TEST(TimerHeapFunctions, FreeFunctionInterface) {
  ManualClock clock;
  int fired = 0;
  auto count = [](void* arg) { ++*static_cast<int*>(arg); };

  // Without a heap nothing happens.
  EXPECT_EQ(addTimer(nullptr, 10, count, &fired, 1), nullptr);
  EXPECT_EQ(processTimers(nullptr), -1);
  cancelTimer(nullptr, nullptr);
  clearTimers(nullptr);
  destroyTimerHeap(nullptr);

  CTimerHeap* heap = createTimerHeap();
  EXPECT_EQ(processTimers(heap), -1);
  TimerHandle* periodic = addTimer(heap, 10, count, &fired, 0);
  TimerHandle* once = addTimer(heap, 5, count, &fired, 1);
  ASSERT_NE(periodic, nullptr);
  ASSERT_NE(once, nullptr);
  clock.advanceMs(20);
  EXPECT_EQ(processTimers(heap), 10);
  EXPECT_EQ(fired, 3);  // once at 5, periodic at 10 and 20
  cancelTimer(heap, once);
  clearTimers(heap);
  EXPECT_EQ(processTimers(heap), -1);
  cancelTimer(heap, periodic);
  // Pending timers are freed with the heap (the leak checker watches).
  addTimer(heap, 10, count, &fired, 0);
  addTimer(heap, 20, count, &fired, 1);
  destroyTimerHeap(heap);
}

}  // namespace
