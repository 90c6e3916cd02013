#include "EventHandler.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <mutex>
#include <utility>
#include <vector>

#include "NoCancel.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("EventHandler");

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills
// the buffer); either way the text is the thread's own.
[[maybe_unused]] inline const char* PickErrorText(const char* text, const char*) { return text; }
[[maybe_unused]] inline const char* PickErrorText(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }

const char* ErrorText(int err, char* buf, size_t len) {
  buf[0] = 0;
  return PickErrorText(strerror_r(err, buf, len), buf);
}

}  // namespace

// ---------------------------------------------------------------- EventHandler

EventHandler::EventHandler() { s_cat.Get(); }

EventHandler::~EventHandler() {
  VXLOG(s_cat.Get(), TRACE, "In destruction of EventHandler\n");
  deleteAllRecords();
  VXLOG(s_cat.Get(), TRACE, "Out destruction of EventHandler\n");
}

HandlerRecord* EventHandler::makeRecord(int fd, EventCallback readCallback, EventCallback writeCallback,
                                        void* argument, int flags) {
  HandlerRecord* record = new HandlerRecord;
  record->m_serial = ++m_lastSerial;
  if (flags & (EVENT_READ | EVENT_WRITE)) {
    record->m_fd = fd;
    record->m_flags = flags;
    if (flags & EVENT_READ) record->m_readCallback = readCallback;
    if (flags & EVENT_WRITE) record->m_writeCallback = writeCallback;
    record->m_arg = argument ? argument : record;
  }
  return record;
}

void EventHandler::appendRecord(HandlerRecord* record) {
  record->m_pNext = nullptr;
  if (!m_pHead) {
    m_pHead = record;
    return;
  }
  HandlerRecord* tail = m_pHead;
  while (tail->m_pNext) tail = tail->m_pNext;
  tail->m_pNext = record;
}

HandlerRecord* EventHandler::findRecord(int fd) const {
  for (HandlerRecord* r = m_pHead; r; r = r->m_pNext)
    if (r->m_fd == fd) return r;
  return nullptr;
}

int EventHandler::setErrorCallback(int fd, EventCallback errorCallback) {
  HandlerRecord* record = findRecord(fd);
  if (record == nullptr) return -1;
  record->m_errorCallback = errorCallback;
  return 0;
}

HandlerRecord* EventHandler::findRecordBySerial(uint64_t serial) const {
  for (HandlerRecord* r = m_pHead; r; r = r->m_pNext)
    if (r->m_serial == serial) return r;
  return nullptr;
}

void EventHandler::unlinkAndDelete(HandlerRecord* prev, HandlerRecord* record) {
  if (prev)
    prev->m_pNext = record->m_pNext;
  else
    m_pHead = record->m_pNext;

  // A descriptor registered twice stays in a set for as long as one of its
  // records still watches it there.
  const int fd = record->m_fd;
  if (fd >= 0 && fd < FD_SETSIZE) {
    bool keepRead = false;
    bool keepWrite = false;
    for (HandlerRecord* r = m_pHead; r; r = r->m_pNext) {
      if (r->m_fd != fd) continue;
      if ((r->m_flags & EVENT_READ) && r->m_pReadSet == record->m_pReadSet) keepRead = true;
      if ((r->m_flags & EVENT_WRITE) && r->m_pWriteSet == record->m_pWriteSet) keepWrite = true;
    }
    if (record->m_pReadSet && (record->m_flags & EVENT_READ) && !keepRead) FD_CLR(fd, record->m_pReadSet);
    if (record->m_pWriteSet && (record->m_flags & EVENT_WRITE) && !keepWrite) FD_CLR(fd, record->m_pWriteSet);
  }
  delete record;
}

bool EventHandler::deleteRecord(int fd) {
  if (fd == -1) return false;
  HandlerRecord* prev = nullptr;
  for (HandlerRecord* r = m_pHead; r; prev = r, r = r->m_pNext) {
    if (r->m_fd == fd) {
      unlinkAndDelete(prev, r);
      return true;
    }
  }
  return false;
}

void EventHandler::deleteAllRecords() {
  while (m_pHead) unlinkAndDelete(nullptr, m_pHead);
}

// ---------------------------------------------------------------- PollEventHandler

PollEventHandler::PollEventHandler() {
  for (int i = 0; i < kMaxEntries; ++i) clearEntry(i);
  m_count = 0;
  refreshDispatch();
}

PollEventHandler::~PollEventHandler() = default;

void PollEventHandler::clearEntry(int i) {
  m_fds[i].fd = 0;
  m_fds[i].events = 0;
  m_fds[i].revents = 0;
  m_inUse[i] = 0;
  m_seldom[i] = false;
}

