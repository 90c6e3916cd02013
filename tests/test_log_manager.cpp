// The log manager and its shared-memory ring, read back through the segment.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

using testsupport::TempDir;

namespace {

struct Record {
  int n;
  int category;
  int level;
  int32_t ms;
  std::string text;
};

Record ReadRecord(const uint8_t* ring, int32_t off) {
  Record r;
  r.n = ring[off];
  r.category = ring[off + 1];
  r.level = ring[off + 2];
  memcpy(&r.ms, ring + off + 3, 4);
  r.text.assign(reinterpret_cast<const char*>(ring + off + 7), r.n);
  return r;
}

// A manager with a segment of its own (keyed by a temporary file), so tests
// that fill the category table or the ring leave the process-wide one alone.
class PrivateLog : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_.write("key", "");
    mgr_ = new CVXLOGManagerImp(key_.c_str());
  }
  void TearDown() override {
    delete mgr_;
    RemoveSegment();
  }
  void RemoveSegment() {
    key_t k = ftok(key_.c_str(), 0);
    int id = shmget(k, 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }
  const VXLogHeader* h() const { return mgr_->Header(); }
  const uint8_t* ring() const { return mgr_->Ring(); }

  TempDir dir_;
  std::string key_;
  CVXLOGManagerImp* mgr_ = nullptr;
};

TEST_F(PrivateLog, HeaderLayoutOfAFreshSegment) {
  ASSERT_NE(h(), nullptr);
  EXPECT_EQ(h()->magic, 0xF252CB06u);
  EXPECT_EQ(h()->headerSize, 3608u);
  EXPECT_EQ(h()->ringSize, 10485760u - 3608u);
  EXPECT_EQ(h()->readOffset, 0);
  EXPECT_EQ(h()->writeOffset, 0);
  EXPECT_EQ(h()->count, 0);
  EXPECT_NEAR(static_cast<double>(h()->baseTime), static_cast<double>(Clock::NowUs() / 1000000), 2.0);
  EXPECT_EQ(ring(), reinterpret_cast<const uint8_t*>(h()) + 3608);
}

TEST(ProcessLog, FreshManagerHasMainAtInfo) {
  IVXLOGManager* m = GetLogManager();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->FindCategory("Main"), 0);
  EXPECT_FALSE(m->IsEnabled(0, DEBUG));
  EXPECT_TRUE(m->IsEnabled(0, INFO));
  EXPECT_TRUE(m->IsEnabled(0, FATAL));
  EXPECT_EQ(m->GetEnabled(0), 1);
  EXPECT_EQ(GetLogManager(), m);  // one manager per process
}

