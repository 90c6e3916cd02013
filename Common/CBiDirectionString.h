// Byte buffers with fixed head room in front of the data and a fixed capacity
// behind it, so that every protocol layer can prepend its header and append
// its trailer without copying the payload.
#ifndef MESHWAVE_CBIDIRECTIONSTRING_H
#define MESHWAVE_CBIDIRECTIONSTRING_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// The first and the last `kRun` bytes of `count` (kRun <= count <= 2 kRun):
// two moves of a fixed size that overlap in the middle.
template <std::size_t kRun>
inline void CopyBothEnds(unsigned char* to, const unsigned char* from, std::size_t count) {
  std::memcpy(to, from, kRun);
  std::memcpy(to + count - kRun, from + count - kRun, kRun);
}

// Copies `count` bytes between buffers that do not overlap. Up to 64 bytes
// (the headers a frame gets) inline, as two overlapping moves of a fixed
// size; more through memcpy. In a frame's wake a call of libc's memcpy for a
// header of 20-odd bytes is a code page of its own.
inline void CopyBytes(unsigned char* to, const unsigned char* from, std::size_t count) {
  if (count > 64) {
    std::memcpy(to, from, count);
  } else if (count >= 32) {
    CopyBothEnds<32>(to, from, count);
  } else if (count >= 16) {
    CopyBothEnds<16>(to, from, count);
  } else if (count >= 8) {
    CopyBothEnds<8>(to, from, count);
  } else if (count >= 4) {
    CopyBothEnds<4>(to, from, count);
  } else if (count > 0) {
    to[0] = from[0];
    to[count / 2] = from[count / 2];
    to[count - 1] = from[count - 1];
  }
}

class CBiDirectionBuffer {
 public:
  // Bytes kept in front of the data base; prepends use at most kHeadRoom - 1.
  static constexpr int kFrontBytes = 512;
  static constexpr int kHeadRoom = 511;
  // Bytes behind the capacity that appends never touch, so a text that fills
  // the buffer is still followed by NUL bytes.
  static constexpr int kTailGuard = 4;

  explicit CBiDirectionBuffer(int capacity);
  // Copies `len` bytes to the data base. A null pointer or a length <= 0
  // gives a buffer without a block; otherwise the capacity is 2000 for fewer
  // than 1744 bytes, else len + 32.
  CBiDirectionBuffer(const void* data, int len);
  // The copy holds the source's data from its own data base on, with its
  // head room complete again.
  CBiDirectionBuffer(const CBiDirectionBuffer& src);
  CBiDirectionBuffer& operator=(const CBiDirectionBuffer&) = delete;

  virtual ~CBiDirectionBuffer();
  // Deletes the object, unless it is a reader's buffer lent for one frame
  // (ReusedBuffer), which stays with its reader; the holder's pointer is dead
  // afterwards either way. A flag and not a virtual call: every frame's
  // buffer is released, and the virtual table would be one more page that the
  // wake reads (why pages count: HotPath.h).
  void Release() {
    if (!lent_by_reader) delete this;
  }

  // (Re)allocates a zero-filled block of capacity + 516 bytes, with the
  // alignment the buffer was made with; a capacity below 1 leaves the buffer
  // without a block. Any previous block is freed.
  void BasicInit(int capacity);
  // Empties the buffer and zero-fills its whole block.
  void Reset();
  bool IsValid() const { return orig_buffer != nullptr; }

  // Appends; each does nothing when the bytes do not fit. Return the data start.
  // A run of bytes goes on both ends of every frame: inline.
  unsigned char* push_end(unsigned char byte);
  unsigned char* push_end(const void* bytes, int count) {
    if (orig_buffer == nullptr) return EmptyArea();
    if (bytes != nullptr && count > 0 && capacity - tail >= count) {
      CopyBytes(base + tail, static_cast<const unsigned char*>(bytes), static_cast<size_t>(count));
      tail += count;
    }
    return getData();
  }
  unsigned char* push_end(const char* text);

  // Prepends into the head room; each does nothing when the bytes do not fit.
  // Return the (new) data start.
  unsigned char* push_begin(unsigned char byte);
  unsigned char* push_begin(const void* bytes, int count) {
    if (orig_buffer == nullptr) return EmptyArea();
    if (bytes != nullptr && count > 0 && head + kFrontBytes >= count) {
      head -= count;
      CopyBytes(base + head + 1, static_cast<const unsigned char*>(bytes), static_cast<size_t>(count));
    }
    return getData();
  }
  unsigned char* push_begin(const char* text);

