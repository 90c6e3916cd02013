// The console server's line protocol and connection handling, against a real
// server on 127.0.0.1 whose commands are fakes that echo what they were
// called with: line ends, the line limit, help, quit, the prompt, commands
// without a handler, several connections side by side, the connection limit,
// a client that vanishes mid-reply and one that never reads, and replies
// still queued when a connection ends.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ConsoleClientTable.h"
#include "ConsoleLineProtocol.h"
#include "ConsoleServer.h"
#include "ConsoleTestSupport.h"
#include "TestSupport.h"

namespace {

using consoletest::Connection;
using consoletest::ServerThread;

const std::string kPrompt = "#> ";
const std::string kHelp =
    "help\tshow this\r\nquit\t\r\nstat\t\r\nip\tshow ip and netmask\r\nserver\tshow server ip and port\r\n"
    "neighs\ttall connect mw user\r\npath mw_ip\tpath to mw_ip\r\n";
const std::string kBye = "bye\r\n";

// "<name>[<line as a C text>]<length>\r\n".
std::string Echo(const std::string& name, const std::string& line, int length) {
  return name + "[" + line + "]" + std::to_string(length) + "\r\n";
}

template <const char* kName>
int EchoHandler(const char* line, int length, int fd) {
  const std::string reply = Echo(kName, line, length);
  ConsoleSend(fd, reply.data(), static_cast<int32_t>(reply.size()));
  return 0;
}

constexpr char kStat[] = "stat";
constexpr char kPath[] = "path";
constexpr char kIp[] = "ip";
constexpr char kServer[] = "server";

// A reply of many 1000-byte pieces, each sent on its own like the lines of
// neighs: "neighs <count>".
int BigReplyHandler(const char* line, int, int fd) {
  const int count = atoi(line + 6);
  const std::string piece(998, 'n');
  for (int i = 0; i < count; ++i) {
    const std::string text = piece + "\r\n";
    ConsoleSend(fd, text.data(), static_cast<int32_t>(text.size()));
  }
  return 0;
}

std::string BigReply(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(998, 'n') + "\r\n";
  return out;
}

class ConsoleServerTest : public ::testing::Test {
 protected:
  // Registers the fakes (all but the names in `missing`) and starts the
  // server, whose connections get `sendBuffer` bytes of send buffer when it
  // is given.
  void Start(const std::vector<std::string>& missing = {}, int sendBuffer = 0) {
    ClearConsoleCommands();
    auto wanted = [&](const char* name) {
      for (const std::string& m : missing)
        if (m == name) return false;
      return true;
    };
    if (wanted("stat")) ASSERT_EQ(RegisterConsoleCommand("stat", EchoHandler<kStat>), 0);
    if (wanted("path")) ASSERT_EQ(RegisterConsoleCommand("path", EchoHandler<kPath>), 0);
    if (wanted("ip")) ASSERT_EQ(RegisterConsoleCommand("ip", EchoHandler<kIp>), 0);
    if (wanted("server")) ASSERT_EQ(RegisterConsoleCommand("server", EchoHandler<kServer>), 0);
    if (wanted("neighs")) ASSERT_EQ(RegisterConsoleCommand("neighs", BigReplyHandler), 0);
    server_ = std::make_unique<ServerThread>(sendBuffer);
  }

  void TearDown() override {
    server_.reset();
    ClearConsoleCommands();
  }

  // A connection that has read its first prompt.
  std::unique_ptr<Connection> Connect(int receiveBuffer = 0) {
    auto c = std::make_unique<Connection>(server_->port(), receiveBuffer);
    EXPECT_EQ(c->Read(kPrompt.size()), kPrompt);
    return c;
  }

  // Sends `chunks` one after the other, then "quit", and returns everything
  // the server sent up to its close.
  std::string Converse(const std::vector<std::string>& chunks) {
    auto c = Connect();
    for (const std::string& chunk : chunks) EXPECT_TRUE(c->Send(chunk));
    EXPECT_TRUE(c->Send("quit\r"));
    bool closed = false;
    std::string got = c->ReadToEnd(&closed);
    EXPECT_TRUE(closed) << "the server did not close after quit";
    return got;
  }

