// What the kernel says about the interface vexNet, for the tests that open
// real TAP devices (each in a network namespace of its own).
#ifndef MESHWAVE_TESTS_INTERFACESTATE_H
#define MESHWAVE_TESTS_INTERFACESTATE_H

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TAP_Interface.h"

namespace taptest {

// Each field keeps its default when the interface is missing or the matching ioctl fails: exists
// false, index 0, hwFamily -1 and empty address texts.
struct InterfaceState {
  bool exists = false;
  int index = 0;
  short flags = 0;
  int mtu = 0;
  int hwFamily = -1;
  std::vector<uint8_t> hwAddress;
  std::string address;
  std::string netmask;
};

// Copies the generic sockaddr into a sockaddr_in with memcpy rather than casting the reference,
// and reads it as an IPv4 address.
inline std::string InetText(const sockaddr& sa) {
  sockaddr_in sin;
  std::memcpy(&sin, &sa, sizeof(sin));
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
  return text;
}

inline InterfaceState ReadInterface() {
  InterfaceState state;
  // if_nametoindex gives 0 for an unknown name, which is what exists tests.
  state.index = static_cast<int>(if_nametoindex(TAP_Interface::kInterfaceName));
  state.exists = state.index != 0;
  if (!state.exists) return state;
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a socket, the state reports an existing interface whose other fields stay at their
  // defaults.
  if (sock < 0) return state;
  // Clears the shared request before each query so no earlier answer leaks in. Copying at most
  // IFNAMSIZ - 1 bytes leaves the zeroed last byte as the name's terminator.
  auto ask = [&](unsigned long command, ifreq* request) {
    std::memset(request, 0, sizeof(*request));
    std::strncpy(request->ifr_name, TAP_Interface::kInterfaceName, IFNAMSIZ - 1);
    return ::ioctl(sock, command, request) == 0;
  };
  ifreq request;
  if (ask(SIOCGIFFLAGS, &request)) state.flags = request.ifr_flags;
  if (ask(SIOCGIFMTU, &request)) state.mtu = request.ifr_mtu;
  if (ask(SIOCGIFHWADDR, &request)) {
    state.hwFamily = request.ifr_hwaddr.sa_family;
    // Takes only the first 6 bytes of sa_data, the length of an Ethernet hardware address.
    state.hwAddress.assign(request.ifr_hwaddr.sa_data, request.ifr_hwaddr.sa_data + 6);
  }
  if (ask(SIOCGIFADDR, &request)) state.address = InetText(request.ifr_addr);
  if (ask(SIOCGIFNETMASK, &request)) state.netmask = InetText(request.ifr_netmask);
  ::close(sock);
  return state;
}

}  // namespace taptest

#endif  // MESHWAVE_TESTS_INTERFACESTATE_H
