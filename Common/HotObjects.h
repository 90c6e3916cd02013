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
#ifndef MESHWAVE_HOTOBJECTS_H
#define MESHWAVE_HOTOBJECTS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// Pages of 64-byte granules, handed out first fit within a page and given
// back by size. Safe from any thread: a page's map of used granules changes
// only by compare-and-swap.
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

 private:
  static uint64_t RunMask(std::size_t granules, std::size_t first);
  void* AllocateInPage(std::size_t page, std::size_t granules);

  alignas(kPageBytes) unsigned char m_Bytes[kBytes] = {};
  std::atomic<uint64_t> m_Used[kPages] = {};
};

namespace hot_objects {
// From the program's block when it has room, else from the heap.
void* Allocate(std::size_t size);
// Back to the block or to the heap, whichever it came from.
void Release(void* p, std::size_t size) noexcept;
}  // namespace hot_objects

#define MW_HOT_OBJECT                                                               \
  static void* operator new(std::size_t size) { return hot_objects::Allocate(size); } \
  static void operator delete(void* p, std::size_t size) noexcept { hot_objects::Release(p, size); }

#endif
