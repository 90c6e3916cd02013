// The small command-line tools shipped beside meshwave.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

using testsupport::BuiltProgram;
using testsupport::RunProcess;
using testsupport::TempDir;

// Runs the built scramble tool and the built log tool as child processes and checks their exit
// status and output. The scramble tool turns a host name or address into a printed "UserKey3="
// line, and its "-d" option maps such a value back to the host. The log tool changes per-category
// thresholds in the shared-memory segment of a log manager that the test itself holds, and the
// test then checks the new thresholds through that manager. Exit status 2 marks refused input, and
// status 1 marks a missing category or segment.
TEST(ScrambleTool, WritesAndReadsUserKey3) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"index.example.org"}, 0, "UserKey3=joefy/fybnqmf/psh\n"},
      {{"10.0.0.7"}, 0, "UserKey3=21/1/1/8\n"},
      {{"meshwave-index9"}, 0, "UserKey3=nftixbwf.joefy:\n"},
      {{"-d", "joefy/fybnqmf/psh"}, 0, "index.example.org\n"},
      {{"-d", "21/1/1/8"}, 0, "10.0.0.7\n"},
      {{"bad host"}, 2, ""},
      {{"evil;rm"}, 2, ""},
      {{}, 2, ""},
  };
  for (const auto& c : cases) {
    // Each case starts a new process; the "-d" cases feed back the values printed by the first two
    // cases and expect the original argument.
    std::vector<std::string> argv = {BuiltProgram("tools/meshwave-scramble")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv);
    // The empty-argument case has no first argument to name in the failure message, so it prints
    // an empty label.
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
  }
}

// "meshwave-log -l CATEGORY=LEVEL" sets thresholds in the header of the
// segment that a running program logs into (here a log manager of this test
// on a key file of its own), and that program then writes by them.
class LogThresholdTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty key file exists only so that ftok has a path; the manager and the tool must be
    // given the same path to reach the same segment.
    key_ = dir_.write("key", "");
    mgr_ = new CVXLOGManagerImp(key_.c_str());
    msgSock_ = mgr_->RegisterCategory("MsgSock", 0);
    client_ = mgr_->RegisterCategory("StunClient", 0);  // kept as "StunClien"
    other_ = mgr_->RegisterCategory("Crypto", 0);
  }
  // The manager is deleted first, then the segment is removed so it does not outlive the test;
  // shmget returns -1 when there is no segment for this key.
  void TearDown() override {
    delete mgr_;
    const int id = shmget(ftok(key_.c_str(), 0), 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }
  // Builds the "-k KEY" command line with one "-l" pair per threshold, in the given order.
  testsupport::ProcessResult Tool(const std::vector<std::string>& thresholds) const {
    std::vector<std::string> argv = {BuiltProgram("tools/meshwave-log"), "-k", key_};
    for (const std::string& t : thresholds) {
      argv.push_back("-l");
      argv.push_back(t);
    }
    return RunProcess(argv);
  }

  TempDir dir_;
  std::string key_;
  CVXLOGManagerImp* mgr_ = nullptr;
  uint8_t msgSock_ = VXLog::kNoCategory;
  uint8_t client_ = VXLog::kNoCategory;
  uint8_t other_ = VXLog::kNoCategory;
};

TEST_F(LogThresholdTool, RaisesAndLowersACategorysThreshold) {
  // Before any change, each category enables INFO but not DEBUG.
  ASSERT_TRUE(mgr_->IsEnabled(msgSock_, INFO));
  ASSERT_FALSE(mgr_->IsEnabled(client_, DEBUG));

  // Level names are accepted in any case, and the full name "StunClient" reaches the category
  // stored as "StunClien".
  auto r = Tool({"MsgSock=WARN", "StunClient=debug"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // no records printed
  EXPECT_FALSE(mgr_->IsEnabled(msgSock_, INFO));
  EXPECT_TRUE(mgr_->IsEnabled(msgSock_, WARN));
  EXPECT_TRUE(mgr_->IsEnabled(client_, DEBUG));
  EXPECT_FALSE(mgr_->IsEnabled(client_, TRACE));
  EXPECT_TRUE(mgr_->IsEnabled(other_, INFO));  // the others keep theirs
  EXPECT_FALSE(mgr_->IsEnabled(other_, DEBUG));

  // Numeric levels also work: 2 enables INFO but not DEBUG, and 0 enables TRACE, so lower numbers
  // are more verbose.
  r = Tool({"MsgSock=2", "StunClien=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(mgr_->IsEnabled(msgSock_, INFO));
  EXPECT_FALSE(mgr_->IsEnabled(msgSock_, DEBUG));
  EXPECT_TRUE(mgr_->IsEnabled(client_, TRACE));
}

TEST_F(LogThresholdTool, AnUnknownCategoryIsReportedAndTheOthersAreSet) {
  // An unknown name makes the exit status 1 and lists the stored names, but the known pair is
  // still applied.
  auto r = Tool({"Nothing=ERROR", "MsgSock=ERROR"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no category Nothing; the log has: MsgSock StunClien Crypto\n");
  EXPECT_FALSE(mgr_->IsEnabled(msgSock_, WARN));
  EXPECT_TRUE(mgr_->IsEnabled(msgSock_, ERROR));
}

TEST_F(LogThresholdTool, MalformedThresholdsChangeNothing) {
  // Each bad form comes after a valid pair, and that valid pair must not be applied either: a
  // malformed argument rejects the whole command before any threshold changes. Level 6 is outside
  // the accepted range.
  for (const char* bad : {"MsgSock", "=WARN", "MsgSock=", "MsgSock=LOUD", "MsgSock=6", "MsgSock=WARNING"}) {
    auto r = Tool({"MsgSock=ERROR", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_TRUE(mgr_->IsEnabled(msgSock_, INFO)) << bad;
  }
}

TEST(LogThresholdToolWithoutSegment, ReportsThatThereIsNone) {
  TempDir dir;
  const std::string key = dir.write("key", "");
  auto r = RunProcess({BuiltProgram("tools/meshwave-log"), "-k", key, "-l", "MsgSock=WARN"});
  EXPECT_EQ(r.status, 1);
  // rfind at position 0 checks only that the message starts with this text; the system error text
  // that follows varies.
  EXPECT_EQ(r.err.rfind("no log segment of " + key + ": ", 0), 0u) << r.err;
}

}  // namespace
