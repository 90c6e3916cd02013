#include "SocketBuffers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// One direction: the option that sets it within the system's ceiling, the
// one that sets it past that ceiling, and the ceiling's file.
struct Direction {
  int option;
  int forceOption;
  const char* ceilingFile;
};

constexpr Direction kReceive{SO_RCVBUF, SO_RCVBUFFORCE, "/proc/sys/net/core/rmem_max"};
constexpr Direction kSend{SO_SNDBUF, SO_SNDBUFFORCE, "/proc/sys/net/core/wmem_max"};

int ReportedSize(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof(size);
  return getsockopt(fd, SOL_SOCKET, option, &size, &len) == 0 ? size : 0;
}

// The number in a /proc/sys file; 0 when it cannot be read.
int CeilingBytes(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  long value = std::strtol(text, nullptr, 10);
  return value > 0 && value <= (1L << 30) ? static_cast<int>(value) : 0;
}

int Enlarge(int fd, int bytes, const Direction& d) {
  if (setsockopt(fd, SOL_SOCKET, d.forceOption, &bytes, sizeof(bytes)) == 0) return ReportedSize(fd, d.option);
  // Without the privilege the kernel cuts the request down to the ceiling
  // and keeps twice that; where this lies below what the socket has (the
  // system's default, which is not doubled), asking would shrink it.
  int ceiling = CeilingBytes(d.ceilingFile);
  int asked = bytes < ceiling ? bytes : ceiling;
  if (2LL * asked > ReportedSize(fd, d.option)) setsockopt(fd, SOL_SOCKET, d.option, &asked, sizeof(asked));
  return ReportedSize(fd, d.option);
}

}  // namespace

SocketBufferSizes EnlargeSocketBuffers(int fd, int bytes) {
  SocketBufferSizes sizes;
  sizes.receive = Enlarge(fd, bytes, kReceive);
  sizes.send = Enlarge(fd, bytes, kSend);
  return sizes;
}
