// A receive buffer that is allocated once and lent for one frame or datagram
// at a time: the TAP device handler reads every frame into one, the message
// socket every datagram. Data is read straight at the data base, behind the
// full head room, so headers are prepended in place.
//
// Rewind empties it for the next read without the zero-fill of Reset: the
// read overwrites the bytes it uses, nothing reads past the data, and the
// tail guard behind the capacity, zeroed at allocation, is never written by a
// read of at most the capacity.
//
// Ownership: a member of its reader. The borrower may transform it in place
// but must not keep it; Release does nothing, so a borrower that releases
// every buffer it is given cannot free the reader's member.
// Threading: the event-loop thread with the client mutex held.
#ifndef MESHWAVE_REUSEDBUFFER_H
#define MESHWAVE_REUSEDBUFFER_H

#include "CBiDirectionString.h"

template <class Buffer>
class ReusedBuffer : public Buffer {
 public:
  explicit ReusedBuffer(int capacity) : Buffer(capacity) {}
  ReusedBuffer(const ReusedBuffer&) = delete;
  ReusedBuffer& operator=(const ReusedBuffer&) = delete;

  void Release() override {}

  // Empty again, data base in place, full head room; the bytes stay as they are.
  void Rewind() {
    if (this->orig_buffer == nullptr) return;
    this->base = this->orig_buffer + Buffer::kFrontBytes;
    this->head = -1;
    this->tail = 0;
  }
  // Bytes that a read at the data base may fill.
  int Capacity() const { return this->orig_buffer == nullptr ? 0 : this->capacity; }
};

#endif  // MESHWAVE_REUSEDBUFFER_H
