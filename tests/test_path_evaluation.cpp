// The path evaluation: how a series' answers become each path's average and
// the chosen path id, with the 16-bit arithmetic of the averages, and the
// round-trip time of one probe. Send and answer times come from the manual
// clock, as the client measures them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Clock.h"
#include "IPLinkPath.h"
#include "TestSupport.h"

namespace {

// One path's series: the RTTs of its answered probes, and how many went
// unanswered.
struct Series {
  std::vector<int> rtts;
  int unanswered = 0;
};

// Probes as the scheduler would have sent them, answered after each RTT.
void Fill(PathInfo* path, const Series& s, int* nextId) {
  for (int rtt : s.rtts) {
    timeval sent;
    Clock::Now(&sent);
    PathTestRecord* r = new PathTestRecord(std::to_string((*nextId)++), sent);
    Clock::AdvanceMs(rtt);
    Clock::Now(&r->m_AckTime);
    r->m_RTT = RTTMs(r->m_SendTime, r->m_AckTime);
    r->m_bAcked = true;
    path->AddRecord(r);
  }
  for (int i = 0; i < s.unanswered; ++i) {
    timeval sent;
    Clock::Now(&sent);
    path->AddRecord(new PathTestRecord(std::to_string((*nextId)++), sent));
  }
}

// Ten RTTs adding up to `sum`; nine when `nine`.
std::vector<int> Summing(int sum, bool nine = false) {
  const int n = nine ? 9 : 10;
  std::vector<int> v(n, sum / n);
  v[0] += sum % n;
  return v;
}

TEST(PathEvaluation, AveragesAndTheChosenPath) {
  struct Case {
    const char* what;
    Series path0, path1, path2;
    bool thirdPath;
    uint16_t avg0, avg1, avg2;  // avg2 unused without a third path
    const char* chosen;
  };
  const std::vector<int> none;
  const Case cases[] = {
      {"ten answers, 605 ms: 60, halved on the direct path",
       {Summing(605)}, {Summing(605)}, {Summing(605)}, true, 30, 60, 60, "0"},
      {"nine answers, 450 ms: 50 - 1, halved on the direct path",
       {Summing(450, true), 1}, {Summing(450, true), 1}, {Summing(450, true), 1}, true, 24, 49, 49, "0"},
      {"eight answers: unusable, never chosen",
       {std::vector<int>(8, 5), 2}, {std::vector<int>(10, 300)}, {std::vector<int>(8, 1), 2}, true, 0xFFFF, 300,
       0xFFFF, "1"},
      {"direct 60 ms halves to 30 and beats my server's 31",
       {std::vector<int>(10, 60)}, {std::vector<int>(10, 31)}, {}, false, 30, 31, 0, "0"},
      {"equal averages: the lower path id",
       {std::vector<int>(10, 80)}, {std::vector<int>(10, 40)}, {std::vector<int>(10, 40)}, true, 40, 40, 40, "0"},
      {"equal averages on the servers' paths: path 1 before path 2",
       {{}, 10}, {std::vector<int>(10, 20)}, {std::vector<int>(10, 20)}, true, 0xFFFF, 20, 20, "1"},
      {"the peer's server is fastest",
       {{}, 10}, {std::vector<int>(10, 90)}, {std::vector<int>(10, 20)}, true, 0xFFFF, 90, 20, "2"},
      {"nothing usable: path 1",
       {{}, 10}, {std::vector<int>(3, 9), 7}, {{}, 0}, true, 0xFFFF, 0xFFFF, 0xFFFF, "1"},
      {"nine answers of 0 ms: 0 - 1 in 16 bits, halved only on the direct path",
       {std::vector<int>(9, 0), 1}, {std::vector<int>(9, 0), 1}, {std::vector<int>(9, 0), 1}, true, 0x7FFF,
       0xFFFF, 0xFFFF, "0"},
      {"no third path: only paths 0 and 1 count",
       {std::vector<int>(10, 500)}, {std::vector<int>(10, 700)}, {}, false, 250, 700, 0, "0"},
  };
  testsupport::ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IPLinkPath link(c.thirdPath);
    int id = 0;
    Fill(link.FindPathInfo("0"), c.path0, &id);
    Fill(link.FindPathInfo("1"), c.path1, &id);
    if (c.thirdPath) Fill(link.FindPathInfo("2"), c.path2, &id);

    EXPECT_EQ(link.ChooseBestPath(), c.chosen);
    EXPECT_EQ(link.FindPathInfo("0")->m_AvgRTT, c.avg0);
    EXPECT_EQ(link.FindPathInfo("1")->m_AvgRTT, c.avg1);
    if (c.thirdPath) EXPECT_EQ(link.FindPathInfo("2")->m_AvgRTT, c.avg2);
    for (const char* p : {"0", "1", "2"})
      if (link.FindPathInfo(p) != nullptr) EXPECT_TRUE(link.FindPathInfo(p)->m_TestRecords.empty()) << p;
  }
}