// VXLOG skips a line below the lowest level any category writes at before it
// asks the manager; every change of a level or an enabled flag moves that
// level, so a line is written exactly when its category's slot says so.
TEST(ProcessLog, VxlogFollowsEveryChangeOfLevelsAndEnabledFlags) {
  IVXLOGManager* m = GetLogManager();
  LogCategory cat("GateTest");
  const uint8_t id = cat.Get();
  ASSERT_NE(id, VXLog::kNoCategory);
  auto written = [&](uint8_t level, const char* text) {
    testsupport::LogCapture capture;
    VXLOG(id, level, "%s", text);
    return capture.Count(text) == 1;
  };

  EXPECT_FALSE(written(TRACE, "gate trace at default"));
  EXPECT_TRUE(written(INFO, "gate info at default"));

  ASSERT_EQ(m->SetLevel(id, TRACE), 1);
  EXPECT_TRUE(written(TRACE, "gate trace after SetLevel"));
  ASSERT_EQ(m->SetEnabled(id, 0), 1);  // the only TRACE category switched off
  EXPECT_FALSE(written(TRACE, "gate trace while disabled"));
  EXPECT_FALSE(written(FATAL, "gate fatal while disabled"));
  ASSERT_EQ(m->SetEnabled(id, 1), 1);
  EXPECT_TRUE(written(TRACE, "gate trace enabled again"));
  ASSERT_EQ(m->SetLevel(id, VXLog::kDefaultLevel), 1);
  EXPECT_FALSE(written(TRACE, "gate trace back at default"));

  ASSERT_EQ(m->SetAllLevels(DEBUG), 1);
  EXPECT_TRUE(written(DEBUG, "gate debug after SetAllLevels"));
  EXPECT_FALSE(written(TRACE, "gate trace after SetAllLevels"));
  ASSERT_EQ(m->SetAllLevels(VXLog::kDefaultLevel), 1);
  EXPECT_FALSE(written(DEBUG, "gate debug back at default"));
  EXPECT_EQ(VXLog::g_lowestLevel.load(), VXLog::kDefaultLevel);

  // A category registered later writes at the default level like the rest.
  LogCategory later("GateLater");
  const uint8_t laterId = later.Get();
  ASSERT_NE(laterId, VXLog::kNoCategory);
  {
    testsupport::LogCapture capture;
    VXLOG(laterId, INFO, "%s", "gate info of a later category");
    VXLOG(laterId, DEBUG, "%s", "gate debug of a later category");
    EXPECT_EQ(capture.Count("gate info of a later category"), 1);
    EXPECT_EQ(capture.Count("gate debug of a later category"), 0);
  }

  // A private manager (of another segment) moves nothing of the process's.
  TempDir dir;
  const std::string key = dir.write("key", "");
  CVXLOGManagerImp other(key.c_str());
  // Marked for removal at once: it goes when the manager lets go of it.
  const int shm = shmget(ftok(key.c_str(), 0), 0, 0);
  if (shm != -1) shmctl(shm, IPC_RMID, nullptr);
  const uint8_t otherId = other.RegisterCategory("Other", 0);
  ASSERT_EQ(other.SetLevel(otherId, TRACE), 1);
  EXPECT_FALSE(written(TRACE, "gate trace after a private manager's change"));
  EXPECT_EQ(VXLog::g_lowestLevel.load(), VXLog::kDefaultLevel);
}

// Another process writes the header's slots without the manager's setters:
// its thresholds count once the gate is refreshed (the loop does it as its
// waits end), both ways.
TEST(ProcessLog, GateFollowsSlotsWrittenFromOutsideOnRefresh) {
  IVXLOGManager* m = GetLogManager();
  LogCategory cat("GateOut");
  const uint8_t id = cat.Get();
  ASSERT_NE(id, VXLog::kNoCategory);
  auto* header = const_cast<VXLogHeader*>(static_cast<CVXLOGManagerImp*>(m)->Header());
  ASSERT_NE(header, nullptr);
  auto written = [&](uint8_t level, const char* text) {
    testsupport::LogCapture capture;
    VXLOG(id, level, "%s", text);
    return capture.Count(text) == 1;
  };

  header->slots[id].level = TRACE;
  RefreshLogLevelGate();
  EXPECT_EQ(VXLog::g_lowestLevel.load(), TRACE);
  EXPECT_TRUE(written(TRACE, "outside trace after the refresh"));

  header->slots[id].enabled = 0;
  RefreshLogLevelGate();
  EXPECT_EQ(VXLog::g_lowestLevel.load(), VXLog::kDefaultLevel);
  EXPECT_FALSE(written(TRACE, "outside trace while disabled"));

  header->slots[id].enabled = 1;
  header->slots[id].level = VXLog::kDefaultLevel;
  for (int i = 0; i < header->count; ++i) header->slots[i].level = 5;
  RefreshLogLevelGate();
  EXPECT_EQ(VXLog::g_lowestLevel.load(), 5);
  EXPECT_FALSE(written(ERROR, "outside error above every threshold"));
  for (int i = 0; i < header->count; ++i) header->slots[i].level = VXLog::kDefaultLevel;
  RefreshLogLevelGate();
  EXPECT_TRUE(written(INFO, "outside info back at default"));
}

