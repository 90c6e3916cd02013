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
// The block starts at a page: a reader's buffer (up to 3580 bytes of
// capacity) then lies on one page with every header prepended in place and
// the trailer appended, and a wake that reads into it, parses it and sends it
// touches one page of it, not two (why pages count: HotPath.h).
//
// Ownership: a member of its reader. The borrower may transform it in place
// but must not keep it; Release does nothing, so a borrower that releases
// every buffer it is given cannot free the reader's member.
// Threading: the event-loop thread with the client mutex held.
#ifndef MESHWAVE_REUSEDBUFFER_H
#define MESHWAVE_REUSEDBUFFER_H

#include <cstddef>

#include "CBiDirectionString.h"

template <class Buffer>
class ReusedBuffer : public Buffer {
 public:
  static constexpr std::size_t kBlockAlignment = 4096;

  // Release leaves it to its reader.
  explicit ReusedBuffer(int capacity) : Buffer(capacity, kBlockAlignment) { this->lent_by_reader = true; }
  ReusedBuffer(const ReusedBuffer&) = delete;
  ReusedBuffer& operator=(const ReusedBuffer&) = delete;

  // Empty again, data base in place, full head room; the bytes stay as they are.
  void Rewind() {
    if (this->orig_buffer == nullptr) return;
    this->base = this->orig_buffer + Buffer::kFrontBytes;
    this->SetDataAtBase(0);
  }
  // Bytes that a read at the data base may fill.
  int Capacity() const { return this->orig_buffer == nullptr ? 0 : this->capacity; }
};

#endif  // MESHWAVE_REUSEDBUFFER_H