  // Asked several times for every frame: inline, like the moves of the data's
  // ends below (a call of its own would be one more cache line per wake).
  unsigned char* getData() const { return orig_buffer != nullptr ? base + head + 1 : EmptyArea(); }
  int getDataLen() const { return orig_buffer != nullptr ? tail - head - 1 : 0; }
  // Bytes that prepends can still place in front of the data, and bytes that
  // appends can still place behind it; 0 without a block.
  int getHeadRoom() const { return orig_buffer != nullptr ? head + kFrontBytes : 0; }
  int getTailRoom() const { return orig_buffer != nullptr ? capacity - tail : 0; }
  // Data start + n without a bounds test: only for offsets inside the data.
  unsigned char* getDataPtr(int n) const;
  // The data base (where a fresh or reset buffer's data begin); null without a block.
  unsigned char* getBuffer() const { return orig_buffer != nullptr ? base : nullptr; }
  // Bytes from the data base that appends may fill; 0 without a block.
  int getCapacity() const { return orig_buffer != nullptr ? capacity : 0; }
  // Makes the first `len` bytes from the data base the data, for code that
  // wrote its result there itself: no byte is moved or cleared. 0, or -1
  // (nothing changed) without a block or when len is negative or beyond the
  // capacity.
  int SetDataAtBase(int len) {
    if (orig_buffer == nullptr || len < 0 || len > capacity) return -1;
    head = -1;
    tail = len;
    return 0;
  }

  // Moves the data start by n (positive consumes from the front, negative takes
  // head room into the data). 0 on success, -1 (nothing changed) when refused.
  int push_begin_index(int n) {
    if (orig_buffer == nullptr) return -1;
    const long long nh = static_cast<long long>(head) + n;
    if (nh >= tail || nh < -kHeadRoom) return -1;
    head = static_cast<int32_t>(nh);
    return 0;
  }
  // Moves the data end by n (positive takes bytes behind the data into it,
  // negative drops bytes from the end). 0 on success, -1 when refused.
  int push_end_index(int n) {
    if (orig_buffer == nullptr) return -1;
    const long long nt = static_cast<long long>(tail) + n;
    if (nt > capacity || nt <= head) return -1;
    tail = static_cast<int32_t>(nt);
    return 0;
  }

 protected:
  // A buffer whose blocks start at a multiple of `alignment` (a power of two).
  CBiDirectionBuffer(int capacity, std::size_t alignment);
  // Zero-filled constant area returned by pointer operations without a block.
  static unsigned char* EmptyArea();

  int32_t capacity = 0;
  uint32_t alignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  unsigned char* orig_buffer = nullptr;
  unsigned char* base = nullptr;
  int32_t head = -1;
  int32_t tail = 0;
  bool lent_by_reader = false;  // set by ReusedBuffer alone
};

// The type of message texts and of the socket's receive buffer.
class CBiDirectionString : public CBiDirectionBuffer {
 public:
  explicit CBiDirectionString(int capacity);
  // Capacity 2000, or strlen + 32 from 1744 bytes on; holds the text without
  // its NUL. A null or empty text gives an empty buffer of capacity 2000.
  explicit CBiDirectionString(const char* text);
  CBiDirectionString(const CBiDirectionString& src);
  CBiDirectionString& operator=(const CBiDirectionString&) = delete;
  ~CBiDirectionString() override;

  // Sets the buffer up anew with the text's length as capacity and the text
  // as data; an empty text leaves no block, a null text changes nothing.
  CBiDirectionString& operator=(const char* text);
  // False for null; for "" true exactly when the buffer is fresh and empty;
  // otherwise the data, read up to their first NUL, equal the text.
  bool operator==(const char* text) const;

 protected:
  CBiDirectionString(int capacity, std::size_t alignment);
};

// A 42-byte Ethernet II frame carrying an ARP packet (Ethernet/IPv4), for
// answering ARP requests on the virtual interface.
class CARPPacketBuffer : public CBiDirectionBuffer {
 public:
  static constexpr int kFrameLen = 42;

  CARPPacketBuffer();
  CARPPacketBuffer(const CARPPacketBuffer&) = delete;
  CARPPacketBuffer& operator=(const CARPPacketBuffer&) = delete;
  ~CARPPacketBuffer() override;

  // Raw address bytes as they stand in a frame: 6 for a MAC, 4 for an IPv4
  // address in network order.
  void SetSrcMAC(const unsigned char* mac);
  void SetDstMAC(const unsigned char* mac);
  void SetSrcIP(const unsigned char* ip);
  void SetDstIP(const unsigned char* ip);
  // Big-endian 16-bit opcode whose high byte is 0 and low byte is op's low byte.
  void SetOpCode(int op);
};

#endif  // MESHWAVE_CBIDIRECTIONSTRING_H