TEST_F(PrivateLog, RegistrationCutsNamesToNineCharacters) {
  uint8_t a = mgr_->RegisterCategory("EventHandler", 0);
  ASSERT_NE(a, 255);
  EXPECT_EQ(mgr_->RegisterCategory("EventHandlerWithALongerName", 0), a);
  EXPECT_EQ(mgr_->RegisterCategory("EventHand", 0), a);
  EXPECT_EQ(mgr_->FindCategory("EventHandler"), a);
  EXPECT_STREQ(h()->slots[a].name, "EventHand");
  EXPECT_EQ(h()->slots[a].level, INFO);
  EXPECT_EQ(h()->slots[a].enabled, 1);

  EXPECT_EQ(mgr_->RegisterCategory("", 0), 255);
  EXPECT_EQ(mgr_->RegisterCategory(nullptr, 0), 255);
  EXPECT_EQ(mgr_->FindCategory(""), -1);
  EXPECT_EQ(mgr_->FindCategory("Nobody"), -1);

  uint8_t f = mgr_->RegisterCategory("Flags", 3);
  EXPECT_EQ(mgr_->GetFlagA(f), 1);
  EXPECT_EQ(mgr_->GetFlagB(f), 1);
  EXPECT_EQ(h()->count, 2);
}

TEST_F(PrivateLog, TableFullRefusesFurtherNames) {
  for (int i = 0; i < 255; ++i) {
    std::string name = "c" + std::to_string(i);
    ASSERT_EQ(mgr_->RegisterCategory(name.c_str(), 0), i);
  }
  VXLogHeader before;
  memcpy(&before, h(), sizeof(before));
  EXPECT_EQ(mgr_->RegisterCategory("onemore", 0), 255);
  EXPECT_EQ(mgr_->RegisterCategory("c7", 0), 255);  // refused before any lookup
  EXPECT_EQ(memcmp(&before, h(), sizeof(before)), 0);
  EXPECT_FALSE(mgr_->IsEnabled(255, FATAL));
}

TEST_F(PrivateLog, SettersAndGettersRefuseUnknownIds) {
  uint8_t c = mgr_->RegisterCategory("Cat", 0);
  EXPECT_EQ(mgr_->SetLevel(c, WARN), 1);
  EXPECT_FALSE(mgr_->IsEnabled(c, INFO));
  EXPECT_TRUE(mgr_->IsEnabled(c, WARN));
  EXPECT_EQ(mgr_->SetEnabled(c, 0), 1);
  EXPECT_FALSE(mgr_->IsEnabled(c, FATAL));
  EXPECT_EQ(mgr_->Log(c, FATAL, __FILE__, __LINE__, "x\n"), 0);
  EXPECT_EQ(mgr_->SetEnabled(c, 1), 1);

  const uint8_t unknown = static_cast<uint8_t>(c + 1);
  EXPECT_EQ(mgr_->SetLevel(unknown, 0), 0);
  EXPECT_EQ(mgr_->SetEnabled(unknown, 1), 0);
  EXPECT_EQ(mgr_->GetEnabled(unknown), 0);
  EXPECT_EQ(mgr_->SetFlagA(unknown, 1), 0);
  EXPECT_EQ(mgr_->GetFlagB(unknown), 0);
  EXPECT_EQ(mgr_->Log(unknown, FATAL, __FILE__, __LINE__, "x\n"), 0);

  EXPECT_EQ(mgr_->SetAllLevels(TRACE), 1);
  EXPECT_TRUE(mgr_->IsEnabled(c, TRACE));
  EXPECT_EQ(h()->slots[mgr_->RegisterCategory("Later", 0)].level, TRACE);  // new default
}

TEST_F(PrivateLog, RecordsAreWrittenByteForByte) {
  testsupport::ManualClock clock(h()->baseTime * 1000000LL + 2500000);
  uint8_t c = mgr_->RegisterCategory("MsgSock", 0);
  EXPECT_EQ(mgr_->Log(c, WARN, "file.cpp", 10, "hello %d\n", 7), 1);
  Record r = ReadRecord(ring(), 0);
  EXPECT_EQ(r.n, 8);
  EXPECT_EQ(r.category, c);
  EXPECT_EQ(r.level, WARN);
  EXPECT_EQ(r.ms, 2500);
  EXPECT_EQ(r.text, "hello 7\n");
  EXPECT_EQ(ring()[7 + 8], 0);      // NUL after the text
  EXPECT_EQ(ring()[16], 0);         // the byte after the record: end marker
  EXPECT_EQ(h()->writeOffset, 16);  // n + 8
  EXPECT_TRUE(IsValidRecordAtRead(h(), ring()));

  clock.advanceMs(1);
  mgr_->Log(c, INFO, "file.cpp", 11, "%s", "second");
  Record r2 = ReadRecord(ring(), 16);
  EXPECT_EQ(r2.text, "second");
  EXPECT_EQ(r2.ms, 2501);
}

