// The mutex of an event loop and of the client state its callbacks touch.
//
// Every wake of the loop takes it once to dispatch, so its uncontended path
// is inline: one compare-and-swap to take it, one exchange to give it back.
// A pthread mutex costs a call into libc for each, on two code pages of
// libc's and a data page of its own (why pages count: HotPath.h). Contention
// (a console command, the index worker, a test thread) waits in the kernel.
//
// ACE's guard protocol: ACE_Guard<LoopMutex> takes and gives it back. Not
// recursive: a thread that holds it and asks again waits for ever.
#ifndef MESHWAVE_LOOPMUTEX_H
#define MESHWAVE_LOOPMUTEX_H

#include <atomic>

class LoopMutex {
 public:
  LoopMutex() = default;
  LoopMutex(const LoopMutex&) = delete;
  LoopMutex& operator=(const LoopMutex&) = delete;

  // 0 once held (it waits as long as it takes).
  int acquire() {
    if (!TakeIfFree()) AcquireContended();
    return 0;
  }

  // 0 when taken; -1 (errno EBUSY) when another holds it.
  int tryacquire();

  int release() {
    if (m_State.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) WakeOneWaiter();
    return 0;
  }

 private:
  // kHeldWithWaiters: held, and a thread may be asleep on it, so whoever
  // gives it back wakes one.
  enum : int { kFree = 0, kHeld = 1, kHeldWithWaiters = 2 };

  bool TakeIfFree() {
    int expected = kFree;
    return m_State.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void AcquireContended();
  void WakeOneWaiter();

  std::atomic<int> m_State{kFree};
};

#endif