int PollEventHandler::registerHandler(int fd, EventCallback readCallback, EventCallback writeCallback,
                                      void* argument, int flags) {
  appendRecord(makeRecord(fd, readCallback, writeCallback, argument, flags));
  const int rc = addEntry(fd, flags);
  refreshDispatch();
  return rc;
}

int PollEventHandler::addEntry(int fd, int flags) {
  // Descriptor 0 marks a free entry, and poll skips negative ones: neither is
  // ever waited on.
  if (fd <= 0 || !(flags & (EVENT_READ | EVENT_WRITE))) return 0;
  if (m_count >= kMaxEntries) {
    VXLOG(kMainCategory, ERROR, "There is no room in fdSet array\n");
    return -1;
  }
  const bool seldom = (flags & EVENT_SELDOM) != 0;
  int at = m_count;
  while (!seldom && at > 0 && m_seldom[at - 1]) --at;
  for (int i = m_count; i > at; --i) {
    m_fds[i] = m_fds[i - 1];
    // Moved during a dispatch, an entry might be dispatched twice: its
    // events wait for the next wake, which reports them again.
    m_fds[i].revents = 0;
    m_inUse[i] = m_inUse[i - 1];
    m_seldom[i] = m_seldom[i - 1];
  }
  m_fds[at].fd = fd;
  m_fds[at].events = 0;
  m_fds[at].revents = 0;  // a new entry never looks ready before it was polled
  if (flags & EVENT_READ) m_fds[at].events |= POLLIN;
  if (flags & EVENT_WRITE) m_fds[at].events |= POLLOUT;
  m_inUse[at] = 1;
  m_seldom[at] = seldom;
  ++m_count;
  return 0;
}

void PollEventHandler::removeEntry(int i) {
  // Later entries move one place down, so the entries in use stay the first.
  for (; i < kMaxEntries - 1; ++i) {
    m_fds[i] = m_fds[i + 1];
    m_inUse[i] = m_inUse[i + 1];
    m_seldom[i] = m_seldom[i + 1];
  }
  clearEntry(kMaxEntries - 1);
  --m_count;
  refreshDispatch();
}

void PollEventHandler::removeHandler(int fd) {
  deleteRecord(fd);
  for (int i = 0; fd > 0 && i < kMaxEntries; ++i) {
    if (m_inUse[i] && m_fds[i].fd == fd) {
      removeEntry(i);  // which refreshes the table
      return;
    }
  }
  refreshDispatch();
}

void PollEventHandler::removeAllHandlers() {
  deleteAllRecords();
  for (int i = 0; i < kMaxEntries; ++i) clearEntry(i);
  m_count = 0;
  refreshDispatch();
}

void PollEventHandler::refreshDispatch() {
  ++m_changes;
  for (int i = 0; i < kMaxEntries; ++i) {
    const HandlerRecord* r = i < m_count ? findRecord(m_fds[i].fd) : nullptr;
    m_dispatch[i].m_readCallback = r ? r->m_readCallback : nullptr;
    m_dispatch[i].m_writeCallback = r ? r->m_writeCallback : nullptr;
    m_dispatch[i].m_arg = r ? r->m_arg : nullptr;
  }
}

void PollEventHandler::handleEvents(std::mutex& mutex, int timeoutMs) {
  // The wait: without the mutex.
  const int ready = nocancel::Poll(m_fds, static_cast<nfds_t>(m_count), timeoutMs);
  // errno only for a failed wait: reading it costs a call into libc on a
  // page of its own, in every wake.
  const int err = ready < 0 ? errno : 0;
  waitEnded();

  std::lock_guard<std::mutex> guard(mutex);

  if (ready < 0) {
    char buf[128];
    VXLOG(kMainCategory, ERROR, "poll error(errno:%s)\n", ErrorText(err, buf, sizeof(buf)));
    return;
  }
  if (ready == 0) return;

  // A callback may add or remove registrations: the count, the entries and
  // their dispatch table (refreshed by every such change) are read afresh
  // right before each callback runs, so no callback reaches a deleted record.
  // Entries added meanwhile carry no returned events and dispatch nothing.
  const uint32_t changes = m_changes;
  for (int p = 0; p < m_count; ++p) {
    if (m_fds[p].revents & POLLIN) {
      const Dispatch& d = m_dispatch[p];
      if (d.m_readCallback) d.m_readCallback(0, d.m_arg);
    }
    if (p < m_count && (m_fds[p].revents & POLLOUT)) {
      const Dispatch& d = m_dispatch[p];
      if (d.m_writeCallback) d.m_writeCallback(0, d.m_arg);
    }
    // While data is left it is read first; the condition then shows alone.
    if (p < m_count && (m_fds[p].revents & kTroubleEvents) && !(m_fds[p].revents & POLLIN)) handleTrouble(p);
  }
  // Mostly the first entry was the ready one: then nothing is called.
  if (m_changes == changes && m_fds[0].revents == 0) bringReadyEntryFirst();
}

