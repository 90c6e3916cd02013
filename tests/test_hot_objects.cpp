// The block that keeps the loop's long-lived objects side by side: where it
// places objects, that it never hands out one byte twice, and that what is
// given back (by the size the object's delete passes) is free again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "HotObjects.h"

namespace {

constexpr std::size_t kPage = HotObjectBlock::kPageBytes;

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

class HotObjectBlockTest : public ::testing::Test {
 protected:
  // On the heap: the block is 8 KB and page-aligned.
  std::unique_ptr<HotObjectBlock> block_ = std::make_unique<HotObjectBlock>();
  HotObjectBlock& block() { return *block_; }
};

TEST_F(HotObjectBlockTest, PlacesFirstFitOnGranulesWithinOnePage) {
  char* first = static_cast<char*>(block().Allocate(1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Address(&block().Statics()) % kPage, 0u) << "the block starts a page, with the statics";
  EXPECT_EQ(Address(first) - Address(&block().Statics()), HotObjectBlock::kGranule) << "objects from the next granule on";

  struct Case {
    std::size_t size;
    std::ptrdiff_t offset;  // from `first`
  };
  // After `first` (one granule): each object on the next free granule; a run
  // that no longer fits in the first page starts the second.
  const Case cases[] = {{64, 64},   {65, 128}, {2000, 256}, {1700, 2304}, {100, kPage - HotObjectBlock::kGranule},
                        {kPage, -1}};
  for (const Case& c : cases) {
    char* p = static_cast<char*>(block().Allocate(c.size));
    if (c.offset < 0) {
      EXPECT_EQ(p, nullptr) << "size " << c.size << ": no page has a free run that long";
    } else {
      ASSERT_NE(p, nullptr) << "size " << c.size;
      EXPECT_EQ(p - first, c.offset) << "size " << c.size;
      std::memset(p, 0xa5, c.size);  // the whole object is the caller's
    }
  }
  EXPECT_EQ(block().GranulesInUse(), 1u + 1 + 2 + 32 + 27 + 2);
}

TEST_F(HotObjectBlockTest, RefusesWhatCannotComeFromIt) {
  EXPECT_EQ(block().Allocate(0), nullptr);
  EXPECT_EQ(block().Allocate(kPage + 1), nullptr);  // larger than a page
  EXPECT_EQ(block().GranulesInUse(), 0u);

  int outside = 0;
  EXPECT_FALSE(block().Release(&outside, sizeof(outside)));
  EXPECT_EQ(block().GranulesInUse(), 0u);
}

TEST_F(HotObjectBlockTest, GivesBackTheReleasedRunAndOnlyIt) {
  void* a = block().Allocate(200);  // four granules
  void* b = block().Allocate(64);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(block().Release(a, 200));
  EXPECT_EQ(block().GranulesInUse(), 1u);
  // The freed run is found first again, for anything that fits in it.
  EXPECT_EQ(block().Allocate(256), a);
  void* c = block().Allocate(64);
  EXPECT_NE(c, b);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(block().GranulesInUse(), 6u);
}

TEST_F(HotObjectBlockTest, FullPagesSendEveryAllocationElsewhere) {
  std::vector<std::pair<void*, std::size_t>> taken;
  while (void* p = block().Allocate(kPage / 2)) taken.emplace_back(p, kPage / 2);
  // Two halves to a page, but one in the first: the statics take a granule
  // of it, and what is left there is a granule short of a half.
  EXPECT_EQ(taken.size(), 2 * HotObjectBlock::kPages - 1);
  const std::size_t rest = kPage / 2 - HotObjectBlock::kGranule;
  void* last = block().Allocate(rest);
  EXPECT_NE(last, nullptr);
  if (last != nullptr) taken.emplace_back(last, rest);
  EXPECT_EQ(block().Allocate(1), nullptr);
  for (const auto& [p, size] : taken) EXPECT_TRUE(block().Release(p, size));
  EXPECT_EQ(block().GranulesInUse(), 0u);
}

// Threads taking and giving back objects at once: no byte is handed to two
// owners (each owner's pattern survives until it gives the object back).
TEST_F(HotObjectBlockTest, ConcurrentOwnersNeverShareABlockByte) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t size = 64 * static_cast<std::size_t>(1 + t);
      const unsigned char mark = static_cast<unsigned char>(0x10 + t);
      for (int round = 0; round < kRounds; ++round) {
        auto* p = static_cast<unsigned char*>(block().Allocate(size));
        if (p == nullptr) continue;  // full for the moment: the heap's turn
        std::memset(p, mark, size);
        std::this_thread::yield();
        for (std::size_t i = 0; i < size; ++i) {
          if (p[i] != mark) {
            overlaps.fetch_add(1);
            break;
          }
        }
        block().Release(p, size);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(block().GranulesInUse(), 0u);
}

// The classes that opt in: deleting through a base with a virtual destructor
// gives back the whole derived object, so its run is free for the next one.
struct HotBase {
  MW_HOT_OBJECT
  virtual ~HotBase() = default;
  char head[16] = {};
};
struct HotDerived : HotBase {
  char tail[900] = {};
};

TEST(HotObjectClassTest, DeleteThroughTheBaseFreesTheDerivedObject) {
  for (int round = 0; round < 3; ++round) {
    HotBase* first = new HotDerived;
    const std::uintptr_t at = Address(first);
    delete first;
    // Whether from the program's block or from the heap, a freed object of
    // the same size is where the next one goes; were the run given back
    // shorter than the object, the block would place the next one further on.
    std::unique_ptr<HotBase> second(new HotDerived);
    EXPECT_EQ(Address(second.get()), at) << "round " << round;
    // Objects that live at once never overlap.
    std::unique_ptr<HotBase> third(new HotDerived);
    const std::uintptr_t a = Address(second.get()), b = Address(third.get());
    EXPECT_TRUE(b >= a + sizeof(HotDerived) || a >= b + sizeof(HotDerived));
  }
}

}  // namespace
