// The UDP socket's buffers: forced past the system's ceiling where the
// process may, else as large as the ceiling allows and never smaller than
// they were; the message socket's log line says what took.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "CMessageSock.h"
#include "SocketBuffers.h"
#include "TestSupport.h"

namespace {

constexpr int kMiB = 1 << 20;

struct Direction {
  const char* name;
  int option;
  const char* ceilingFile;
};
const Direction kDirections[] = {{"receive", SO_RCVBUF, "/proc/sys/net/core/rmem_max"},
                                 {"send", SO_SNDBUF, "/proc/sys/net/core/wmem_max"}};

int Reported(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof(size);
  return getsockopt(fd, SOL_SOCKET, option, &size, &len) == 0 ? size : -1;
}

int Ceiling(const Direction& d) {
  std::ifstream in(d.ceilingFile);
  int value = 0;
  in >> value;
  return value;
}

int Taken(const SocketBufferSizes& sizes, const Direction& d) {
  return d.option == SO_RCVBUF ? sizes.receive : sizes.send;
}

// What a process without CAP_NET_ADMIN gets for `asked`: twice the request
// cut down to the ceiling, or what a fresh socket has where that is more.
int UnprivilegedSize(int asked, int ceiling, int fresh) {
  long long doubled = 2LL * (asked < ceiling ? asked : ceiling);
  return doubled > fresh ? static_cast<int>(doubled) : fresh;
}

TEST(SocketBuffers, ForcedPastTheSystemCeilingWhereTheProcessMay) {
  if (geteuid() != 0) SKIP_WITHOUT_ROOT("forcing a buffer past the ceiling needs CAP_NET_ADMIN");
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    const int asked = Ceiling(d) + kMiB;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const SocketBufferSizes sizes = EnlargeSocketBuffers(fd, asked);
    EXPECT_EQ(2 * asked, Taken(sizes, d));
    EXPECT_EQ(Taken(sizes, d), Reported(fd, d.option));
    close(fd);
  }
}

// Cases run in a child that has given up root, and with it CAP_NET_ADMIN.
// Its exit status names the first case and direction that failed (1 to 6),
// 0 when all held. Between fork and exit only system calls.
struct UnprivilegedCase {
  const char* what;
  int asked;  // bytes asked for; -1: the ceiling and a mebibyte more
};
const UnprivilegedCase kUnprivilegedCases[] = {
    {"more than the ceiling: the ceiling", -1},
    {"less than the socket has: left as it is", 4096},
    {"between: what was asked for", 256 * 1024},
};

int RunUnprivilegedCases(const int ceilings[2]) {
  if (geteuid() == 0 && setuid(65534) != 0) return 100;
  int status = 0;
  for (int c = 0; c < 3 && status == 0; ++c) {
    for (int i = 0; i < 2 && status == 0; ++i) {
      const Direction& d = kDirections[i];
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) return 101;
      const int fresh = Reported(fd, d.option);
      const int asked = kUnprivilegedCases[c].asked < 0 ? ceilings[i] + kMiB : kUnprivilegedCases[c].asked;
      const int taken = Taken(EnlargeSocketBuffers(fd, asked), d);
      if (taken != UnprivilegedSize(asked, ceilings[i], fresh) || taken != Reported(fd, d.option))
        status = 1 + c * 2 + i;
      close(fd);
    }
  }
  return status;
}

TEST(SocketBuffers, WithoutThePrivilegeAsLargeAsTheCeilingAllowsAndNeverSmaller) {
  const int ceilings[2] = {Ceiling(kDirections[0]), Ceiling(kDirections[1])};
  ASSERT_GT(ceilings[0], 0);
  ASSERT_GT(ceilings[1], 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(RunUnprivilegedCases(ceilings));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(0, code) << (code >= 1 && code <= 6
                             ? std::string(kUnprivilegedCases[(code - 1) / 2].what) + ", " +
                                   kDirections[(code - 1) % 2].name
                             : "the child could not run its cases");
}

// The sizes in the message socket's log line, or -1 each when it was not
// written exactly once.
SocketBufferSizes LoggedSizes(const testsupport::LogCapture& log) {
  SocketBufferSizes sizes{-1, -1};
  int lines = 0;
  for (const std::string& text : log.Texts()) {
    SocketBufferSizes read{-1, -1};
    if (std::sscanf(text.c_str(), "UDP socket buffers: receive %d bytes, send %d bytes", &read.receive,
                    &read.send) == 2) {
      sizes = read;
      ++lines;
    }
  }
  return lines == 1 ? sizes : SocketBufferSizes{-1, -1};
}

TEST(SocketBuffers, MessageSocketHasAtLeastWhatItsLogLineSays) {
  const bool mayForce = geteuid() == 0;
  uint16_t port = 0;
  testsupport::LogCapture opened;
  CMessageSock sock(port, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(ACE_INVALID_HANDLE, sock.GetHandle());
  const SocketBufferSizes atOpen = LoggedSizes(opened);
  testsupport::LogCapture reopened;
  sock.ReopenSocket(0);
  ASSERT_NE(ACE_INVALID_HANDLE, sock.GetHandle());
  const SocketBufferSizes atReopen = LoggedSizes(reopened);
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    const int fresh = Reported(probe, d.option);
    close(probe);
    const int least = mayForce ? 2 * CMessageSock::kSocketBufferBytes
                               : UnprivilegedSize(CMessageSock::kSocketBufferBytes, Ceiling(d), fresh);
    EXPECT_GE(Taken(atOpen, d), least);
    EXPECT_EQ(Taken(atOpen, d), Taken(atReopen, d)) << "the reopened socket";
    EXPECT_GE(Reported(sock.GetHandle(), d.option), Taken(atReopen, d));
  }
}

}  // namespace
