// The loop's mutex: exclusion, its refusal while held, and the wake of a
// thread asleep on it.
#include <gtest/gtest.h>

#include <ace/Guard_T.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopMutex.h"
#include "TimeFactor.h"

namespace {

using testsupport::DeadlineAfterMs;

// The scheduler state of a thread of this process ('S' while it sleeps in
// the kernel, as on the mutex's wait), or 0 when it cannot be read.
char ThreadState(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

template <typename Condition>
bool PollUntil(Condition condition, int ms) {
  for (auto end = DeadlineAfterMs(ms); std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::yield();
  }
  return condition();
}

TEST(LoopMutex, TryAcquireRefusesOnlyWhileItIsHeld) {
  LoopMutex mutex;
  ASSERT_EQ(mutex.tryacquire(), 0);
  errno = 0;
  EXPECT_EQ(mutex.tryacquire(), -1);
  EXPECT_EQ(errno, EBUSY);
  int fromOtherThread = 0;
  std::thread([&] { fromOtherThread = mutex.tryacquire(); }).join();
  EXPECT_EQ(fromOtherThread, -1);
  EXPECT_EQ(mutex.release(), 0);
  EXPECT_EQ(mutex.tryacquire(), 0);
  mutex.release();
  {
    ACE_Guard<LoopMutex> guard(mutex);
    EXPECT_TRUE(guard.locked());
    EXPECT_EQ(mutex.tryacquire(), -1);
  }
  EXPECT_EQ(mutex.tryacquire(), 0) << "the guard gave it back";
  mutex.release();
}

// Threads that all want it at once: never two inside, and no update lost
// (with ThreadSanitizer, a race on the plain counter is reported as well).
TEST(LoopMutex, LetsOneThreadInAtATime) {
  LoopMutex mutex;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ACE_Guard<LoopMutex> guard(mutex);
        if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlaps.fetch_add(1);
        counter = counter + 1;
        if (i % 64 == 0) std::this_thread::yield();  // held across a reschedule now and then
        inside.fetch_sub(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(mutex.tryacquire(), 0) << "free after the last release";
  mutex.release();
}

// A thread asleep in the kernel on the held mutex gets it when it is given
// back (a release that forgot the sleeper would leave it waiting for ever).
TEST(LoopMutex, ReleaseWakesAThreadAsleepOnIt) {
  // Shared with the waiter on the heap: when the wake is lost, the waiter is
  // left asleep and its objects are left to it.
  struct Shared {
    LoopMutex mutex;
    std::atomic<long> waiterTid{0};
    std::atomic<bool> got{false};
  };
  auto* shared = new Shared;
  shared->mutex.acquire();
  std::thread waiter([shared] {
    shared->waiterTid = syscall(SYS_gettid);
    shared->mutex.acquire();
    shared->got = true;
    shared->mutex.release();
  });
  const bool asleep = PollUntil([&] { return shared->waiterTid != 0 && ThreadState(shared->waiterTid) == 'S'; }, 5000);
  EXPECT_TRUE(asleep) << "the waiter did not go to sleep on the mutex";
  EXPECT_FALSE(shared->got.load());
  shared->mutex.release();
  const bool woken = PollUntil([&] { return shared->got.load(); }, 5000);
  EXPECT_TRUE(woken) << "the waiter stayed asleep after the release";
  if (!woken) {
    waiter.detach();
    return;
  }
  waiter.join();
  EXPECT_EQ(shared->mutex.tryacquire(), 0);
  shared->mutex.release();
  delete shared;
}

}  // namespace