TEST_F(PrivateLog, LongAndEmptyTexts) {
  uint8_t c = mgr_->RegisterCategory("Cat", 0);
  std::string longText(300, 'a');
  EXPECT_EQ(mgr_->Log(c, INFO, "f", 1, "%s", longText.c_str()), 1);
  Record r = ReadRecord(ring(), 0);
  EXPECT_EQ(r.n, 255);
  EXPECT_EQ(r.text, std::string(254, 'a') + "\n");
  EXPECT_EQ(ring()[7 + 255], 0);
  EXPECT_EQ(h()->writeOffset, 263);

  // Exactly 255 characters fit without cutting.
  std::string fits(255, 'b');
  mgr_->Log(c, INFO, "f", 1, "%s", fits.c_str());
  EXPECT_EQ(ReadRecord(ring(), 263).text, fits);

  int32_t w = h()->writeOffset;
  EXPECT_EQ(mgr_->Log(c, INFO, "f", 1, "%s", ""), 1);  // empty text: nothing written
  EXPECT_EQ(h()->writeOffset, w);
}

// A NUL that a caller formats into its text ("%c" of a received byte, say)
// would make the text shorter than its length byte, and the viewer would
// refuse the record: it is stored as a visible stand-in instead.
TEST_F(PrivateLog, NulBytesInsideTheTextAreStoredVisibly) {
  const uint8_t c = mgr_->RegisterCategory("Cat", 0);
  const std::string z(300, 'z');
  const int32_t size = static_cast<int32_t>(h()->ringSize);
  struct Case {
    const char* name;
    std::function<int()> log;
    std::string text;
  } cases[] = {
      {"only a NUL", [&] { return mgr_->Log(c, INFO, "f", 1, "%c", 0); }, "?"},
      {"quoted byte", [&] { return mgr_->Log(c, WARN, "f", 1, "value:%c(%.2X)\n", 0, 0); }, "value:?(00)\n"},
      {"several", [&] { return mgr_->Log(c, INFO, "f", 1, "a%cb%c%cc", 0, 0, 0); }, "a?b??c"},
      {"last", [&] { return mgr_->Log(c, INFO, "f", 1, "end%c", 0); }, "end?"},
      {"first of a cut text", [&] { return mgr_->Log(c, INFO, "f", 1, "%c%s", 0, z.c_str()); },
       "?" + z.substr(0, 253) + "\n"},
      {"last kept before the cut", [&] { return mgr_->Log(c, INFO, "f", 1, "%.253s%c%s", z.c_str(), 0, z.c_str()); },
       z.substr(0, 253) + "?\n"},
      {"past the cut", [&] { return mgr_->Log(c, INFO, "f", 1, "%.260s%c", z.c_str(), 0); },
       z.substr(0, 254) + "\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int32_t w0 = h()->writeOffset;
    ASSERT_EQ(k.log(), 1);
    const Record r = ReadRecord(ring(), w0);
    EXPECT_EQ(r.n, static_cast<int>(k.text.size()));
    EXPECT_EQ(r.text, k.text);
    EXPECT_EQ(ring()[w0 + 7 + r.n], 0);
    EXPECT_TRUE(IsValidRecord(ring() + w0, static_cast<size_t>(size - w0)));
    EXPECT_EQ(h()->writeOffset, w0 + r.n + 8);
  }
}

// The exact edges of the wrap and of the read-offset protection, with records
// sized to land on them.
TEST_F(PrivateLog, RingWrapAndProtectionEdgesAreExact) {
  const uint8_t c = mgr_->RegisterCategory("Cat", 0);
  const int32_t size = static_cast<int32_t>(h()->ringSize);
  const std::string pad(255, 'e');
  auto logN = [&](int n) { mgr_->Log(c, INFO, "f", 1, "%.*s", n, pad.c_str()); };  // n + 8 bytes
  // Writes records until the write offset is exactly `target`.
  auto fillTo = [&](int32_t target) {
    while (target - h()->writeOffset > 526) logN(255);
    const int32_t rest = target - h()->writeOffset;
    ASSERT_GT(rest, 263);
    logN(rest / 2 - 8);
    logN(rest - rest / 2 - 8);
    ASSERT_EQ(h()->writeOffset, target);
  };

  logN(255);
  logN(12);  // records at 0 (263 bytes) and 263 (20 bytes): the third starts at 283
  fillTo(size - 292);
  logN(1);  // lands 283 bytes before the end: no wrap yet
  EXPECT_EQ(h()->writeOffset, size - 283);
  EXPECT_EQ(h()->readOffset, 0);

  logN(1);  // lands 274 bytes before the end: wraps
  EXPECT_EQ(h()->writeOffset, 0);
  EXPECT_EQ(h()->readOffset, 283);  // two whole records, just 283 bytes passed
  logN(4);  // the writer at 12 is 271 bytes short of the oldest: one more record goes
  EXPECT_EQ(h()->writeOffset, 12);
  EXPECT_EQ(h()->readOffset, 283 + 263);

  // Second lap: the write offset lands exactly 282 bytes before the end.
  fillTo(size - 291);
  EXPECT_EQ(h()->readOffset, 0);  // it went round behind the writer
  logN(1);
  EXPECT_EQ(h()->writeOffset, 0);
  EXPECT_EQ(h()->readOffset, 12 + 263 + 263);  // whole records of this lap

  // Third lap: the writer comes within 283 bytes of the last record of the
  // second lap (9 bytes at size - 291), so the oldest record is pushed to
  // where that lap ended, exactly 282 bytes before the end, and so goes round
  // to the start.
  fillTo(size - 570);
  EXPECT_EQ(h()->readOffset, 0);
  EXPECT_TRUE(IsValidRecordAtRead(h(), ring()));
}

// Texts of every length, cut and empty ones included, over two laps. After
// every call the writer has wrapped exactly when it came within 282 bytes of
// the end; the oldest record kept is whole, at least 283 bytes ahead of the
// writer, and no further on than the gap needs; and a reader that walks from
// the read offset meets every record written since, in order, up to the write
// offset. Records of mixed lengths never line up with those of the lap before,
// which is where a partial record would show.
TEST_F(PrivateLog, RingKeepsAWholeSuffixOfTheLogWithTextsOfEveryLength) {
  const uint8_t c = mgr_->RegisterCategory("Cat", 0);
  const int32_t size = static_cast<int32_t>(h()->ringSize);
  const std::string pad(300, '.');
  std::mt19937 rng(20240611);
  std::vector<int32_t> startOf;  // by sequence number
  int lastSeq = -1;

  // The sequence number of the record at `off` ("#<seq>:..."), or -1.
  auto seqAt = [&](int32_t off) -> int {
    const char* text = reinterpret_cast<const char*>(ring() + off + 7);
    if (ring()[off] == 0 || text[0] != '#') return -1;
    return static_cast<int>(strtol(text + 1, nullptr, 10));
  };
  auto expectWholeSuffix = [&]() {
    int32_t pos = h()->readOffset;
    const int32_t w = h()->writeOffset;
    int expected = pos == w ? lastSeq + 1 : seqAt(pos);
    ASSERT_GE(expected, 0);
    for (int steps = 0; pos != w; ++steps) {
      ASSERT_LT(steps, size / 8) << "no way from the read to the write offset";
      if (ring()[pos] == 0) {  // where the previous lap ended
        ASSERT_GE(pos + 282, size) << "an empty record inside the ring at " << pos;
        pos = 0;
        continue;
      }
      ASSERT_TRUE(IsValidRecord(ring() + pos, static_cast<size_t>(size - pos))) << "at " << pos;
      ASSERT_EQ(seqAt(pos), expected) << "at " << pos;
      do ++expected;
      while (expected < static_cast<int>(startOf.size()) && startOf[expected] == -1);
      pos += ring()[pos] + 8;
    }
    EXPECT_EQ(expected, lastSeq + 1);
  };

  int laps = 0;
  for (int seq = 0; laps < 2; ++seq) {
    const int32_t w0 = h()->writeOffset;
    const int32_t r0 = h()->readOffset;
    if (seq % 97 == 0) {  // a text formatted to nothing writes nothing
      startOf.push_back(-1);
      ASSERT_EQ(mgr_->Log(c, INFO, "f", 1, "%s", ""), 1);
      ASSERT_EQ(h()->writeOffset, w0);
      ASSERT_EQ(h()->readOffset, r0);
      continue;
    }
    const std::string text =
        "#" + std::to_string(seq) + ":" + pad.substr(0, std::uniform_int_distribution<size_t>(0, 300)(rng));
    ASSERT_EQ(mgr_->Log(c, WARN, "f", 1, "%s", text.c_str()), 1);
    startOf.push_back(w0);
    lastSeq = seq;

    // The record, byte for byte, with the end marker after it.
    const int n = text.size() < 255 ? static_cast<int>(text.size()) : 255;
    const Record rec = ReadRecord(ring(), w0);
    ASSERT_EQ(rec.n, n);
    ASSERT_EQ(rec.category, c);
    ASSERT_EQ(rec.level, WARN);
    ASSERT_EQ(rec.text, text.size() < 256 ? text : text.substr(0, 254) + "\n");
    ASSERT_EQ(ring()[w0 + 7 + n], 0);
    ASSERT_EQ(ring()[w0 + 8 + n], 0);

    // The writer wraps exactly when it comes within 282 bytes of the end.
    const int32_t w = h()->writeOffset;
    const bool wrapped = w0 + n + 8 + 282 >= size;
    ASSERT_EQ(w, wrapped ? 0 : w0 + n + 8) << "seq " << seq;
    if (wrapped) ++laps;

    const int32_t r = h()->readOffset;
    ASSERT_TRUE(IsValidRecordAtRead(h(), ring())) << "seq " << seq;
    if (w < r) ASSERT_GE(r - w, 283) << "seq " << seq;
    if (r != r0) {
      // It moved only because it had to ...
      ASSERT_TRUE((wrapped && r0 == 0) || (w < r0 && r0 - w < 283)) << "seq " << seq;
      // ... and, unless it went round to the start, over whole records to the
      // first one far enough from the writer.
      if (r != 0) {
        const int s = seqAt(r);
        ASSERT_GE(s, 1);
        ASSERT_EQ(startOf[s], r) << "seq " << seq;
        int before = s - 1;
        while (before >= 0 && startOf[before] == -1) --before;
        ASSERT_GE(before, 0);
        if (startOf[before] < r) ASSERT_LT(startOf[before] - w, 283) << "seq " << seq;
      }
    }
    if (seq % 25000 == 0 || wrapped) expectWholeSuffix();
  }
  expectWholeSuffix();
}

TEST_F(PrivateLog, CorruptOffsetsInTheSharedHeaderAreNotFollowed) {
  uint8_t c = mgr_->RegisterCategory("Cat", 0);
  auto* hw = const_cast<VXLogHeader*>(h());
  hw->writeOffset = 0x7ffffff0;
  hw->readOffset = -5;
  EXPECT_EQ(mgr_->Log(c, INFO, "f", 1, "still here\n"), 1);
  EXPECT_EQ(ReadRecord(ring(), 0).text, "still here\n");
}

TEST_F(PrivateLog, ViewerFollowsRecordsAcrossTheWrap) {
  uint8_t c = mgr_->RegisterCategory("Wrap", 0);
  std::string pad(200, 'p');
  int i = 0;
  int32_t prev = 0;
  // Write until the ring has wrapped and a little more.
  for (bool wrapped = false; !(wrapped && h()->writeOffset > 5000); ++i) {
    mgr_->Log(c, INFO, "f", 1, "n=%d %s\n", i, pad.c_str());
    if (h()->writeOffset < prev) wrapped = true;
    prev = h()->writeOffset;
  }
  auto res = testsupport::RunProcess({testsupport::BuiltProgram("tools/meshwave-log"), "-k", key_});
  ASSERT_EQ(res.status, 0) << res.err;
  // Every line is one record; the numbers run on without a gap to the last.
  std::vector<int> seen;
  size_t pos = 0;
  while ((pos = res.out.find("n=", pos)) != std::string::npos) {
    seen.push_back(static_cast<int>(strtol(res.out.c_str() + pos + 2, nullptr, 10)));
    pos += 2;
  }
  ASSERT_GT(seen.size(), 1000u);
  EXPECT_EQ(seen.back(), i - 1);
  for (size_t k = 1; k < seen.size(); ++k) ASSERT_EQ(seen[k], seen[k - 1] + 1) << "at line " << k;
}

TEST(LogManagerSegment, SmallerSegmentOfTheKeyIsReplaced) {
  TempDir dir;
  std::string key = dir.write("key", "");
  key_t k = ftok(key.c_str(), 0);
  int small = shmget(k, 4096, IPC_CREAT | 0666);
  ASSERT_NE(small, -1);
  {
    CVXLOGManagerImp mgr(key.c_str());
    ASSERT_NE(mgr.Header(), nullptr);
    int id = shmget(k, 0, 0);
    ASSERT_NE(id, -1);
    shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 10485760u);
    EXPECT_NE(id, small);
  }
  int id = shmget(k, 0, 0);
  if (id != -1) shmctl(id, IPC_RMID, nullptr);
}