TEST(PathEvaluation, AnAnsweredProbeCountsOnlyWhenMarkedAnswered) {
  // An answer that arrived "before" its probe left RTT 0 without the mark:
  // it does not count, so nine real answers decide.
  testsupport::ManualClock clock;
  PathInfo path;
  int id = 0;
  Fill(&path, {std::vector<int>(9, 100)}, &id);
  timeval sent;
  Clock::Now(&sent);
  PathTestRecord* odd = new PathTestRecord("odd", sent);
  odd->m_RTT = 0;
  path.AddRecord(odd);
  EXPECT_EQ(path.EvaluateAverage(false), 99);
}

TEST(PathEvaluation, RoundTripTimes) {
  struct Case {
    timeval from, to;
    uint16_t rtt;
  };
  const Case cases[] = {
      {{100, 0}, {100, 999}, 0},               // below a millisecond
      {{100, 0}, {100, 25000}, 25},
      {{100, 900000}, {101, 100000}, 200},     // across a second boundary
      {{100, 0}, {165, 535000}, 65535},
      {{100, 0}, {165, 536000}, 0},            // 65536 ms wraps to 0
      {{100, 0}, {170, 0}, 70000 & 0xFFFF},
      {{100, 1500}, {100, 0}, 0xFFFF},         // -1 ms, as the difference gives it
  };
  for (const Case& c : cases) EXPECT_EQ(RTTMs(c.from, c.to), c.rtt) << c.to.tv_sec << "." << c.to.tv_usec;
}

TEST(PathEvaluation, PathsOfANewEntry) {
  testsupport::ManualClock clock;
  timeval now;
  Clock::Now(&now);
  IPLinkPath two(false), three(true);
  EXPECT_EQ(two.m_PathId, "0");
  EXPECT_EQ(two.m_PathTestCounter, 0);
  EXPECT_EQ(two.m_NextTestTime.tv_sec, now.tv_sec + 15);
  EXPECT_EQ(two.m_PathInfos.size(), 3u);
  EXPECT_NE(two.FindPathInfo("0"), nullptr);
  EXPECT_NE(two.FindPathInfo("1"), nullptr);
  EXPECT_EQ(two.FindPathInfo("2"), nullptr);
  EXPECT_NE(three.FindPathInfo("2"), nullptr);
  for (const char* id : {static_cast<const char*>(nullptr), "", "3", "00", "1 "})
    EXPECT_EQ(three.FindPathInfo(id), nullptr) << (id != nullptr ? id : "null");
}

TEST(PathEvaluation, RecordsAreKeptByMessageIdAndFreedWithThePath) {
  testsupport::ManualClock clock;
  timeval now;
  Clock::Now(&now);
  PathInfo path;
  path.AddRecord(new PathTestRecord("3", now));
  PathTestRecord* replacement = new PathTestRecord("3", now);
  path.AddRecord(replacement);  // the first is freed (ASan would report a leak)
  EXPECT_EQ(path.m_TestRecords.size(), 1u);
  EXPECT_EQ(path.FindRecord("3"), replacement);
  EXPECT_EQ(path.FindRecord("4"), nullptr);
  EXPECT_EQ(replacement->m_RTT, kUnusableRTT);
  EXPECT_FALSE(replacement->m_bAcked);
  EXPECT_EQ(replacement->m_AckTime.tv_sec, now.tv_sec);
  path.ClearRecords();
  EXPECT_TRUE(path.m_TestRecords.empty());
}

}  // namespace
