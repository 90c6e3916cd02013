// The registry of file descriptors that the event loop watches, each with a
// read and a write callback, and the waiter that blocks until one is ready.
//
// The loop calls handleEvents() with its mutex NOT held: the wait runs
// without it, so other threads may take it meanwhile, and the ready
// descriptors' callbacks then run with it held. The mutex is not recursive;
// callbacks never take it again.
//
// Registrations change only on the loop thread (or before the loop starts),
// never during a wait. A callback may add or remove registrations, its own
// included.
//
// A descriptor that reports an error or a hang-up with nothing left to read
// would make every wait return at once: such a report goes to the
// registration's error callback, which must end the condition (reopen,
// remove or close the descriptor). Without an error callback a socket's
// pending error is read, which ends it; any other descriptor is taken out of
// the wait, with a log line, and its registration stays until its owner
// removes it.
#ifndef MESHWAVE_EVENTHANDLER_H
#define MESHWAVE_EVENTHANDLER_H

#include <poll.h>
#include <sys/select.h>

#include <cstdint>
#include <mutex>

#include "HotPath.h"

// A descriptor callback: called with 0 and the registration's argument.
typedef int (*EventCallback)(int unused, void* argument);

// Registration flags.
enum {
  EVENT_READ = 1,   // watch for reading; the read callback is kept
  EVENT_WRITE = 2,  // watch for writing; the write callback is kept
  // Seldom ready (a wake-up descriptor): waited on after every other entry.
  // A wait registers itself with each descriptor it passes before the first
  // ready one, so an entry that is hardly ever ready costs every wake a wait
  // queue entry when it comes first, and nothing when it comes last.
  EVENT_SELDOM = 4,
};

// One registration, in a singly linked list in registration order.
struct HandlerRecord {
  int m_fd = -1;  // -1 in a record that was never filled (no watch flag)
  int m_flags = 0;
  EventCallback m_readCallback = nullptr;
  EventCallback m_writeCallback = nullptr;
  EventCallback m_errorCallback = nullptr;  // error or hang-up with nothing to read
  void* m_arg = nullptr;  // the record itself when the registration gave NULL
  fd_set* m_pReadSet = nullptr;   // select variant's master sets; NULL for poll
  fd_set* m_pWriteSet = nullptr;
  HandlerRecord* m_pNext = nullptr;
  uint64_t m_serial = 0;  // unique per handler, to recognise a record across callbacks
};

class EventHandler {
 public:
  EventHandler();
  // Deletes every registration.
  virtual ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // Watches `fd` for reading (flag 1) and/or writing (flag 2). Returns 0 or -1.
  virtual int registerHandler(int fd, EventCallback readCallback, EventCallback writeCallback, void* argument,
                              int flags) = 0;
  // Removes one registration of `fd` (the first made).
  virtual void removeHandler(int fd) = 0;
  virtual void removeAllHandlers() = 0;
  // Waits at most `timeoutMs` (negative: without limit) for ready descriptors
  // without `mutex`, then locks it, runs the callbacks and unlocks it.
  virtual void handleEvents(std::mutex& mutex, int timeoutMs) = 0;

  // The first registration, in registration order, of `fd`; NULL when none.
  HandlerRecord* findRecord(int fd) const;
  // Gives the first registration of `fd` a callback for an error or a
  // hang-up reported while nothing is left to read (called with 0 and the
  // registration's argument). 0, or -1 when `fd` is not registered.
  int setErrorCallback(int fd, EventCallback errorCallback);

  // What every wait calls as soon as it ends (ready descriptors, time-out or
  // error alike), before the wake's callbacks and without the mutex:
  // `hook(argument)`. None by default. The loop reads there what another
  // process may have changed while it waited.
  typedef void (*WaitEndedHook)(void* argument);
  void setWaitEndedHook(WaitEndedHook hook, void* argument) {
    m_waitEndedHook = hook;
    m_waitEndedArg = argument;
  }

 protected:
  // A record for the registration, filled only when the flags hold a watch bit.
  HandlerRecord* makeRecord(int fd, EventCallback readCallback, EventCallback writeCallback, void* argument,
                            int flags);
  void appendRecord(HandlerRecord* record);
  // Unlinks and deletes the first record of `fd` (nothing for -1), clearing the
  // descriptor from the select sets it points to unless another record still
  // watches it there. Returns whether a record was removed.
  bool deleteRecord(int fd);
  void deleteAllRecords();
  HandlerRecord* findRecordBySerial(uint64_t serial) const;
  // Every handleEvents calls it right after its wait.
  void waitEnded() const {
    if (m_waitEndedHook != nullptr) m_waitEndedHook(m_waitEndedArg);
  }

