// The few long-lived objects that every wake of the loop reads (the client
// and its configuration, event handler, timer heap, message socket and
// message handler, the TAP handler) are placed side by side in one
// page-aligned block instead of wherever the heap puts them, so that a wake
// finds them on two pages rather than on as many as there are objects (why
// pages count: HotPath.h). An object that does not fit, and every one beyond
// the block's room (tests run many clients in one process), comes from the
// heap as before.
//
// A class opts in with MW_HOT_OBJECT in its body; its derived classes follow.
//
// The block's first granule holds the little process-wide data that every
// wake reads as well (HotStatics), which would otherwise take a page of its
// own in .bss.
#ifndef MESHWAVE_HOTOBJECTS_H
#define MESHWAVE_HOTOBJECTS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// Process-wide data read by every wake.
struct HotStatics {
  // VXLog's gate (VXLOGManager.h): the lowest level at which any category
  // writes; 0 lets every line through.
  std::atomic<uint8_t> lowestLogLevel{0};
  // Whether the clock facility (Clock.h) answers a manual time.
  std::atomic<bool> clockIsManual{false};
};

// Pages of 64-byte granules, handed out first fit within a page and given
// back by size; the first granule of the first page is the statics'. Safe
// from any thread: a page's map of used granules changes only by
// compare-and-swap.
class HotObjectBlock {
 public:
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kGranulesPerPage = 64;  // one bit each in a word of m_Used
  static constexpr std::size_t kPageBytes = kGranule * kGranulesPerPage;
  static constexpr std::size_t kPages = 2;
  static constexpr std::size_t kBytes = kPageBytes * kPages;

  constexpr HotObjectBlock() = default;
  HotObjectBlock(const HotObjectBlock&) = delete;
  HotObjectBlock& operator=(const HotObjectBlock&) = delete;

  // nullptr when no run of free granules in one page holds `size` bytes.
  void* Allocate(std::size_t size);
  // Gives back what Allocate(size) returned; false, and nothing done, when
  // `p` is not inside this block.
  bool Release(void* p, std::size_t size);
  std::size_t GranulesInUse() const;

  constexpr HotStatics& Statics() { return m_Statics; }

 private:
  static uint64_t RunMask(std::size_t granules, std::size_t first);
  void* AllocateInPage(std::size_t page, std::size_t granules);

  // m_Statics and m_Bytes make up the block's pages; m_Bytes starts one
  // granule into the first.
  alignas(kPageBytes) HotStatics m_Statics;
  alignas(kGranule) unsigned char m_Bytes[kBytes - kGranule] = {};
  std::atomic<uint64_t> m_Used[kPages] = {};
};

namespace hot_objects {
// The program's block.
extern HotObjectBlock g_block;
// From the program's block when it has room, else from the heap.
void* Allocate(std::size_t size);
// Back to the block or to the heap, whichever it came from.
void Release(void* p, std::size_t size) noexcept;
}  // namespace hot_objects

#define MW_HOT_OBJECT                                                               \
  static void* operator new(std::size_t size) { return hot_objects::Allocate(size); } \
  static void operator delete(void* p, std::size_t size) noexcept { hot_objects::Release(p, size); }

#endif
