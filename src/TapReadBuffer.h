// The receive buffer of the TAP device handler: one buffer, allocated once,
// into which every frame is read straight at the data base, behind the full
// head room, so that the data path prepends its headers in place.
//
// Rewind empties it for the next frame without the zero-fill of Reset: the
// read overwrites the bytes the next frame uses, nothing reads past the data,
// and the tail guard behind the capacity, zeroed at allocation, is never
// written by a read of at most the capacity.
//
// Ownership: a member of CTapEventHandler, lent for one frame at a time.
// The borrower may transform it in place but must not keep it; Release does
// nothing, so a borrower that releases every buffer it is given cannot free
// the handler's member.
// Threading: the event-loop thread with the client mutex held.
#ifndef MESHWAVE_TAPREADBUFFER_H
#define MESHWAVE_TAPREADBUFFER_H

#include "CBiDirectionString.h"

class TapReadBuffer : public CBiDirectionBuffer {
 public:
  explicit TapReadBuffer(int capacity) : CBiDirectionBuffer(capacity) {}
  TapReadBuffer(const TapReadBuffer&) = delete;
  TapReadBuffer& operator=(const TapReadBuffer&) = delete;

  void Release() override {}

  // Empty again, data base in place, full head room; the bytes stay as they are.
  void Rewind() {
    if (orig_buffer == nullptr) return;
    base = orig_buffer + kFrontBytes;
    head = -1;
    tail = 0;
  }
  // Bytes that a read at the data base may fill.
  int Capacity() const { return orig_buffer == nullptr ? 0 : capacity; }
};

#endif  // MESHWAVE_TAPREADBUFFER_H
