// Bob Jenkins' lookup3 hashlittle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "Lookup3Hash.h"

namespace {

// Copies `key` to a heap block of exactly its size at the given misalignment,
// so every read path of the hash runs and a read past the end is caught.
uint32_t HashAt(const std::string& key, size_t misalign, uint32_t initval) {
  std::unique_ptr<char[]> block(new char[misalign + key.size()]);
  char* start = block.get() + misalign;
  memcpy(start, key.data(), key.size());
  return hashlittle(start, key.size(), initval);
}

TEST(Hashlittle, PublishedValuesAtEveryAlignment) {
  struct Case {
    std::string key;
    uint32_t initval;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 0, 0xdeadbeefu},
      {"", 0xdeadbeefu, 0xbd5b7ddeu},
      {"Four score and seven years ago", 0, 0x17770551u},
      {"Four score and seven years ago", 1, 0xcd628161u},
  };
  for (const Case& c : cases) {
    for (size_t misalign = 0; misalign < 4; misalign++) {
      SCOPED_TRACE(c.key + " initval " + std::to_string(c.initval) + " misalign " + std::to_string(misalign));
      EXPECT_EQ(HashAt(c.key, misalign, c.initval), c.expected);
    }
  }
}

TEST(Hashlittle, ConsoleCommandSlots) {
  const std::pair<const char*, uint32_t> slots[] = {
      {"stat", 45}, {"path", 63}, {"ip", 23}, {"server", 19}, {"neighs", 18}};
  for (const auto& s : slots) {
    SCOPED_TRACE(s.first);
    EXPECT_EQ(hashlittle(s.first, strlen(s.first), 0) % 64, s.second);
  }
}

// The 32-bit, 16-bit and byte read paths must agree for every tail length.
TEST(Hashlittle, ReadPathsAgreeForEveryLength) {
  std::string key;
  for (int len = 0; len <= 64; len++) {
    SCOPED_TRACE(len);
    const uint32_t aligned = HashAt(key, 0, 7);
    for (size_t misalign = 1; misalign < 4; misalign++) EXPECT_EQ(HashAt(key, misalign, 7), aligned);
    key += static_cast<char>(len * 53 + 11);
  }
}

}  // namespace
