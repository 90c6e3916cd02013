// The peer-list dump of meshwave32: the lines of the peers of every group in
// name order, an empty file without peers, the file's mode, nothing but a
// regular file of the program's user with one name written (anything else
// refused with a line that says why), and a request by
// signal 51 that the dump timer answers on the loop thread with the client
// mutex held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "CStunBase.h"
#include "CTimerHeap.h"
#include "ConnInfoDump.h"
#include "StunNode.h"
#include "TestSupport.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long Lines(const std::string& path) {
  const std::string text = ReadFile(path);
  return std::count(text.begin(), text.end(), '\n');
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class PeerTables : public CStunBase {
 public:
  explicit PeerTables(const char* path) : CStunBase(path) {}
  void RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr&) override {}
  void GetVirtualSubnet(uint32_t* ip, uint32_t* netmask) override { *ip = *netmask = 0; }
  StunNode* Add(const char* group, const char* user, const char* virtualIP, const char* ip, uint16_t port,
                int status) {
    StunNode* node = m_StunNodeMaps[group].AddStunNode(
        new StunNode(user, virtualIP, ip, port, "1.1.1.1:1", "3.3.0", 100, 0, nullptr, nullptr, 0));
    node->status = status;
    return node;
  }
};

class ConnInfoDumpTest : public ::testing::Test {
 protected:
  void SetUp() override { TakeConnInfoRequest(); }

  testsupport::ManualClock clock_;
  testsupport::TempDir dir_;
  const std::string out_ = dir_.file("stun_conn_info");
  // No ageing timer: only the dump's timer is in the heap.
  PeerTables base_{dir_.write("c.conf", "lifeValueCheckInterval=0\n").c_str()};
};

TEST_F(ConnInfoDumpTest, OneLinePerPeerGroupsAndUsersInNameOrder) {
  base_.Add("grp", "zed", "10.1.0.3", "192.0.2.3", 19803, NODE_SEND_FAILED);
  base_.Add("grp", "amy", "10.1.0.1", "192.0.2.1", 19801, CAN_BE_REACHED);
  base_.Add("grp", "bob", "10.1.0.2", "192.0.2.2", 19802, NODE_STATUS_INIT);
  base_.Add("alpha", "kim", "10.2.0.9", "198.51.100.9", 65535, CAN_BE_REACHED);
  base_.m_StunNodeMaps["empty"];

  ConnInfoDumper dumper(&base_, out_);
  ASSERT_TRUE(dumper.DumpNow());
  EXPECT_EQ(ReadFile(out_),
            "<GroupName:alpha, UserName:kim>: Internal:10.2.0.9, External:198.51.100.9/65535, "
            "ConntionStatus:direct_conn\n"
            "<GroupName:grp, UserName:amy>: Internal:10.1.0.1, External:192.0.2.1/19801, ConntionStatus:direct_conn\n"
            "<GroupName:grp, UserName:bob>: Internal:10.1.0.2, External:192.0.2.2/19802, ConntionStatus:transfer\n"
            "<GroupName:grp, UserName:zed>: Internal:10.1.0.3, External:192.0.2.3/19803, ConntionStatus:transfer\n");
}

TEST_F(ConnInfoDumpTest, EachDumpRewritesTheFileAndKeepsItsMode) {
  const mode_t umaskBefore = umask(022);
  ConnInfoDumper dumper(&base_, out_);
  ASSERT_TRUE(dumper.DumpNow());
  EXPECT_EQ(Mode(out_) & 07777, 0644u);  // new: 0666 less the umask

  dir_.write("stun_conn_info", std::string(5000, 'x'));
  ASSERT_EQ(chmod(out_.c_str(), 0600), 0);
  ASSERT_TRUE(dumper.DumpNow());
  EXPECT_EQ(ReadFile(out_), "");
  EXPECT_EQ(Mode(out_) & 07777, 0600u);  // an existing file keeps its own
  base_.Add("grp", "amy", "10.1.0.1", "192.0.2.1", 19801, CAN_BE_REACHED);
  ASSERT_TRUE(dumper.DumpNow());
  EXPECT_EQ(Lines(out_), 1);
  umask(umaskBefore);
}

// The line a refusal leaves in the log.
std::string RefusalLine(const std::string& path, const std::string& reason) {
  return "Peer list " + path + " refused: " + reason + "\n";
}

