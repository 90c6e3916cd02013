/*
 * Ties an eventfd to the event handler: Wake() adds one to its counter from any thread, the loop
 * sees it readable, and OnReadable drains it before calling the owner's callback.
 */
#include "LoopWaker.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "VXLOGManager.h"

LoopWaker::LoopWaker(EventHandler* events, EventCallback onWake, void* argument)
    : m_pEvents(events), m_onWake(onWake), m_arg(argument) {
  // Without an event handler no descriptor is made, so Wake() and the destructor do nothing.
  if (m_pEvents == nullptr) return;
  m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_fd < 0) {
    m_openError = errno;
    VXLOG(kMainCategory, ERROR, "Can not make the loop's wake-up descriptor: error %d\n", m_openError);
    return;
  }
  // A refused registration closes the descriptor and leaves m_openError 0, which tells it apart
  // from an eventfd failure.
  if (m_pEvents->registerHandler(m_fd, &LoopWaker::OnReadable, nullptr, this, EVENT_READ | EVENT_SELDOM) != 0) {
    m_pEvents->removeHandler(m_fd);
    ::close(m_fd);
    m_fd = -1;
  }
}

LoopWaker::~LoopWaker() {
  if (m_fd < 0) return;
  m_pEvents->removeHandler(m_fd);
  ::close(m_fd);
}

void LoopWaker::Wake() {
  if (m_fd < 0) return;
  const uint64_t one = 1;
  // A full counter (never reached) still leaves the descriptor readable.
  const ssize_t ignored = ::write(m_fd, &one, sizeof(one));
  (void)ignored;
}

int LoopWaker::OnReadable(int, void* waker) {
  LoopWaker* self = static_cast<LoopWaker*>(waker);
  if (self == nullptr) return 0;
  uint64_t count = 0;
  // Reading empties the counter, so several Wake() calls before this read give one callback.
  const ssize_t ignored = ::read(self->m_fd, &count, sizeof(count));
  (void)ignored;
  if (self->m_onWake != nullptr) self->m_onWake(0, self->m_arg);
  return 0;
}
