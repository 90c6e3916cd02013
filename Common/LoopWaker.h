// Wakes the event loop from another thread: a thread that hands work over to
// the loop thread calls Wake(), the loop's wait returns at once, and the
// owner's callback runs on the loop thread with the client mutex held, like
// every descriptor callback. The work itself is kept by the owner, under the
// client mutex; the waker only carries the news. Its descriptor is
// registered as seldom ready (EVENT_SELDOM), so the loop waits on it after
// everything else: the client's loop on its UDP socket and TAP device first,
// the one that was last ready in front, and on its waker last.
//
// The client wakes its loop with one when the index worker
// (src/CIndexClient.h) hands over a server to log in to.
//
// Threads: construction and destruction on the thread that owns the event
// handler, before the loop starts or after it ended. Wake() from any thread.
#ifndef MESHWAVE_LOOPWAKER_H
#define MESHWAVE_LOOPWAKER_H

#include "EventHandler.h"

class LoopWaker {
 public:
  // Registers a descriptor of its own with `events` for reading; `onWake` is
  // called with 0 and `argument` once per wait in which Wake() was called
  // (several calls before the loop looks are one).
  LoopWaker(EventHandler* events, EventCallback onWake, void* argument);
  // Unregisters and closes the descriptor.
  ~LoopWaker();
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  // False when no descriptor could be made or registered: Wake() then does
  // nothing.
  bool IsOpen() const { return m_fd >= 0; }
  // Why it is not open: the system error of making the descriptor, or 0
  // when the event handler had no room for it.
  int OpenError() const { return m_openError; }
  void Wake();

 private:
  static int OnReadable(int unused, void* waker);

  EventHandler* m_pEvents;  // not owned
  EventCallback m_onWake;
  void* m_arg;
  int m_fd = -1;
  int m_openError = 0;
};

#endif  // MESHWAVE_LOOPWAKER_H