TEST(LogReader, LevelNamesAndRecordChecks) {
  const std::vector<std::pair<int, const char*>> names = {
      {0, "TRACE"}, {1, "DEBUG"}, {2, "INFO "}, {3, "WARN "}, {4, "ERROR"}, {5, "FATAL"}};
  for (auto& [lv, name] : names) EXPECT_STREQ(LogLevelName(static_cast<uint8_t>(lv)), name);
  EXPECT_EQ(LogLevelName(6), nullptr);

  // n, category, level, ms(4), text, NUL
  uint8_t good[] = {3, 0, 2, 0, 0, 0, 0, 'a', 'b', 'c', 0};
  EXPECT_TRUE(IsValidRecord(good, sizeof(good)));
  EXPECT_FALSE(IsValidRecord(good, sizeof(good) - 1));  // does not fit in the room
  EXPECT_TRUE(IsValidRecordOfLength(good, 3, sizeof(good)));
  EXPECT_FALSE(IsValidRecordOfLength(good, 2, sizeof(good)));  // checked with a length the text does not have
  uint8_t shortText[] = {3, 0, 2, 0, 0, 0, 0, 'a', 0, 'c', 0};
  EXPECT_FALSE(IsValidRecord(shortText, sizeof(shortText)));
  uint8_t badLevel[] = {3, 0, 6, 0, 0, 0, 0, 'a', 'b', 'c', 0};
  EXPECT_FALSE(IsValidRecord(badLevel, sizeof(badLevel)));
  uint8_t noNul[] = {3, 0, 2, 0, 0, 0, 0, 'a', 'b', 'c', 'd'};
  EXPECT_FALSE(IsValidRecord(noNul, sizeof(noNul)));
  uint8_t empty[] = {0, 0, 2, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(IsValidRecord(empty, sizeof(empty)));
}

// A ring in ordinary memory, sized exactly, so that a read past its end is
// caught; records are placed by hand where a writer would have put them.
class HandRing {
 public:
  explicit HandRing(int32_t size) : size_(size), ring_(new uint8_t[size]()) { memset(&header_, 0, sizeof(header_)); }
  // A record of `text` at `off` in category 0 at level INFO.
  void Put(int32_t off, const std::string& text) {
    ring_[off] = static_cast<uint8_t>(text.size());
    ring_[off + 2] = INFO;
    memcpy(&ring_[off + 7], text.data(), text.size());
    ring_[off + 7 + text.size()] = 0;
  }
  std::vector<std::string> Walk(int32_t from, int32_t to, const std::function<void()>& afterEachLine = {}) {
    std::vector<std::string> lines;
    WalkLogRecords(&header_, ring_.get(), size_, from, to, [&](const std::string& line) {
      lines.push_back(line.substr(line.rfind(' ') + 1));  // the text only
      if (afterEachLine) afterEachLine();
    });
    return lines;
  }
  uint8_t* ring() { return ring_.get(); }
  int32_t size() const { return size_; }

 private:
  VXLogHeader header_;
  int32_t size_;
  std::unique_ptr<uint8_t[]> ring_;
};

// A writer that laps the viewer may rewrite a record's length byte between
// the viewer's check of the record and its use: the walk goes on by the
// length it checked.
TEST(LogReader, WalkAdvancesByTheLengthItChecked) {
  HandRing r(1024);
  r.Put(0, "first");
  r.Put(13, "second");
  r.Put(27, "third");
  int lines = 0;
  const auto seen = r.Walk(0, 41, [&] {
    if (lines++ == 0) r.ring()[0] = 100;  // the writer's new record at 0 is longer
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
}

// A writer thread keeps rewriting the length byte of the last record before
// the ring's end, between a length that fits and one that would run past the
// end, while the viewer walks over it. Whatever it reads, the viewer never
// copies beyond the ring (the sanitizer would stop the test) and prints only
// the record as it was checked.
TEST(LogReader, WalkNeverReadsPastTheRingWhileAWriterRewritesIt) {
  HandRing r(1024);
  const int32_t last = r.size() - 20;  // room for a record of at most 12 characters
  r.Put(last, "abcde");
  memset(r.ring() + last + 13, 'x', 6);  // not NUL: no end marker, so the walk ends at `to`
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // As another process would: the reader copes with whatever it reads.
    uint8_t* length = r.ring() + last;
    while (!stop.load(std::memory_order_relaxed)) {
      __atomic_store_n(length, 250, __ATOMIC_RELAXED);
      __atomic_store_n(length, 5, __ATOMIC_RELAXED);
    }
  });
  int shown = 0;
  for (int i = 0; i < 200000; ++i) {
    for (const std::string& text : r.Walk(last, last + 13)) {
      ASSERT_EQ(text, "abcde");
      ++shown;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(shown, 0);
}

TEST(LogReader, ViewerPrintsRecordsOldestFirst) {
  // The viewer attaches to this process's ring (same IPC namespace).
  static LogCategory cat("ViewTest");
  VXLOG(cat.Get(), WARN, "first line %d\n", 1);
  VXLOG(cat.Get(), ERROR, "second\x1b[31m line\n");
  VXLOG(cat.Get(), DEBUG, "filtered out\n");
  auto res = testsupport::RunProcess({testsupport::BuiltProgram("tools/meshwave-log")});
  EXPECT_EQ(res.status, 0) << res.err;
  size_t a = res.out.find("ViewTest  WARN  first line 1\n");
  size_t b = res.out.find("ViewTest  ERROR second [31m line\n");  // control byte blanked
  EXPECT_NE(a, std::string::npos) << res.out;
  EXPECT_NE(b, std::string::npos) << res.out;
  EXPECT_LT(a, b);
  EXPECT_EQ(res.out.find("filtered out"), std::string::npos);
}

TEST(LogReader, ViewerReportsAMissingSegment) {
  TempDir dir;
  auto res = testsupport::RunProcess(
      {testsupport::BuiltProgram("tools/meshwave-log"), "-k", dir.file("absent")});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find("ftok failed("), std::string::npos) << res.out;
}

TEST(LogReader, ViewerFollowsNewRecords) {
  static LogCategory cat("Follow");
  VXLOG(cat.Get(), WARN, "before the viewer\n");
  testsupport::BackgroundProcess viewer;
  ASSERT_TRUE(viewer.Start({testsupport::BuiltProgram("tools/meshwave-log"), "-f"}));
  // Waits (in real time, at most 10 s scaled) until the viewer has printed
  // `text`.
  auto waitFor = [&](const std::string& text) {
    const auto deadline = testsupport::DeadlineAfterMs(10000);
    while (viewer.OutputSoFar().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(10000);
    }
    return true;
  };
  ASSERT_TRUE(waitFor("before the viewer"));
  for (int i = 0; i < 3; ++i) VXLOG(cat.Get(), ERROR, "followed %d\n", i);
  EXPECT_TRUE(waitFor("followed 2"));
  EXPECT_TRUE(viewer.Signal(SIGTERM));
  testsupport::ProcessResult r = viewer.Wait(10000);
  EXPECT_EQ(r.status, 0);
  size_t a = r.out.find("followed 0"), b = r.out.find("followed 1"), c = r.out.find("followed 2");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(c, std::string::npos);
  EXPECT_EQ(r.out.find("before the viewer"), r.out.rfind("before the viewer"));  // printed once
}

}  // namespace