  std::unique_ptr<ServerThread> server_;
};

TEST_F(ConsoleServerTest, LineProtocol) {
  Start();
  const std::string line255 = "stat" + std::string(251, 'x');
  const std::string line256 = line255 + "y";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;  // before the final "bye"
  };
  const std::vector<Case> cases = {
      {"CR LF answers once", {"stat\r\n"}, Echo("stat", "stat", 5) + kPrompt},
      {"LF is ignored, even inside a line", {"st\na\nt\r"}, Echo("stat", "stat", 5) + kPrompt},
      {"LF alone ends no line", {"stat\n", "path 1\r"}, Echo("stat", "statpath 1", 11) + kPrompt},
      {"a line across many reads", {"s", "t", "a", "t", " ", "now", "\r"}, Echo("stat", "stat now", 9) + kPrompt},
      {"several lines in one read", {"stat\rpath 10.1.2.3\rip\r"},
       Echo("stat", "stat", 5) + kPrompt + Echo("path", "path 10.1.2.3", 14) + kPrompt + Echo("ip", "ip", 3) +
           kPrompt},
      {"empty line gets help", {"\r"}, kHelp + kPrompt},
      {"help", {"help\r"}, kHelp + kPrompt},
      {"a line beginning with help", {"helpme\r"}, kHelp + kPrompt},
      {"a line beginning with stat runs stat", {"status?\r"}, Echo("stat", "status?", 8) + kPrompt},
      {"no command name at all", {"xyz\r"}, kHelp + kPrompt},
      {"name need only begin the line", {"stats\r", "iptables\r", "servers\r"},
       Echo("stat", "stats", 6) + kPrompt + Echo("ip", "iptables", 9) + kPrompt + Echo("server", "servers", 8) +
           kPrompt},
      {"the name must come first", {" stat\r"}, kHelp + kPrompt},
      {"a NUL byte ends the text the handler sees", {std::string("stat\0xy\r", 8)},
       Echo("stat", "stat", 8) + kPrompt},
      {"255 bytes are a line", {line255 + "\r"}, Echo("stat", line255, 256) + kPrompt},
      {"256 bytes get only the prompt", {line256 + "\r"}, kPrompt},
      {"a long line is dropped whole and the next one works", {std::string(5000, 'z') + "\r", "stat\r"},
       kPrompt + Echo("stat", "stat", 5) + kPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Converse(c.chunks), c.expected + kBye);
  }
}

TEST_F(ConsoleServerTest, QuitSaysByeClosesAndIgnoresTheRestOfTheRead) {
  Start();
  for (const std::string& quit : {"quit\r", "quit\rstat\r", "quitting now\rhelp\r"}) {
    SCOPED_TRACE(quit);
    auto c = Connect();
    ASSERT_TRUE(c->Send(quit));
    bool closed = false;
    EXPECT_EQ(c->ReadToEnd(&closed), kBye);
    EXPECT_TRUE(closed);
  }
}

TEST_F(ConsoleServerTest, CommandWithoutHandlerGetsOnlyThePrompt) {
  Start({"ip"});
  EXPECT_EQ(Converse({"ip\r", "stat\r"}), kPrompt + Echo("stat", "stat", 5) + kPrompt + kBye);
  EXPECT_EQ(RegisterConsoleCommand("stat", EchoHandler<kIp>), 1) << "a taken slot is kept";
}

TEST_F(ConsoleServerTest, ConnectionsKeepTheirOwnPendingLines) {
  Start();
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  ASSERT_TRUE(a->Send("sta"));
  ASSERT_TRUE(b->Send("pa"));
  ASSERT_TRUE(c->Send("serv"));
  ASSERT_TRUE(b->Send("th 1\r"));
  EXPECT_EQ(b->Read(Echo("path", "path 1", 7).size() + 3), Echo("path", "path 1", 7) + kPrompt);
  ASSERT_TRUE(c->Send("er\r"));
  EXPECT_EQ(c->Read(Echo("server", "server", 7).size() + 3), Echo("server", "server", 7) + kPrompt);
  ASSERT_TRUE(a->Send("t\r"));
  EXPECT_EQ(a->Read(Echo("stat", "stat", 5).size() + 3), Echo("stat", "stat", 5) + kPrompt);
}