  HandlerRecord* m_pHead = nullptr;

 private:
  void unlinkAndDelete(HandlerRecord* prev, HandlerRecord* record);
  uint64_t m_lastSerial = 0;
  WaitEndedHook m_waitEndedHook = nullptr;
  void* m_waitEndedArg = nullptr;
};

// The handler the program uses: a fixed table of 20 descriptors waited on with
// poll. The table is handed to poll as it stands: no copy, no allocation per wait.
//
// poll queues the waiting thread on every descriptor it passes before the
// first ready one, and takes it off again on return: the order of the table
// is kept so that a ready entry comes soon. Seldom-ready entries
// (EVENT_SELDOM) stay last, and after a wake in which the first entry
// reported nothing, the first that reported something changes places with
// it: a loop carrying a stream wakes for the same descriptor again and
// again. Every ready entry is dispatched in every wake, whatever its place.
class PollEventHandler : public EventHandler {
 public:
  static constexpr int kMaxEntries = 20;

  PollEventHandler();
  ~PollEventHandler() override;

  // 0 on success, also for descriptor 0 or below and for flags without a watch
  // bit (the record is kept, the descriptor never waited on); -1 when all 20
  // entries are in use (the record is kept, never waited on).
  int registerHandler(int fd, EventCallback readCallback, EventCallback writeCallback, void* argument,
                      int flags) override;
  void removeHandler(int fd) override;
  void removeAllHandlers() override;
  MW_PER_FRAME void handleEvents(std::mutex& mutex, int timeoutMs) override;

  // Returned events that dispatch to the error callback when POLLIN is not
  // among them.
  static constexpr short kTroubleEvents = POLLERR | POLLHUP | POLLNVAL;

  // Inspection of the table, for diagnostics and tests. Entries in use are
  // always the first getCount() ones.
  int getCount() const { return m_count; }
  const pollfd& getEntry(int i) const { return m_fds[i]; }
  int isEntryInUse(int i) const { return m_inUse[i]; }

 private:
  // What the dispatch of one entry calls: the read and write callbacks and
  // the argument of findRecord(entry's descriptor). Both callbacks are NULL
  // when no record is found.
  struct Dispatch {
    EventCallback m_readCallback;
    EventCallback m_writeCallback;
    void* m_arg;
  };

  void clearEntry(int i);
  // Puts a registration of `fd` in the table when it is to be waited on:
  // after the other entries, or before the seldom-ready ones unless it is one
  // itself. 0, or -1 when no entry is free.
  int addEntry(int fd, int flags);
  // Removes table entry `i`, moving the later ones (and their dispatch) down.
  void removeEntry(int i);
  // Entry `p` reports trouble: its error callback, or out of the wait.
  void handleTrouble(int p);
  // After a dispatch that changed no registration, when the first entry
  // reported no events: the first entry that did (seldom-ready entries
  // aside) changes places with it.
  void bringReadyEntryFirst();
  // Sets m_dispatch from the records and the entries as they are now: called
  // after every change of either.
  void refreshDispatch();

  pollfd m_fds[kMaxEntries];
  // m_dispatch[i] is what findRecord(m_fds[i].fd) gives. A wake follows a
  // system call that may have emptied the TLB, so every page it touches costs
  // a page-table walk; the records lie wherever the heap put them, up to two
  // pages that walking the list would add to a wake. With the table beside
  // the entries, the dispatch reads this object alone.
  Dispatch m_dispatch[kMaxEntries];
  int m_inUse[kMaxEntries];
  bool m_seldom[kMaxEntries];  // registered with EVENT_SELDOM: these entries come last
  int m_count = 0;
  uint32_t m_changes = 0;  // counts the changes of records and entries (refreshDispatch)
};

// A handler over select, without the limit of 20. The program does not use it.
// Descriptors outside [0, FD_SETSIZE) cannot be put in a descriptor set and are
// refused. select shows an error or a hang-up as readability, so error
// callbacks are never called here: the read callback meets the condition.
class SelectEventHandler : public EventHandler {
 public:
  SelectEventHandler();
  ~SelectEventHandler() override;

  int registerHandler(int fd, EventCallback readCallback, EventCallback writeCallback, void* argument,
                      int flags) override;
  void removeHandler(int fd) override;
  void removeAllHandlers() override;
  void handleEvents(std::mutex& mutex, int timeoutMs) override;

 private:
  fd_set* m_pReadSet;
  fd_set* m_pWriteSet;
};

#endif
