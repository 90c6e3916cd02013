// Moving a process into a network namespace of its own with only loopback
// up, for the tests, fuzz targets and benchmarks that build a real client: a
// client starts its index query and its gateway lookup as soon as it exists,
// and in such a namespace nothing it sends can reach another host.
#ifndef MESHWAVE_TESTS_PRIVATENETWORK_H
#define MESHWAVE_TESTS_PRIVATENETWORK_H

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// Call before any thread starts. False when it could not be done (not root);
// the process may then already be in a namespace whose loopback is down.
inline bool EnterLoopbackOnlyNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  // A new namespace has loopback down.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return up;
}

#endif  // MESHWAVE_TESTS_PRIVATENETWORK_H