TEST_F(ConsoleServerTest, EveryConnectionOfABurstIsAccepted) {
  Start();
  // Connected before any prompt is read: the server must take them all
  // from one readiness report of the listening socket.
  std::vector<std::unique_ptr<Connection>> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(std::make_unique<Connection>(server_->port()));
  for (auto& c : burst) EXPECT_EQ(c->Read(kPrompt.size()), kPrompt);
}

TEST_F(ConsoleServerTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  Start();
  std::vector<std::unique_ptr<Connection>> open;
  for (int i = 0; i < kConsoleMaxConnections; ++i) open.push_back(Connect());
  {
    Connection extra(server_->port());
    bool closed = false;
    EXPECT_EQ(extra.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
  // A place that comes free is taken again.
  ASSERT_TRUE(open.back()->Send("quit\r"));
  bool closed = false;
  EXPECT_EQ(open.back()->ReadToEnd(&closed), kBye);
  open.pop_back();
  auto again = Connect();
  ASSERT_TRUE(again->Send("stat\r"));
  EXPECT_EQ(again->Read(Echo("stat", "stat", 5).size() + 3), Echo("stat", "stat", 5) + kPrompt);
}

TEST_F(ConsoleServerTest, ClientGoneMidReplyDoesNotEndTheServer) {
  Start();
  {
    // A small receive window keeps most of the reply queued at the server.
    auto gone = Connect(2048);
    ASSERT_TRUE(gone->Send("neighs 60\r"));
    EXPECT_FALSE(gone->Read(100).empty()) << "the reply has begun";
    gone->Reset();
  }
  {
    auto gone = Connect();
    ASSERT_TRUE(gone->Send("neighs 60\rneighs 60\r"));
    gone->Close();
  }
  // Still serving (a SIGPIPE would have ended this process).
  EXPECT_EQ(Converse({"stat\r"}), Echo("stat", "stat", 5) + kPrompt + kBye);
}

TEST_F(ConsoleServerTest, BigReplyReachesAReaderWhole) {
  Start();
  auto c = Connect(4096);
  ASSERT_TRUE(c->Send("neighs 50\r"));
  const std::string expected = BigReply(50) + kPrompt;
  EXPECT_EQ(c->Read(expected.size()), expected);
}

TEST_F(ConsoleServerTest, ClientThatNeverReadsIsDroppedAndHoldsUpNoOne) {
  Start();
  // How many replies the kernel holds before the server must keep them
  // itself depends on buffer sizes: the stalled side's receive buffer is
  // set small here, but the server's send buffer is the kernel's to size
  // (it may grow to megabytes). So the stalled connection asks until it
  // sees the drop (its sends fail once the server closed it), bounded by
  // time, not by a count of requests that fits one machine's tuning.
  auto stalled = Connect(2048);
  auto other = Connect();
  const std::string statReply = Echo("stat", "stat", 5) + kPrompt;
  const auto deadline =
      testsupport::DeadlineAfterMs(consoletest::kDeadlineMs);
  bool dropped = false;
  for (int i = 0; !dropped && std::chrono::steady_clock::now() < deadline; ++i) {
    dropped = !stalled->Send("neighs 60\r");
    // Meanwhile the other connection is answered.
    if (i % 20 == 0) {
      ASSERT_TRUE(other->Send("stat\r"));
      ASSERT_EQ(other->Read(statReply.size()), statReply) << i;
    }
  }
  EXPECT_TRUE(dropped) << "a connection that never reads must be dropped once its replies pile up";
  ASSERT_TRUE(other->Send("stat\r"));
  EXPECT_EQ(other->Read(Echo("stat", "stat", 5).size() + 3), Echo("stat", "stat", 5) + kPrompt);
}

// Small buffers at both ends keep most of a big reply queued at the server.
constexpr int kSmallBuffer = 2048;

// Replies still queued when the connection ends, by quit or by the peer's
// close of its side, go out before the server closes it.
TEST_F(ConsoleServerTest, RepliesQueuedAtTheEndStillGoOut) {
  Start({}, kSmallBuffer);
  struct Case {
    const char* what;
    std::string input;  // read 10 bytes at a time
    bool peerCloses;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"quit after a big reply", "neighs 60\rquit\r", false, BigReply(60) + kPrompt + kBye},
      {"quit in the same read as a short command", "neighs 60\rstat\rquit\r", false,
       BigReply(60) + kPrompt + Echo("stat", "stat", 5) + kPrompt + kBye},
      {"the peer's close after a big reply", "neighs 60\r", true, BigReply(60) + kPrompt},
      {"the peer's close right after quit", "neighs 60\rquit\r", true, BigReply(60) + kPrompt + kBye},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = Connect(kSmallBuffer);
    ASSERT_TRUE(conn->Send(c.input));
    if (c.peerCloses) conn->ShutdownWrite();
    bool closed = false;
    const std::string got = conn->ReadToEnd(&closed);
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected) << "the reply differs";
    EXPECT_TRUE(closed);
  }
}

