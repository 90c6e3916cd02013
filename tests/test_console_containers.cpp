// The console's containers: the byte buffer's growth and compaction, the
// hash map's copies, buckets, duplicates and removals, the list's order and
// unlinking, and the refusal of every bad size before it reaches memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConsoleContainers.h"
#include "Lookup3Hash.h"

namespace {

// ---- ByteBuffer ----

// One step on a buffer: append `bytes`, or consume `consume` bytes.
struct Step {
  std::string append;
  // A negative value marks an append step, and zero or more marks a consume step; the loop below
  // chooses by this sign.
  int32_t consume;
  int32_t result;  // what the call returns
};

// The expected result is the whole byte count, so every append in these cases is taken in full.
Step Append(const std::string& bytes) { return {bytes, -1, static_cast<int32_t>(bytes.size())}; }
Step Consume(int32_t n, int32_t result) { return {"", n, result}; }

// Builds the string from the count buffer_peek reports, not from a terminator, so it holds exactly
// the pending bytes.
std::string Pending(ByteBuffer* b) {
  int32_t n = 0;
  uint8_t* p = buffer_peek(b, &n);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// Each case starts a fresh buffer of `size` bytes and runs its steps in order. For example, the
// second case appends 6 bytes into 8 (head 0, tail 6), then consumes 4 (head 4, used 2). Four more
// bytes would need tail 10, past 8, but used 2 + 4 = 6 fits, so "ef" moves to the front and the
// block stays at 8. In the third case 2 + 8 = 10 does not fit, so the block grows to exactly 10.
TEST(ConsoleByteBuffer, GrowsToTheExactNeedAndCompactsOnlyWhenAppendNeedsTheRoom) {
  struct Case {
    const char* name;
    int32_t size;
    std::vector<Step> steps;
    int32_t capacity, head, tail, used;
    std::string pending;
  };
  const Case cases[] = {
      {"room behind the pending bytes: no move", 8, {Append("abcdef"), Consume(4, 4), Append("gh")}, 8, 4, 8, 4,
       "efgh"},
      {"room only at the front: pending bytes move, block stays", 8,
       {Append("abcdef"), Consume(4, 4), Append("ghij")}, 8, 0, 6, 6, "efghij"},
      {"too little room at all: block grows to exactly 10", 8,
       {Append("abcdef"), Consume(4, 4), Append("ghijklmn")}, 10, 0, 10, 10, "efghijklmn"},
      {"empty buffer grows to the first append", 4, {Append("0123456789")}, 10, 0, 10, 10, "0123456789"},
      {"consuming exactly what is pending leaves the offsets", 8, {Append("abcdef"), Consume(6, 6)}, 8, 6, 6, 0,
       ""},
      {"consuming more than pending empties and resets", 8, {Append("abcdef"), Consume(2, 2), Consume(9, 4)}, 8,
       0, 0, 0, ""},
      {"an empty append changes nothing", 8, {Append("ab"), Append("")}, 8, 0, 2, 2, "ab"},
      {"after a full consume the next append moves to the front", 8,
       {Append("abcdef"), Consume(6, 6), Append("xyz")}, 8, 0, 3, 3, "xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer b{};
    // A successful init answers with the size it was given.
    ASSERT_EQ(buffer_init(&b, c.size), c.size);
    for (const Step& s : c.steps) {
      if (s.consume >= 0)
        EXPECT_EQ(buffer_consume(&b, s.consume), s.result);
      else
        EXPECT_EQ(buffer_append(&b, s.append.data(), static_cast<int32_t>(s.append.size())), s.result);
      // These are checked after every step, not just at the end, so a step that breaks them and a
      // later step that repairs them is still caught.
      EXPECT_EQ(b.used, b.tail - b.head);
      EXPECT_TRUE(0 <= b.head && b.head <= b.tail && b.tail <= b.capacity);
    }
    EXPECT_EQ(b.capacity, c.capacity);
    EXPECT_EQ(b.head, c.head);
    EXPECT_EQ(b.tail, c.tail);
    EXPECT_EQ(b.used, c.used);
    EXPECT_EQ(Pending(&b), c.pending);
    buffer_release(&b);
  }
}

TEST(ConsoleByteBuffer, NewBlockIsZeroFilled) {
  ByteBuffer b{};
  ASSERT_EQ(buffer_init(&b, 64), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(b.data[i], 0) << i;
  buffer_release(&b);
}

TEST(ConsoleByteBuffer, RefusesBadSizesAndLeavesTheBufferAsItWas) {
  EXPECT_EQ(buffer_init(nullptr, 8), -1);
  ByteBuffer b{};
  EXPECT_EQ(buffer_init(&b, 0), -1);
  EXPECT_EQ(buffer_init(&b, -8), -1);
  EXPECT_EQ(b.data, nullptr);

  ASSERT_EQ(buffer_init(&b, 8), 8);
  ASSERT_EQ(buffer_append(&b, "abc", 3), 3);
  // A byte copy of the record, compared whole below, shows that each refused call leaves every
  // field as it was.
  const ByteBuffer before = b;
  EXPECT_EQ(buffer_append(&b, "x", -1), -1);
  EXPECT_EQ(buffer_append(&b, nullptr, 2), -1);
  EXPECT_EQ(buffer_append(nullptr, "x", 1), -1);
  EXPECT_EQ(buffer_consume(&b, -1), -1);
  EXPECT_EQ(buffer_consume(nullptr, 1), -1);
  EXPECT_EQ(memcmp(&before, &b, sizeof(b)), 0);
  EXPECT_EQ(Pending(&b), "abc");

  // A total past the 32-bit limit is refused before any memory is touched:
  // the block here is far smaller than the fields claim.
  ByteBuffer huge = b;
  // The fields claim INT32_MAX - 2 bytes pending, so appending 4 more would need more than
  // INT32_MAX; the call must refuse from the sizes alone.
  huge.capacity = INT32_MAX - 2;
  huge.head = 0;
  huge.tail = huge.used = INT32_MAX - 2;
  EXPECT_EQ(buffer_append(&huge, "abcd", 4), -1);
  EXPECT_EQ(huge.used, INT32_MAX - 2);
  EXPECT_EQ(huge.capacity, INT32_MAX - 2);

  // Preset to a nonzero value so the test can see that a null buffer writes 0 back.
  int32_t n = 5;
  EXPECT_EQ(buffer_peek(nullptr, &n), nullptr);
  EXPECT_EQ(n, 0);
  buffer_release(&b);
}

TEST(ConsoleByteBuffer, FreeReleasesBlockAndRecord) {
  // The record comes from calloc because buffer_free releases the record as well as its block.
  ByteBuffer* b = static_cast<ByteBuffer*>(calloc(1, sizeof(ByteBuffer)));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(buffer_init(b, 16), 16);
  ASSERT_EQ(buffer_append(b, "0123456789abcdefXYZ", 19), 19);
  buffer_free(b);  // a leak or double free is reported by the sanitizer
  buffer_free(nullptr);
}

// ---- list ----

int EqualInts(const void* data, const void* key) {
  // Follows the match convention used by list_find and list_remove: 0 means a match and -1 means
  // no match.
  return *static_cast<const int*>(data) == *static_cast<const int*>(key) ? 0 : -1;
}

std::vector<int> Contents(const list& l) {
  std::vector<int> out;
  // Walks from head through next and reads each data pointer as an int.
  for (list_node* n = l.head; n != nullptr; n = n->next) out.push_back(*static_cast<int*>(n->data));
  return out;
}

TEST(ConsoleList, AppendsAtTheTailAndRemovesTheFirstMatch) {
  // 20 appears twice, so the "middle" case shows that only the first match from the head is
  // removed.
  int values[] = {10, 20, 30, 20, 40};
  struct Case {
    const char* name;
    int remove;
    bool found;
    std::vector<int> left;
  };
  const Case cases[] = {
      {"head", 10, true, {20, 30, 20, 40}},
      {"middle, first of two equal", 20, true, {10, 30, 20, 40}},
      {"tail", 40, true, {10, 20, 30, 20}},
      {"absent", 99, false, {10, 20, 30, 20, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list l;
    list_init(&l);
    // A new list is built for each case, because every case but "absent" removes a node.
    for (int& v : values) ASSERT_EQ(list_append(&l, &v), 0);
    EXPECT_EQ(l.count, 5);
    EXPECT_EQ(Contents(l), (std::vector<int>{10, 20, 30, 20, 40}));

    void* removed = list_remove(&l, EqualInts, &c.remove);
    if (c.found) {
      ASSERT_NE(removed, nullptr);
      EXPECT_EQ(*static_cast<int*>(removed), c.remove);
    } else {
      EXPECT_EQ(removed, nullptr);
    }
    EXPECT_EQ(Contents(l), c.left);
    EXPECT_EQ(l.count, static_cast<int32_t>(c.left.size()));
    // After clearing, both the count and the head must be reset, which the next two checks
    // confirm.
    list_clear(&l);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.head, nullptr);
  }
}

TEST(ConsoleList, FindsTheFirstMatchFromTheHead) {
  int a = 1, b = 2, c = 2;
  list l;
  list_init(&l);
  list_append(&l, &a);
  list_append(&l, &b);
  list_append(&l, &c);
  const int two = 2, nine = 9;
  // The same pointer that was appended comes back, and it is b, not the later c, because the
  // search starts at the head.
  EXPECT_EQ(list_find(&l, EqualInts, &two), &b);
  // The node for b is the second one appended, which sits right after head.
  EXPECT_EQ(list_find_node(&l, EqualInts, &two), l.head->next);
  EXPECT_EQ(list_find(&l, EqualInts, &nine), nullptr);
  EXPECT_EQ(list_find(nullptr, EqualInts, &two), nullptr);
  EXPECT_EQ(list_append(nullptr, &a), -1);
  EXPECT_EQ(add_new_node(nullptr), nullptr);

  // add_new_node links a node with no data, and the count includes it.
  list_node* empty = add_new_node(&l);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->data, nullptr);
  EXPECT_EQ(l.count, 4);
  list_clear(&l);
}

// ---- hashmap ----

class ConsoleHashMap : public ::testing::Test {
 protected:
  // Runs even when init was refused, so destroy must accept the zero-size, bucketless map set up
  // below.
  void TearDown() override { hashmap_destroy(&map_); }
  hashmap map_{0, nullptr};
};

TEST_F(ConsoleHashMap, InitRefusesBadSizes) {
  EXPECT_EQ(hashmap_init(&map_, 0), -1);
  EXPECT_EQ(map_.size, 0);
  EXPECT_EQ(hashmap_init(&map_, -5), -1);
  EXPECT_EQ(map_.size, 0);
  EXPECT_EQ(hashmap_init(nullptr, 8), -1);
  // A map without buckets stores nothing and finds nothing.
  const int key = 1;
  EXPECT_EQ(hashmap_insert(&map_, &key, 4, "v", 1), -1);
  EXPECT_EQ(hashmap_get(&map_, &key, 4, nullptr), nullptr);
  // A map without buckets answers 0 from remove, the same answer given when the key's bucket has
  // never been used.
  EXPECT_EQ(hashmap_remove(&map_, &key, 4), 0);
}

TEST_F(ConsoleHashMap, BucketIsTheHashModuloTheBucketCount) {
  for (int32_t size : {1, 7, 64, 65536}) {
    hashmap_destroy(&map_);
    ASSERT_EQ(hashmap_init(&map_, size), size);
    for (int32_t key = -3; key < 40; ++key) {
      // The expected bucket is computed independently as hashlittle over the key's bytes with seed
      // 0. With size 1 every key lands in bucket 0.
      const uint32_t hash = hashlittle(&key, sizeof(key), 0);
      // The modulo is taken on unsigned values, so a hash with its top bit set still gives an
      // index between 0 and size - 1.
      const int32_t expected = static_cast<int32_t>(hash % static_cast<uint32_t>(size));
      EXPECT_EQ(hashmap_insert(&map_, &key, sizeof(key), &key, sizeof(key)), expected) << size << " " << key;
    }
  }
}

TEST_F(ConsoleHashMap, KeyWhoseHashIsAMultipleOfTheBucketCountLandsInBucketZero) {
  constexpr int32_t kSize = 1000;
  ASSERT_EQ(hashmap_init(&map_, kSize), kSize);
  int32_t key = 0;
  while (hashlittle(&key, sizeof(key), 0) % kSize != 0) ASSERT_LT(++key, 1000000);
  EXPECT_EQ(hashmap_insert(&map_, &key, sizeof(key), "zero", 4), 0);
  // The list for bucket 0 is created by this first insert into it.
  ASSERT_NE(map_.buckets[0], nullptr);
  EXPECT_EQ(map_.buckets[0]->count, 1);
}

TEST_F(ConsoleHashMap, KeepsItsOwnCopiesAndHandsOutItsOwnValue) {
  ASSERT_EQ(hashmap_init(&map_, 16), 16);
  // The key is 4 bytes with no NUL. The value is 6 bytes including its NUL, so the stored copy can
  // be read as a C string.
  char key[4] = {'k', 'e', 'y', '1'};
  char value[6] = "hello";
  ASSERT_GE(hashmap_insert(&map_, key, 4, value, 6), 0);
  // The caller's blocks may change or go: the map's copies stay.
  memset(value, 'X', sizeof(value));
  const char probe[4] = {'k', 'e', 'y', '1'};
  // The original key is wiped after insert, and the lookup uses an equal but separate block.
  memset(key, 0, sizeof(key));
  int32_t length = 0;
  char* stored = static_cast<char*>(hashmap_get(&map_, probe, 4, &length));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(length, 6);
  EXPECT_STREQ(stored, "hello");
  // Changed in place, seen by the next lookup.
  stored[0] = 'j';
  EXPECT_STREQ(static_cast<char*>(hashmap_get(&map_, probe, 4, nullptr)), "jello");
}

TEST_F(ConsoleHashMap, DuplicatesRemovalsAndKeysOfOtherLengths) {
  // One bucket, so every key shares a chain.
  ASSERT_EQ(hashmap_init(&map_, 1), 1);
  const int32_t a = 7, b = 8, c = 9;
  EXPECT_EQ(hashmap_insert(&map_, &a, 4, "A", 1), 0);
  // A duplicate key answers -2, and the check below shows that the first value, 'A', is kept.
  EXPECT_EQ(hashmap_insert(&map_, &a, 4, "Z", 1), -2);
  EXPECT_EQ(hashmap_insert(&map_, &b, 4, "B", 1), 0);
  EXPECT_EQ(hashmap_insert(&map_, &c, 4, "C", 1), 0);
  // Three entries, because the duplicate was not added.
  EXPECT_EQ(map_.buckets[0]->count, 3);
  EXPECT_EQ(*static_cast<char*>(hashmap_get(&map_, &a, 4, nullptr)), 'A');

  // A shorter key with the same first bytes is another key, and a lookup
  // never reads past the bytes it was given.
  const int16_t shortKey = 7;
  // Entries are compared by length before their bytes (see ComparesLengthAndBytes), so a 2-byte
  // key never matches the 4-byte key a.
  EXPECT_EQ(hashmap_get(&map_, &shortKey, sizeof(shortKey), nullptr), nullptr);
  EXPECT_EQ(hashmap_insert(&map_, &shortKey, sizeof(shortKey), "S", 1), 0);
  EXPECT_EQ(*static_cast<char*>(hashmap_get(&map_, &shortKey, sizeof(shortKey), nullptr)), 'S');
  EXPECT_EQ(*static_cast<char*>(hashmap_get(&map_, &a, 4, nullptr)), 'A');

  // The middle entry goes; removing it again still answers 1 (the bucket
  // exists) and frees nothing twice.
  EXPECT_EQ(hashmap_remove(&map_, &b, 4), 1);
  EXPECT_EQ(hashmap_remove(&map_, &b, 4), 1);
  EXPECT_EQ(hashmap_get(&map_, &b, 4, nullptr), nullptr);
  // The bucket held four entries (a, b, c, shortKey); after b goes, three remain, and the second
  // remove took nothing.
  EXPECT_EQ(map_.buckets[0]->count, 3);
  EXPECT_NE(hashmap_get(&map_, &a, 4, nullptr), nullptr);
  EXPECT_NE(hashmap_get(&map_, &c, 4, nullptr), nullptr);
}

TEST_F(ConsoleHashMap, RemovalFromABucketNeverUsedAnswersZero) {
  // With 65536 buckets, this key's bucket starts empty, so the first remove answers 0. After the
  // insert, the bucket exists and removes answer 1 whether or not the key is still there.
  ASSERT_EQ(hashmap_init(&map_, 65536), 65536);
  const int32_t key = 12345;
  EXPECT_EQ(hashmap_remove(&map_, &key, 4), 0);
  ASSERT_GE(hashmap_insert(&map_, &key, 4, "v", 1), 0);
  EXPECT_EQ(hashmap_remove(&map_, &key, 4), 1);
  EXPECT_EQ(hashmap_remove(&map_, &key, 4), 1);
}

TEST_F(ConsoleHashMap, RefusesBadKeysAndLengths) {
  ASSERT_EQ(hashmap_init(&map_, 8), 8);
  const int32_t key = 1;
  struct Case {
    const char* name;
    const void* key;
    int32_t keyLength;
    const void* value;
    int32_t valueLength;
  };
  const Case cases[] = {
      {"null key", nullptr, 4, "v", 1},
      {"negative key length", &key, -1, "v", 1},
      {"negative value length", &key, 4, "v", -1},
      {"null value with a length", &key, 4, nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hashmap_insert(&map_, c.key, c.keyLength, c.value, c.valueLength), -1);
    // Building an entry directly refuses the same inputs that insert refuses.
    EXPECT_EQ(hashmap_entry_new(c.key, c.keyLength, c.value, c.valueLength), nullptr);
  }
  EXPECT_EQ(hashmap_get(&map_, nullptr, 4, nullptr), nullptr);
  EXPECT_EQ(hashmap_remove(&map_, nullptr, 4), 0);
  // An empty value is a value.
  ASSERT_GE(hashmap_insert(&map_, &key, 4, nullptr, 0), 0);
  // Preset to -1 so the test can see that get writes the length.
  int32_t length = -1;
  EXPECT_NE(hashmap_get(&map_, &key, 4, &length), nullptr);
  EXPECT_EQ(length, 0);
}

TEST(ConsoleHashMapEntry, ComparesLengthAndBytes) {
  const char stored[4] = {1, 2, 3, 4};
  hashmap_entry* e = hashmap_entry_new(stored, 4, "v", 1);
  ASSERT_NE(e, nullptr);
  const char same[4] = {1, 2, 3, 4}, other[4] = {1, 2, 3, 5};
  // nullBytes claims 4 bytes but points at none, and the comparison must answer unequal.
  const hashmap_key sameKey{same, 4}, otherKey{other, 4}, shorter{same, 3}, nullBytes{nullptr, 4};
  EXPECT_EQ(hashmap_key_equal(e, &sameKey), 0);
  EXPECT_EQ(hashmap_key_equal(e, &otherKey), -1);
  EXPECT_EQ(hashmap_key_equal(e, &shorter), -1);
  EXPECT_EQ(hashmap_key_equal(e, &nullBytes), -1);
  EXPECT_EQ(hashmap_key_equal(e, nullptr), -1);
  hashmap_entry_free(e);
  // Freeing a null entry must be a no-op.
  hashmap_entry_free(nullptr);
}

}  // namespace
