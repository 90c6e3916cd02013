#include "TAP_Interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BuildVariant.h"
#include "IPMaskPair.h"
#include "VXLOGManager.h"

namespace {

// A fresh interface request for vexNet, every other byte zero.
ifreq InterfaceRequest() {
  ifreq request;
  std::memset(&request, 0, sizeof(request));
  std::strncpy(request.ifr_name, TAP_Interface::kInterfaceName, IFNAMSIZ - 1);
  return request;
}

// Issues one configuration request; a failure is reported and configuration
// goes on with the next step.
void Issue(int sock, unsigned long command, ifreq* request, const char* failureText) {
  if (::ioctl(sock, command, request) < 0) perror(failureText);
}

void SetFlags(int sock, short flags) {
  ifreq request = InterfaceRequest();
  request.ifr_flags = flags;
  Issue(sock, SIOCSIFFLAGS, &request, "ioctl: SIOCSIFFLAGS");
}

// Every member of a virtual LAN uses 00:00 followed by its virtual IPv4
// address as its MAC, so peers find each other's MAC without asking.
void SetHardwareAddress(int sock, const char* ip) {
  ifreq request = InterfaceRequest();
  request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  const in_addr_t address = inet_addr(ip);
  std::memcpy(&request.ifr_hwaddr.sa_data[2], &address, sizeof(address));
  Issue(sock, SIOCSIFHWADDR, &request, "ioctl: SIOCSIFHWADDR");
}

void SetMtu(int sock) {
  ifreq request = InterfaceRequest();
  request.ifr_mtu = TAP_Interface::kMtu;
  Issue(sock, SIOCSIFMTU, &request, "ioctl: SIOCSIFMTU");
}

// An address or netmask request; a text that does not parse leaves 0.0.0.0.
void SetInetAddress(int sock, unsigned long command, const char* text, const char* failureText) {
  ifreq request = InterfaceRequest();
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = 0;
  inet_aton(text, &address.sin_addr);
  std::memcpy(&request.ifr_addr, &address, sizeof(address));
  Issue(sock, command, &request, failureText);
}

}  // namespace

TAP_Interface::~TAP_Interface() {
  if (IsOpen()) Close();
}

int TAP_Interface::Open(const IPMaskPair* address) {
  if (IsOpen()) Close();
  // Non-blocking, so that a readiness report that finds nothing never
  // stalls the event loop in read.
  m_iFd = ::open(kDevicePath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (m_iFd < 0) {
    m_iFd = -1;
    VXLOG_TAPDEVICE("Open /dev/net/tun error\n");
    return -1;
  }
  VXLOG_TAPDEVICE("Tap device FD: %d", m_iFd);

  ifreq request = InterfaceRequest();
  request.ifr_flags = IFF_TAP;  // the packet-information prefix stays on
  const int result = ::ioctl(m_iFd, TUNSETIFF, &request);
  if (result < 0) {
    const int error = errno;
    VXLOG_TAPDEVICE("iocl error, return code=%d,errcode=%d\n", result, error);
    Close();
    return -1;
  }
  Configure(address);
  return 0;
}

void TAP_Interface::Configure(const IPMaskPair* address) {
  if (address == nullptr) return;
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("socket");
    return;
  }
  if (buildvariant::kTapFullSetUp) SetFlags(sock, 0);
  SetHardwareAddress(sock, address->GetIP());
  if (buildvariant::kTapFullSetUp) SetMtu(sock);
  SetFlags(sock, IFF_UP | IFF_RUNNING);
  VXLOG_TAPDEVICE("Now setting IP address:%s\n", address->GetIP());
  SetInetAddress(sock, SIOCSIFADDR, address->GetIP(), "SIOCSIFADDR");
  VXLOG_TAPDEVICE("Now setting NetMask:%s\n", address->GetMask());
  SetInetAddress(sock, SIOCSIFNETMASK, address->GetMask(), "SIOCSIFNETMASK");
  ::close(sock);
}

int TAP_Interface::Close() {
  if (IsOpen()) ::close(m_iFd);
  m_iFd = -1;
  return 0;
}
