// The program's only timer facility: one-shot and periodic callbacks kept in
// a binary min-heap ordered by deadline.
//
// Nothing fires by itself. The event loop calls processTimers() many times a
// second with the client mutex held; the due callbacks run there, and the
// result tells the loop how long it may wait for descriptors. The heap has no
// lock of its own: every call is made with the client mutex held, except
// NextDeadlineUs, which reads an atomic copy of the earliest deadline.
//
// Time is read only through Clock::, so tests move it by hand.
#ifndef MESHWAVE_CTIMERHEAP_H
#define MESHWAVE_CTIMERHEAP_H

#include <atomic>
#include <climits>
#include <cstdint>
#include <unordered_map>

// What a timer runs: one untyped argument, no result.
typedef void (*TimerCallback)(void* argument);

// What addTimer returns and cancelTimer takes.
//
// A handle is an opaque token, never dereferenced by its holder. The heap never
// hands out the same token twice while it lives, so a handle stays valid after
// its timer fired (one-shot) or was cancelled: cancelling it again, however
// late, does nothing. Because the token owns no memory, a caller that simply
// forgets a stale handle leaks nothing, however many timers a long-lived
// process arms.
struct TimerHandle;

// The callback, its argument and its kind; owned by the heap.
struct TimerRecord {
  int interval;  // milliseconds, above 0
  TimerCallback callback;
  void* argument;
  int once;  // 1: one-shot; any other value: periodic
};

class CTimerHeap {
 public:
  CTimerHeap();
  // Clears every timer (each record deleted) and frees the heap store. Must not
  // be called from inside one of the heap's own callbacks.
  ~CTimerHeap();
  CTimerHeap(const CTimerHeap&) = delete;
  CTimerHeap& operator=(const CTimerHeap&) = delete;

  // Schedules `callback(argument)` `intervalMs` from now: once when `once` is
  // 1, else every `intervalMs` at a fixed rate. NULL (nothing scheduled) for an
  // interval of 0 or less or a NULL callback.
  TimerHandle* addTimer(int intervalMs, TimerCallback callback, void* argument, int once);
  // Ends the timer. NULL, a handle whose timer already ended and a second
  // cancel do nothing. A callback may cancel any timer, its own included.
  void cancelTimer(TimerHandle* handle);
  // Ends every timer, in deadline order.
  void clearTimers();
  // Runs the timers that are due and returns how long the caller may wait:
  // -1 when the heap was empty and nothing fired, 0 when timers fired and none
  // is left, else the whole milliseconds (truncated) to the next deadline.
  int processTimers();
  // The same with the current time given (Clock:: microseconds), read once
  // by a caller that uses it for more than the timers.
  int processTimers(int64_t nowUs);

  // The earliest deadline (Clock:: microseconds), kNoDeadline when no timer
  // is scheduled. Kept in an atomic by every change of the heap, so the loop
  // may find out without the mutex whether anything is due: when it is
  // later than now, processTimers would run nothing and return
  // WaitMs(deadline - now).
  static constexpr int64_t kNoDeadline = INT64_MAX;
  int64_t NextDeadlineUs() const { return m_NextDeadlineUs.load(std::memory_order_acquire); }
  // The whole milliseconds (truncated) of a wait of `waitUs` (not negative).
  // Asked in every wake: inline.
  static int WaitMs(int64_t waitUs) {
    const int64_t ms = waitUs / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  // Inspection, for diagnostics and tests.
  uint32_t getCount() const { return m_count; }
  uint32_t getCapacity() const { return m_capacity; }
  // True while the handle's timer is scheduled (added, not yet ended).
  bool isPending(const TimerHandle* handle) const;

  // A periodic timer late by more ticks than this (the wall clock jumped
  // forward, or the loop stalled for very long) catches up only this many and
  // keeps its phase; without the bound a clock step of years would run its
  // callback billions of times before the loop could serve anything else.
  static constexpr int64_t kMaxCatchUpTicks = 100;

 private:
  struct Node {
    int position;        // index in m_entries, -1 while out of the heap
    int64_t deadlineUs;  // absolute wall-clock time, microseconds
    TimerRecord* record; // NULL once the timer ended
    uintptr_t token;
    bool firing;         // its callback is running; processTimers frees it
  };

  uintptr_t NextToken();
  Node* Find(const TimerHandle* handle) const;
  void EndNode(Node* node);
  bool Reserve(uint32_t needed);
  bool Insert(Node* node);
  Node* Pop();
  void Erase(Node* node);
  void SiftUp(uint32_t i, Node* node);
  void SiftDown(uint32_t i, Node* node);
  void Place(uint32_t i, Node* node);
  // Stores the earliest deadline in m_NextDeadlineUs; every public operation
  // that changes the heap ends with it.
  void PublishNextDeadline();

  Node** m_entries = nullptr;  // grown by realloc, never shrunk
  uint32_t m_count = 0;
  uint32_t m_capacity = 0;
  // Every scheduled timer by its token; a token that is not here is stale.
  std::unordered_map<uintptr_t, Node*> m_live;
  uintptr_t m_lastToken = 0;
  std::atomic<int64_t> m_NextDeadlineUs{kNoDeadline};
};

// The free-function interface over a heap.
CTimerHeap* createTimerHeap();
void destroyTimerHeap(CTimerHeap* heap);
TimerHandle* addTimer(CTimerHeap* heap, int intervalMs, TimerCallback callback, void* argument, int once);
void cancelTimer(CTimerHeap* heap, TimerHandle* handle);
void clearTimers(CTimerHeap* heap);
int processTimers(CTimerHeap* heap);

#endif