void PollEventHandler::bringReadyEntryFirst() {
  for (int k = 1; k < m_count && !m_seldom[k]; ++k) {
    if (m_fds[k].revents == 0) continue;
    // Both entries are in use and not seldom-ready: only they and their
    // dispatch change places.
    std::swap(m_fds[0], m_fds[k]);
    std::swap(m_dispatch[0], m_dispatch[k]);
    return;
  }
}

void PollEventHandler::handleTrouble(int p) {
  const int fd = m_fds[p].fd;
  // Trouble is rare: the error callback is looked up in the records.
  HandlerRecord* r = findRecord(fd);
  if (r && r->m_errorCallback) {
    r->m_errorCallback(0, r->m_arg);
    return;
  }
  const unsigned revents = static_cast<unsigned short>(m_fds[p].revents);
  // A socket's pending error (an ICMP error on a connected datagram socket,
  // say) ends when it is read: the socket stays waited on.
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (revents == POLLERR && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) {
    char buf[128];
    VXLOG(kMainCategory, WARN, "Error on descriptor %d cleared: %s\n", fd, ErrorText(pending, buf, sizeof(buf)));
    return;
  }
  VXLOG(kMainCategory, ERROR, "poll reported events 0x%x on descriptor %d, no longer waited on\n", revents, fd);
  removeEntry(p);
}

// ---------------------------------------------------------------- SelectEventHandler

SelectEventHandler::SelectEventHandler() : m_pReadSet(new fd_set), m_pWriteSet(new fd_set) {
  FD_ZERO(m_pReadSet);
  FD_ZERO(m_pWriteSet);
}

SelectEventHandler::~SelectEventHandler() {
  // The records point to the sets: they go first.
  deleteAllRecords();
  delete m_pReadSet;
  delete m_pWriteSet;
}

int SelectEventHandler::registerHandler(int fd, EventCallback readCallback, EventCallback writeCallback,
                                        void* argument, int flags) {
  const bool watch = (flags & (EVENT_READ | EVENT_WRITE)) != 0;
  if (watch && (fd < 0 || fd >= FD_SETSIZE)) {
    // A descriptor set holds only FD_SETSIZE descriptors; setting a bit
    // beyond would write past it.
    VXLOG(kMainCategory, ERROR, "Descriptor %d out of range for select\n", fd);
    return -1;
  }
  HandlerRecord* record = makeRecord(fd, readCallback, writeCallback, argument, flags);
  record->m_pReadSet = m_pReadSet;
  record->m_pWriteSet = m_pWriteSet;
  appendRecord(record);
  if (flags & EVENT_READ) FD_SET(fd, m_pReadSet);
  if (flags & EVENT_WRITE) FD_SET(fd, m_pWriteSet);
  return 0;
}

void SelectEventHandler::removeHandler(int fd) { deleteRecord(fd); }

void SelectEventHandler::removeAllHandlers() { deleteAllRecords(); }

void SelectEventHandler::handleEvents(std::mutex& mutex, int timeoutMs) {
  fd_set readable = *m_pReadSet;
  fd_set writable = *m_pWriteSet;
  int maxFd = -1;
  for (HandlerRecord* r = m_pHead; r; r = r->m_pNext)
    if ((r->m_flags & (EVENT_READ | EVENT_WRITE)) && r->m_fd > maxFd) maxFd = r->m_fd;

  timeval tv;
  timeval* limit = nullptr;
  if (timeoutMs >= 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    limit = &tv;
  }
  // The wait: without the mutex.
  const int ready = ::select(maxFd + 1, &readable, &writable, nullptr, limit);
  waitEnded();

  std::lock_guard<std::mutex> guard(mutex);

  if (ready < 0) {
    VXLOG(kMainCategory, ERROR, "select error\n");
    return;
  }
  if (ready == 0) return;

  // The records as they stood at the wait, in list order. A callback may
  // delete any record, so each is looked up again before each of its
  // callbacks; records added meanwhile were not waited on and are left out.
  std::vector<uint64_t> serials;
  for (HandlerRecord* r = m_pHead; r; r = r->m_pNext) serials.push_back(r->m_serial);
  for (uint64_t serial : serials) {
    HandlerRecord* r = findRecordBySerial(serial);
    if (r && r->m_fd >= 0 && r->m_readCallback && FD_ISSET(r->m_fd, &readable)) r->m_readCallback(0, r->m_arg);
    r = findRecordBySerial(serial);
    if (r && r->m_fd >= 0 && r->m_writeCallback && FD_ISSET(r->m_fd, &writable)) r->m_writeCallback(0, r->m_arg);
  }
}