// The dump runs on the loop thread with the client mutex held: a FIFO
// planted under the file's name must neither hold it in open() (no reader)
// nor take the peer list (a reader waiting). Either is refused with a line.
TEST_F(ConnInfoDumpTest, OnlyARegularFileIsWritten) {
  base_.Add("grp", "amy", "10.1.0.1", "192.0.2.1", 19801, CAN_BE_REACHED);
  for (const bool readerWaits : {false, true}) {
    SCOPED_TRACE(readerWaits ? "FIFO with a reader" : "FIFO without a reader");
    remove(out_.c_str());
    ASSERT_EQ(mkfifo(out_.c_str(), 0666), 0);
    int reader = readerWaits ? open(out_.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    testsupport::LogCapture log;
    ConnInfoDumper dumper(&base_, out_);
    auto dump = std::async(std::launch::async, [&dumper] { return dumper.DumpNow(); });
    const bool returned = dump.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the dump waits in open() for a reader";
    // A dump held in open() goes on once a reader comes.
    if (!returned) reader = open(out_.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_FALSE(dump.get());
    char text[256];
    EXPECT_LE(read(reader, text, sizeof(text)), 0) << "the peer list went into the FIFO";
    close(reader);
    EXPECT_TRUE(S_ISFIFO(Mode(out_)));
    const char* reason = readerWaits ? "it is no regular file" : "it is a FIFO without a reader";
    EXPECT_EQ(log.Count(RefusalLine(out_, reason)), 1) << log.All();
  }
}

// What else may lie under the file's name and cannot even be opened for the
// list: each is left as it is, with a line that says what it is.
TEST_F(ConnInfoDumpTest, WhatCannotBeOpenedIsRefusedWithALine) {
  base_.Add("grp", "amy", "10.1.0.1", "192.0.2.1", 19801, CAN_BE_REACHED);
  const std::string victim = dir_.write("victim", "untouched\n");
  struct Case {
    const char* what;
    std::function<int()> plant;  // 0 when planted
    std::string reason;
  };
  const Case cases[] = {
      {"a symbolic link to a file", [&] { return symlink(victim.c_str(), out_.c_str()); }, "it is a symbolic link"},
      {"a symbolic link to nothing", [&] { return symlink(dir_.file("nothing").c_str(), out_.c_str()); },
       "it is a symbolic link"},
      {"a directory", [&] { return mkdir(out_.c_str(), 0700); },
       std::string("it can not be opened: ") + strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0) << strerror(errno);
    const mode_t planted = Mode(out_);
    testsupport::LogCapture log;
    ConnInfoDumper dumper(&base_, out_);
    EXPECT_FALSE(dumper.DumpNow());
    EXPECT_EQ(log.Count(RefusalLine(out_, c.reason)), 1) << log.All();
    EXPECT_EQ(Mode(out_), planted);
    EXPECT_EQ(ReadFile(victim), "untouched\n");
    EXPECT_FALSE(Exists(dir_.file("nothing"))) << "the link was followed";
    if (S_ISDIR(planted) ? rmdir(out_.c_str()) : unlink(out_.c_str())) ADD_FAILURE() << strerror(errno);
  }
}

// In a directory open to all, anybody may make the file first or make it a
// second name of somebody else's file: only a file of the program's own user
// with one name receives the list; any other is left as it is, with a line.
TEST_F(ConnInfoDumpTest, OnlyTheUsersOwnFileWithOneNameIsWritten) {
  base_.Add("grp", "amy", "10.1.0.1", "192.0.2.1", 19801, CAN_BE_REACHED);
  const std::string kAmysLine =
      "<GroupName:grp, UserName:amy>: Internal:10.1.0.1, External:192.0.2.1/19801, ConntionStatus:direct_conn\n";
  struct Case {
    const char* what;
    bool secondName;
    bool otherOwner;
    const char* reason;  // null: written
  };
  const Case cases[] = {
      {"the user's own file", false, false, nullptr},
      {"a second name of a file", true, false, "it has another name (a hard link)"},
      {"another user's file", false, true, "it belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove(out_.c_str());
    const std::string victim = dir_.write("victim", "untouched\n");
    if (c.secondName) ASSERT_EQ(link(victim.c_str(), out_.c_str()), 0);
    if (!c.secondName) dir_.write("stun_conn_info", "untouched\n");
    if (c.otherOwner && chown(out_.c_str(), 65534, 65534) != 0)
      SKIP_WITHOUT_ROOT("handing a file to another user: " << strerror(errno));
    testsupport::LogCapture log;
    ConnInfoDumper dumper(&base_, out_);
    EXPECT_EQ(dumper.DumpNow(), c.reason == nullptr);
    EXPECT_EQ(ReadFile(out_), c.reason == nullptr ? kAmysLine : "untouched\n");
    EXPECT_EQ(ReadFile(victim), "untouched\n");
    EXPECT_EQ(log.Count(RefusalLine(out_, c.reason ? c.reason : "")), c.reason != nullptr ? 1 : 0) << log.All();
    remove(victim.c_str());
  }
}

TEST_F(ConnInfoDumpTest, SignalIsAnsweredByTheLoopsTimer) {
  base_.Add("grp", "amy", "10.1.0.1", "192.0.2.1", 19801, CAN_BE_REACHED);
  ConnInfoDumper dumper(&base_, out_);
  ASSERT_NE(dumper.Install(), nullptr);

  struct sigaction action = {};
  action.sa_handler = DumpConnInfo;
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(sigaction(kConnInfoSignal, &action, &previous), 0);

  // No request: the timer writes nothing.
  clock_.advanceMs(ConnInfoDumper::kCheckMs);
  base_.m_pTimerHeap->processTimers();
  EXPECT_FALSE(Exists(out_));

  ASSERT_EQ(raise(kConnInfoSignal), 0);
  EXPECT_FALSE(Exists(out_));  // the handler only records the request
  clock_.advanceMs(ConnInfoDumper::kCheckMs);
  base_.m_pTimerHeap->processTimers();
  EXPECT_EQ(ReadFile(out_),
            "<GroupName:grp, UserName:amy>: Internal:10.1.0.1, External:192.0.2.1/19801, ConntionStatus:direct_conn\n");

  // Answered once: a later change shows only after the next signal.
  base_.Add("grp", "bob", "10.1.0.2", "192.0.2.2", 19802, NODE_STATUS_INIT);
  clock_.advanceMs(ConnInfoDumper::kCheckMs);
  base_.m_pTimerHeap->processTimers();
  EXPECT_EQ(Lines(out_), 1);

  sigaction(kConnInfoSignal, &previous, nullptr);
}

}  // namespace
