// The shared-memory text ring of meshwave32: where a text lands in the data
// area, the wrap at its end, the oldest offset pushed ahead of a text that
// would reach it, offsets that lie outside the data area, the header and
// sequence number of a log call, the pieces of a long message, calls of
// several threads at once, two processes on one segment, and a segment that
// cannot be had. Store runs on ordinary
// heap memory of the segment's size, so any access beyond it is reported.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "ShmTextRing.h"
#include "TestSupport.h"

namespace {

constexpr uint32_t kN = ShmTextRing::kDataSize;

// A segment's worth of heap memory, cleared as its creator clears it.
struct HeapSegment {
  HeapSegment() : bytes(ShmTextRing::kSegmentSize) { ShmLogClear(bytes.data(), bytes.size(), 1); }
  void SetOffsets(uint32_t oldest, uint32_t write) {
    for (int i = 0; i < 4; ++i) {
      bytes[1 + i] = static_cast<uint8_t>(oldest >> (8 * i));
      bytes[5 + i] = static_cast<uint8_t>(write >> (8 * i));
    }
  }
  ShmTextRing Ring() { return ShmTextRing(bytes.data()); }
  std::vector<uint8_t> bytes;
};

std::string Text(size_t length, char first = 'a') {
  std::string s(length, ' ');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

TEST(ShmTextRingStore, FreshSegmentIsMarkedAndEmpty) {
  HeapSegment seg;
  ShmTextRing ring = seg.Ring();
  EXPECT_EQ(ring.Marker(), 1);
  EXPECT_EQ(ring.Oldest(), 0u);
  EXPECT_EQ(ring.WriteOffset(), 0u);
  EXPECT_EQ(ring.Contents(), "");
}

TEST(ShmTextRingStore, OffsetsAfterOneText) {
  struct Case {
    const char* what;
    uint32_t oldest, write;  // before
    size_t length;
    uint32_t newOldest, newWrite;
    size_t atEnd;  // bytes that went to the end of the data area; the rest start at offset 0
  };
  const std::vector<Case> cases = {
      {"fresh", 0, 0, 10, 0, 10, 0},
      {"behind the oldest", 100, 20, 50, 100, 70, 0},
      {"up to one byte before the oldest", 100, 20, 79, 100, 99, 0},
      {"reaching the oldest", 100, 20, 80, 101, 100, 0},
      {"wrapping", 100, kN - 3, 10, 100, 7, 3},
      {"ending exactly at the end", 100, kN - 10, 10, 100, 0, 10},
      {"wrapping past the oldest", 5, kN - 3, 10, 8, 7, 3},
      {"full lap from 0", 0, 0, kN - 1, 0, kN - 1, 0},
      {"oldest ahead at the end", kN - 1, 0, kN - 1, 0, kN - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeapSegment seg;
    seg.SetOffsets(c.oldest, c.write);
    const std::string text = Text(c.length);
    ShmTextRing ring = seg.Ring();
    EXPECT_EQ(ring.Store(text.data(), text.size()), c.length);
    EXPECT_EQ(ring.Oldest(), c.newOldest);
    EXPECT_EQ(ring.WriteOffset(), c.newWrite);
    const char* data = reinterpret_cast<const char*>(ring.Data());
    const size_t first = c.atEnd > 0 ? c.atEnd : c.length;
    EXPECT_EQ(std::string(data + c.write, first), text.substr(0, first));
    EXPECT_EQ(std::string(data, c.length - first), text.substr(first));
  }
}

TEST(ShmTextRingStore, OffsetsOutsideTheDataAreaStartTheRingOver) {
  struct Case {
    uint32_t oldest, write;
  };
  const std::vector<Case> cases = {
      {0, kN}, {kN, 0}, {0xFFFFFFFFu, 5}, {5, 0xFFFFFFFFu}, {0x80000000u, 0x7FFFFFFFu}, {kN + 1, kN + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.oldest) + "/" + std::to_string(c.write));
    HeapSegment seg;
    seg.SetOffsets(c.oldest, c.write);
    ShmTextRing ring = seg.Ring();
    const std::string text = Text(300);
    ring.Store(text.data(), text.size());
    EXPECT_EQ(ring.Oldest(), 0u);
    EXPECT_EQ(ring.WriteOffset(), 300u);
    EXPECT_EQ(ring.Contents(), text);
  }
}

TEST(ShmTextRingStore, ATextLongerThanTheRingKeepsItsStart) {
  HeapSegment seg;
  seg.SetOffsets(0, 4000);
  ShmTextRing ring = seg.Ring();
  const std::string text = Text(3 * kN);
  EXPECT_EQ(ring.Store(text.data(), text.size()), kN - 1);
  EXPECT_EQ(ring.Contents(), text.substr(0, kN - 1));
}

TEST(ShmTextRingStore, ManyTextsLeaveTheNewestBytesInOrder) {
  HeapSegment seg;
  ShmTextRing ring = seg.Ring();
  std::string all;
  for (int i = 0; i < 300; ++i) {
    const std::string text = Text(1 + (i * 37) % 254, static_cast<char>('A' + i % 20));
    ring.Store(text.data(), text.size());
    all += text;
    const std::string kept = ring.Contents();
    ASSERT_LE(kept.size(), kN - 1);
    // Everything still valid is the tail of what was written.
    ASSERT_EQ(kept, all.substr(all.size() - kept.size())) << i;
    ASSERT_GE(kept.size(), std::min<size_t>(all.size(), kN - 1 - 254)) << i;
  }
}

// A logger of its own on a key file in a temp dir; the test process has a
// System V IPC namespace of its own, so its segments vanish with it.
class ShmLoggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { RemoveSegment(); }
  // The segment goes once the last process has let go of it; a new one of
  // the key can be made at once.
  void RemoveSegment() {
    const key_t key = ftok(keyFile_.c_str(), 0);
    const int id = key != -1 ? shmget(key, 0, 0) : -1;
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }
  static std::string Header(unsigned sequence) { return "2023-11-14 22:13:20 " + std::to_string(sequence) + " "; }

  testsupport::TempDir dir_;
  const std::string keyFile_ = dir_.file("stun_client");
  testsupport::ManualClock clock_{1700000000LL * 1000000};  // 2023-11-14 22:13:20 UTC
};

TEST_F(ShmLoggerTest, AttachCreatesTheKeyFileAndAClearedSegment) {
  ShmLogger logger(keyFile_.c_str());
  EXPECT_EQ(logger.Segment(), nullptr);
  uint8_t* segment = logger.Attach();
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(access(keyFile_.c_str(), F_OK), 0);
  ShmTextRing ring(segment);
  EXPECT_EQ(ring.Marker(), 1);
  EXPECT_EQ(ring.Oldest(), 0u);
  EXPECT_EQ(ring.WriteOffset(), 0u);
  shmid_ds ds;
  ASSERT_EQ(shmctl(shmget(ftok(keyFile_.c_str(), 0), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, ShmTextRing::kSegmentSize);
}

TEST_F(ShmLoggerTest, EachCallStoresItsHeaderThenItsMessage) {
  ShmLogger logger(keyFile_.c_str());
  logger.Log("%s", "0123456789");
  logger.Log("n=%d\n", 7);
  ShmTextRing ring(logger.Segment());
  EXPECT_EQ(ring.Contents(), Header(0) + "0123456789" + Header(1) + "n=7\n");
  EXPECT_EQ(logger.NextSequence(), 2u);
}

TEST_F(ShmLoggerTest, LongMessagesArriveWholeUpTo2047Characters) {
  for (size_t length : {254u, 255u, 600u, 2047u, 3000u}) {
    SCOPED_TRACE(length);
    ShmLogger logger(keyFile_.c_str());
    ShmTextRing ring(logger.Attach());
    const uint32_t start = ring.WriteOffset();
    const std::string message = Text(length);
    logger.Log("%s", message.c_str());
    const std::string stored = ring.Contents().substr(start);
    const std::string header = stored.substr(0, stored.find(' ', 20) + 1);
    EXPECT_EQ(stored.substr(header.size()), message.substr(0, std::min<size_t>(length, 2047)));
    RemoveSegment();
  }
}

TEST(ShmLoggerPieces, MessagesAreCutInto254CharacterPieces) {
  struct Case {
    size_t length;
    std::vector<size_t> pieces;
  };
  const std::vector<Case> cases = {
      {0, {0}}, {10, {10}}, {254, {254}}, {255, {254, 1}}, {508, {254, 254}}, {600, {254, 254, 92}},
      {2047, {254, 254, 254, 254, 254, 254, 254, 254, 15}},
  };
  for (const Case& c : cases) EXPECT_EQ(ShmLogger::Pieces(c.length), c.pieces) << c.length;
}

TEST_F(ShmLoggerTest, ASecondProcessKeepsTheContentsAndGoesOn) {
  ShmLogger first(keyFile_.c_str());
  first.Log("%s", "from the first\n");
  const std::string before = ShmTextRing(first.Segment()).Contents();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ShmLogger second(keyFile_.c_str());
    ShmTextRing ring(second.Attach());
    const bool kept = ring.Marker() == 1 && ring.Contents() == before;
    second.Log("%s", "from the second\n");
    _exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process did not find the first one's text";
  // Each process counts its own calls.
  EXPECT_EQ(ShmTextRing(first.Segment()).Contents(), before + Header(0) + "from the second\n");
}

TEST_F(ShmLoggerTest, ADamagedHeaderInTheSegmentIsNotFollowed) {
  ShmLogger logger(keyFile_.c_str());
  uint8_t* segment = logger.Attach();
  memset(segment + 1, 0xFF, 8);  // both offsets far outside the data area
  logger.Log("%s", "after the damage\n");
  ShmTextRing ring(segment);
  EXPECT_LT(ring.Oldest(), kN);
  EXPECT_LT(ring.WriteOffset(), kN);
  EXPECT_EQ(ring.Contents(), Header(0) + "after the damage\n");
}

// What thread `letter` logs in its call `call`: short, medium, and long
// enough to be stored in two pieces.
std::string ThreadMessage(char letter, int call) {
  static const size_t kFill[] = {0, 40, 300};
  return std::string(1, letter) + std::to_string(call) + " " + std::string(kFill[call % 3], letter) + "\n";
}

// Walks the ring's text record by record from sequence number `first`: each
// header must be followed by a whole message of some thread, the sequence
// numbers must follow one another, and each thread's calls must come in
// their order, all `calls` of each of `threads` threads.
::testing::AssertionResult HoldsWholeRecords(const std::string& text, uint32_t first, int threads, int calls) {
  std::vector<int> next(threads, 0);
  uint32_t sequence = first;
  for (size_t at = 0; at < text.size(); ++sequence) {
    const std::string header = "2023-11-14 22:13:20 " + std::to_string(sequence) + " ";
    if (text.compare(at, header.size(), header) != 0)
      return ::testing::AssertionFailure() << "no header " << sequence << " at " << at << ": " << text.substr(at, 80);
    at += header.size();
    const int thread = text[at] - 'A';
    if (thread < 0 || thread >= threads || next[thread] >= calls)
      return ::testing::AssertionFailure() << "no message after header " << sequence << ": " << text.substr(at, 80);
    const std::string message = ThreadMessage(text[at], next[thread]++);
    if (text.compare(at, message.size(), message) != 0)
      return ::testing::AssertionFailure() << "expected " << message << " at " << at << ": " << text.substr(at, 80);
    at += message.size();
  }
  for (int t = 0; t < threads; ++t)
    if (next[t] != calls) return ::testing::AssertionFailure() << "thread " << t << " stored " << next[t] << " calls";
  return ::testing::AssertionSuccess();
}

// Threads that log at once never split one call's header from its message
// nor one message's pieces from each other, and share the sequence numbers.
TEST_F(ShmLoggerTest, ConcurrentCallsLandWholeAndInTurn) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 12;  // all calls of a round fit in the data area
  ShmLogger logger(keyFile_.c_str());
  uint8_t* segment = logger.Attach();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ShmLogClear(segment, ShmTextRing::kSegmentSize, ShmTextRing::kInitialisedMarker);
    const uint32_t first = logger.NextSequence();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, &ready, t] {
        // All start together, so their calls overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int call = 0; call < kCalls; ++call)
          logger.Log("%s", ThreadMessage(static_cast<char>('A' + t), call).c_str());
      });
    }
    for (std::thread& thread : threads) thread.join();
    ShmTextRing ring(segment);
    ASSERT_EQ(ring.Oldest(), 0u) << "the round's calls must not wrap the ring";
    ASSERT_TRUE(HoldsWholeRecords(ring.Contents(), first, kThreads, kCalls));
  }
}

// The death tests fork: the child shares the test's IPC namespace.
using ShmLoggerDeathTest = ShmLoggerTest;

TEST_F(ShmLoggerDeathTest, NoKeyFileEndsTheProcess) {
  const std::string path = dir_.file("missing/stun_client");
  EXPECT_EXIT(ShmLogger(path.c_str()).Log("x"), testing::ExitedWithCode(1),
              "Create shared mem file " + path + " failed: No such file or directory");
}

TEST_F(ShmLoggerDeathTest, ASmallerSegmentOfTheKeyEndsTheProcess) {
  dir_.write("stun_client", "");
  const int id = shmget(ftok(keyFile_.c_str(), 0), 100, IPC_CREAT | 0600);
  ASSERT_NE(id, -1);
  EXPECT_EXIT(ShmLogger(keyFile_.c_str()).Log("x"), testing::ExitedWithCode(1), "Invalid argument");
}

}  // namespace