// A connection that quits but never takes its queued replies is reset once
// its time is up, so it does not keep its place.
TEST_F(ConsoleServerTest, QuitterThatNeverReadsIsResetAfterItsTime) {
  testsupport::ManualClock clock;
  Start({}, kSmallBuffer);
  auto stalled = Connect(kSmallBuffer);
  ASSERT_TRUE(stalled->Send("neighs 60\rquit\r"));
  // The time moves on until the server, once it has taken the quit, finds
  // the connection's time over.
  bool reset = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(consoletest::kDeadlineMs);
  while (!reset && std::chrono::steady_clock::now() < deadline) {
    clock.advanceMs(kConsoleCloseGraceMs + 1);
    pollfd p{stalled->fd(), 0, 0};
    reset = poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(Converse({"stat\r"}), Echo("stat", "stat", 5) + kPrompt + kBye);
}

// The line assembly without sockets: a record under a descriptor that is
// not a socket takes bytes like any other.
TEST(ConsoleLineAssembly, PendingLineStopsGrowingPastTheLimit) {
  ASSERT_EQ(InitClientTable(), 1);
  const int fd = -1000;
  ASSERT_EQ(AddClientRecord(fd), fd);
  const std::string flood(100000, 'a');
  EXPECT_EQ(OnConsoleInput(fd, reinterpret_cast<const uint8_t*>(flood.data()), static_cast<int>(flood.size())), 0);
  int32_t pending = 0;
  ASSERT_NE(PeekClientInput(fd, &pending), nullptr);
  EXPECT_EQ(pending, kConsoleLineLimit + 1);
  ConsoleClient* record = FindClientRecord(fd);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->input.capacity, kConsoleInputBufferSize);
  EXPECT_EQ(RemoveClientRecord(fd), 0);
  EXPECT_EQ(RemoveClientRecord(fd), -1);
  EXPECT_EQ(OnConsoleInput(fd, reinterpret_cast<const uint8_t*>("x\r"), 2), 1) << "no record: close";
}

TEST(ConsoleLineAssembly, CopyLineRefusesWhatDoesNotFitWithItsNul) {
  char line[8];
  struct Case {
    int32_t count;
    int32_t size;
    int result;
    int32_t sizeAfter;
  };
  const uint8_t bytes[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
  for (const Case& c : {Case{7, 8, 0, 8}, Case{8, 8, 1, 8}, Case{0, 8, 0, 1}, Case{-1, 8, 1, 8}}) {
    SCOPED_TRACE(c.count);
    int32_t size = c.size;
    memset(line, '#', sizeof(line));
    EXPECT_EQ(CopyLine(bytes, c.count, line, &size), c.result);
    EXPECT_EQ(size, c.sizeAfter);
    if (c.result == 0) EXPECT_EQ(std::string(line), std::string(reinterpret_cast<const char*>(bytes), c.count));
  }
}

}  // namespace
