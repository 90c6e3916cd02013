// Arbitrary bytes from a console connection through the line assembly and
// the dispatch, cut into reads the way the server reads them. The commands
// are stand-ins that check what the dispatch hands them (a NUL-terminated
// line of at most 255 bytes that begins with the command's name, and a
// length that counts the NUL) and reply from the line like the real path
// command does. The connection is one end of a local socket pair whose other
// end is drained after every read, so replies really leave.
//
// Input: byte 0 chooses the size of the reads (1 to 10 bytes); the rest is
// what the connection sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ConsoleClientTable.h"
#include "ConsoleLineProtocol.h"
#include "ConsoleReplies.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckLine(const char* line, int length, const char* name) {
  Check(line != nullptr);
  Check(length >= 1 && length <= kConsoleLineLimit + 1);
  Check(line[length - 1] == '\0');
  Check(strncmp(line, name, strlen(name)) == 0);
}

template <const char* kName>
int StandIn(const char* line, int length, int fd) {
  CheckLine(line, length, kName);
  const std::string address = PathArgument(line, length);
  Check(address.size() <= kConsolePathArgMax);
  Check(address.size() <= static_cast<size_t>(length > 6 ? length - 6 : 0));
  const std::string reply = FormatPathReply(static_cast<ConsolePathStatus>(length % 3), address);
  Check(reply.size() < kConsoleReplySize);
  ConsoleSend(fd, reply.data(), static_cast<int32_t>(reply.size()));
  return 0;
}

constexpr char kStat[] = "stat";
constexpr char kPath[] = "path";
constexpr char kIp[] = "ip";
constexpr char kServer[] = "server";
constexpr char kNeighs[] = "neighs";

struct Setup {
  int ends[2] = {-1, -1};
  Setup() {
    Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    Check(InitClientTable() == 1);
    RegisterConsoleCommand("stat", StandIn<kStat>);
    RegisterConsoleCommand("path", StandIn<kPath>);
    RegisterConsoleCommand("ip", StandIn<kIp>);
    RegisterConsoleCommand("server", StandIn<kServer>);
    RegisterConsoleCommand("neighs", StandIn<kNeighs>);
  }
};

void Drain(int fd) {
  char buf[65536];
  while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  const int connection = setup.ends[0];
  const size_t readSize = 1 + data[0] % 10;
  Check(AddClientRecord(connection) == connection);
  for (size_t off = 1; off < size; off += readSize) {
    const size_t n = size - off < readSize ? size - off : readSize;
    const int close = OnConsoleInput(connection, data + off, static_cast<int>(n));
    Drain(setup.ends[1]);
    int32_t pending = 0;
    PeekClientInput(connection, &pending);
    Check(pending >= 0 && pending <= kConsoleLineLimit + 1);
    const ConsoleClient* record = FindClientRecord(connection);
    Check(record != nullptr && record->output.used <= kConsoleMaxPendingOutput);
    if (close != 0) break;
  }
  Check(RemoveClientRecord(connection) == 0);
  Check(ConsoleClientCount() == 0);
  return 0;
}
