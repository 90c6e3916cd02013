#include "CBiDirectionString.h"

#include <cstring>
#include <new>

#include "VXLOGManager.h"

namespace {
// What the pointer operations hand out for a buffer without a block: an empty
// NUL-terminated text. It lives in read-only storage, so a caller that writes
// through it faults at once instead of corrupting shared state.
const unsigned char kEmptyArea[8] = {0};

constexpr int kDefaultCapacity = 2000;
constexpr int kLargeFrom = 1744;
constexpr int kLargeExtra = 32;

int CapacityForLength(int len) { return len < kLargeFrom ? kDefaultCapacity : len + kLargeExtra; }

unsigned char* AllocateBlock(size_t bytes, size_t alignment) {
  return static_cast<unsigned char*>(::operator new[](bytes, std::align_val_t(alignment), std::nothrow));
}

void FreeBlock(unsigned char* block, size_t alignment) { ::operator delete[](block, std::align_val_t(alignment)); }
}  // namespace

unsigned char* CBiDirectionBuffer::EmptyArea() { return const_cast<unsigned char*>(kEmptyArea); }

CBiDirectionBuffer::CBiDirectionBuffer(int cap) { BasicInit(cap); }

CBiDirectionBuffer::CBiDirectionBuffer(int cap, size_t align) : alignment(static_cast<uint32_t>(align)) {
  BasicInit(cap);
}

CBiDirectionBuffer::CBiDirectionBuffer(const void* data, int len) {
  if (data == nullptr || len <= 0) {
    BasicInit(0);
    return;
  }
  BasicInit(CapacityForLength(len));
  if (orig_buffer == nullptr) return;
  std::memcpy(base, data, static_cast<size_t>(len));
  tail = len;
}

CBiDirectionBuffer::CBiDirectionBuffer(const CBiDirectionBuffer& src) {
  // A source with more than 4 bytes prepended to an almost full buffer holds
  // more data than its capacity; the copy then gets room for all of them
  // rather than being written past its block or losing the tail.
  int len = src.getDataLen();
  int cap = src.IsValid() ? src.capacity : 0;
  if (cap > 0 && len > cap) cap = len;
  BasicInit(cap);
  if (orig_buffer == nullptr || len <= 0) return;
  std::memcpy(base, src.getData(), static_cast<size_t>(len));
  tail = len;
}

CBiDirectionBuffer::~CBiDirectionBuffer() {
  FreeBlock(orig_buffer, alignment);
  orig_buffer = nullptr;
}

void CBiDirectionBuffer::BasicInit(int cap) {
  FreeBlock(orig_buffer, alignment);
  orig_buffer = nullptr;
  base = nullptr;
  head = -1;
  tail = 0;
  if (cap < 1) return;
  // Keep the block size within int range; nothing in the system comes near.
  if (cap > 0x7FFFFFFF - (kFrontBytes + kTailGuard)) {
    VXLOG(kMainCategory, ERROR, "Allocate buffer for orig_buffer failed in CBiDirectionBuffer::BasicInit\n");
    return;
  }
  capacity = cap;
  orig_buffer = AllocateBlock(static_cast<size_t>(cap) + kFrontBytes + kTailGuard, alignment);
  if (orig_buffer == nullptr) {
    VXLOG(kMainCategory, ERROR, "Allocate buffer for orig_buffer failed in CBiDirectionBuffer::BasicInit\n");
    return;
  }
  Reset();
}

void CBiDirectionBuffer::Reset() {
  if (orig_buffer == nullptr) return;
  base = orig_buffer + kFrontBytes;
  head = -1;
  tail = 0;
  std::memset(orig_buffer, 0, static_cast<size_t>(capacity) + kFrontBytes + kTailGuard);
}

unsigned char* CBiDirectionBuffer::push_end(unsigned char byte) {
  if (orig_buffer == nullptr) return EmptyArea();
  if (tail < capacity) base[tail++] = byte;
  return getData();
}

unsigned char* CBiDirectionBuffer::push_end(const char* text) {
  if (orig_buffer == nullptr) return EmptyArea();
  if (text == nullptr || text[0] == '\0') return getData();
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(capacity)) return getData();
  return push_end(static_cast<const void*>(text), static_cast<int>(n));
}

