#include "HotObjects.h"

#include <bitset>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define MW_HOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MW_HOT_ASAN 1
#endif
#endif
#ifdef MW_HOT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

std::size_t GranulesFor(std::size_t size) {
  return (size + HotObjectBlock::kGranule - 1) / HotObjectBlock::kGranule;
}

// AddressSanitizer does not know the block: granules given back are marked
// unaddressable for it, so that a use after delete is reported here as it
// would be on the heap. (Objects in the block escape its leak check.)
#ifdef MW_HOT_ASAN
void MarkUsable(void* p, std::size_t size) { ASAN_UNPOISON_MEMORY_REGION(p, size); }
void MarkFreed(void* p, std::size_t size) { ASAN_POISON_MEMORY_REGION(p, size); }
#else
void MarkUsable(void*, std::size_t) {}
void MarkFreed(void*, std::size_t) {}
#endif

}  // namespace

static_assert(sizeof(HotStatics) <= HotObjectBlock::kGranule, "the statics fill at most the first granule");

uint64_t HotObjectBlock::RunMask(std::size_t granules, std::size_t first) {
  const uint64_t run = granules >= kGranulesPerPage ? ~uint64_t{0} : (uint64_t{1} << granules) - 1;
  return run << first;
}

void* HotObjectBlock::Allocate(std::size_t size) {
  const std::size_t granules = GranulesFor(size);
  if (granules == 0 || granules > kGranulesPerPage) return nullptr;
  for (std::size_t page = 0; page < kPages; ++page) {
    if (void* p = AllocateInPage(page, granules)) return p;
  }
  return nullptr;
}

void* HotObjectBlock::AllocateInPage(std::size_t page, std::size_t granules) {
  std::atomic<uint64_t>& map = m_Used[page];
  uint64_t used = map.load(std::memory_order_relaxed);
  for (;;) {
    std::size_t first = page == 0 ? 1 : 0;  // granule 0 of page 0: the statics
    while (first + granules <= kGranulesPerPage && (used & RunMask(granules, first)) != 0) ++first;
    if (first + granules > kGranulesPerPage) return nullptr;
    // acquire: whatever the last owner of these granules wrote before giving
    // them back happens before the new owner's constructor.
    if (map.compare_exchange_weak(used, used | RunMask(granules, first), std::memory_order_acquire,
                                  std::memory_order_relaxed)) {
      unsigned char* p = m_Bytes + page * kPageBytes + first * kGranule - kGranule;
      MarkUsable(p, granules * kGranule);
      return p;
    }
  }
}

bool HotObjectBlock::Release(void* p, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(p);
  if (at < m_Bytes || at >= m_Bytes + sizeof(m_Bytes)) return false;
  const std::size_t offset = static_cast<std::size_t>(at - m_Bytes) + kGranule;
  const std::size_t page = offset / kPageBytes;
  const std::size_t first = offset % kPageBytes / kGranule;
  const std::size_t granules = GranulesFor(size);
  MarkFreed(p, granules * kGranule);
  m_Used[page].fetch_and(~RunMask(granules, first), std::memory_order_release);
  return true;
}

std::size_t HotObjectBlock::GranulesInUse() const {
  std::size_t count = 0;
  for (const auto& map : m_Used) count += std::bitset<kGranulesPerPage>(map.load(std::memory_order_relaxed)).count();
  return count;
}

namespace hot_objects {

// Constant-initialised: it is ready before any static constructor allocates
// or logs.
HotObjectBlock g_block;

void* Allocate(std::size_t size) {
  if (void* p = g_block.Allocate(size)) return p;
  return ::operator new(size);
}

void Release(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (g_block.Release(p, size)) return;
  ::operator delete(p);
}

}  // namespace hot_objects
