#include "LoopMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the kernel waits on the state word itself");

int* Word(std::atomic<int>& state) { return reinterpret_cast<int*>(&state); }

}  // namespace

int LoopMutex::tryacquire() {
  if (TakeIfFree()) return 0;
  errno = EBUSY;
  return -1;
}

void LoopMutex::AcquireContended() {
  // Marked as waited on before sleeping, so that the holder's release wakes
  // a sleeper; a thread that takes it this way keeps the mark, which costs
  // at most one wake that finds nobody.
  int seen = m_State.exchange(kHeldWithWaiters, std::memory_order_acquire);
  while (seen != kFree) {
    // Sleeps only while the word still says held-with-waiters; an interrupt
    // or a change meanwhile returns at once, and the exchange decides.
    syscall(SYS_futex, Word(m_State), FUTEX_WAIT_PRIVATE, kHeldWithWaiters, nullptr, nullptr, 0);
    seen = m_State.exchange(kHeldWithWaiters, std::memory_order_acquire);
  }
}

void LoopMutex::WakeOneWaiter() {
  syscall(SYS_futex, Word(m_State), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