unsigned char* CBiDirectionBuffer::push_begin(unsigned char byte) {
  if (orig_buffer == nullptr) return EmptyArea();
  if (head > -kFrontBytes) base[head--] = byte;
  return getData();
}

unsigned char* CBiDirectionBuffer::push_begin(const char* text) {
  if (orig_buffer == nullptr) return EmptyArea();
  if (text == nullptr || text[0] == '\0') return getData();
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(kFrontBytes)) return getData();
  return push_begin(static_cast<const void*>(text), static_cast<int>(n));
}

unsigned char* CBiDirectionBuffer::getDataPtr(int n) const {
  // Callers stay inside the data; a buffer without a block still must not
  // yield arithmetic on a null pointer.
  if (orig_buffer == nullptr) return EmptyArea();
  return base + head + 1 + n;
}

// ---------------------------------------------------------------------------

CBiDirectionString::CBiDirectionString(int cap) : CBiDirectionBuffer(cap) {}

CBiDirectionString::CBiDirectionString(int cap, size_t align) : CBiDirectionBuffer(cap, align) {}

CBiDirectionString::CBiDirectionString(const char* text) : CBiDirectionBuffer(kDefaultCapacity) {
  if (text == nullptr || text[0] == '\0') return;
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(0x7FFFFFFF - kFrontBytes - kTailGuard - kLargeExtra)) {
    BasicInit(0);
    return;
  }
  int len = static_cast<int>(n);
  if (CapacityForLength(len) != kDefaultCapacity) BasicInit(CapacityForLength(len));
  push_end(static_cast<const void*>(text), len);
}

CBiDirectionString::CBiDirectionString(const CBiDirectionString& src) : CBiDirectionBuffer(src) {}

CBiDirectionString::~CBiDirectionString() = default;

CBiDirectionString& CBiDirectionString::operator=(const char* text) {
  if (text == nullptr) return *this;
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(0x7FFFFFFF - kFrontBytes - kTailGuard)) {
    BasicInit(0);
    return *this;
  }
  BasicInit(static_cast<int>(n));
  // Appended rather than prepended: the capacity is exactly the text's
  // length, so the whole text fits whatever its length.
  push_end(static_cast<const void*>(text), static_cast<int>(n));
  return *this;
}

bool CBiDirectionString::operator==(const char* text) const {
  if (text == nullptr) return false;
  if (text[0] == '\0') return head == -1 && tail == 0;
  // The data end where they end or at their first NUL, whichever comes first.
  const unsigned char* d = getData();
  int len = getDataLen();
  size_t dn = 0;
  while (dn < static_cast<size_t>(len) && d[dn] != 0) ++dn;
  size_t tn = std::strlen(text);
  return dn == tn && std::memcmp(d, text, tn) == 0;
}

// ---------------------------------------------------------------------------

CARPPacketBuffer::CARPPacketBuffer() : CBiDirectionBuffer(kDefaultCapacity) {
  if (push_end_index(kFrameLen) != 0) return;
  static const unsigned char kFixed[8] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04};
  std::memcpy(getDataPtr(12), kFixed, sizeof(kFixed));
}

CARPPacketBuffer::~CARPPacketBuffer() = default;

void CARPPacketBuffer::SetSrcMAC(const unsigned char* mac) {
  if (getDataLen() < kFrameLen || mac == nullptr) return;
  std::memcpy(getDataPtr(6), mac, 6);
  std::memcpy(getDataPtr(22), mac, 6);
}

void CARPPacketBuffer::SetDstMAC(const unsigned char* mac) {
  if (getDataLen() < kFrameLen || mac == nullptr) return;
  std::memcpy(getDataPtr(0), mac, 6);
  std::memcpy(getDataPtr(32), mac, 6);
}

void CARPPacketBuffer::SetSrcIP(const unsigned char* ip) {
  if (getDataLen() < kFrameLen || ip == nullptr) return;
  std::memcpy(getDataPtr(28), ip, 4);
}

void CARPPacketBuffer::SetDstIP(const unsigned char* ip) {
  if (getDataLen() < kFrameLen || ip == nullptr) return;
  std::memcpy(getDataPtr(38), ip, 4);
}

void CARPPacketBuffer::SetOpCode(int op) {
  if (getDataLen() < kFrameLen) return;
  *getDataPtr(20) = 0;
  *getDataPtr(21) = static_cast<unsigned char>(op & 0xFF);
}
