// One descriptor of the Linux TUN/TAP driver: creates the virtual Ethernet
// interface vexNet and configures it from the client's virtual address and
// netmask.
//
// The interface lives exactly as long as the descriptor: closing it makes
// vexNet disappear. Every frame crosses the descriptor with the driver's
// 4-byte packet-information prefix in front of it (the interface is created
// without the no-packet-information flag); this class passes bytes as they
// are and leaves the prefix to its user.
//
// Ownership: owned by CTapEventHandler, which registers the descriptor with
// the client's event handler.
// Threading: the event-loop thread with the client mutex held; no lock of its
// own.
#ifndef MESHWAVE_TAP_INTERFACE_H
#define MESHWAVE_TAP_INTERFACE_H

#include <sys/types.h>

#include "NoCancel.h"

class IPMaskPair;

class TAP_Interface {
 public:
  static constexpr const char* kInterfaceName = "vexNet";
  static constexpr const char* kDevicePath = "/dev/net/tun";
  static constexpr int kMtu = 1200;

  TAP_Interface() = default;
  // Closes the descriptor when one is open.
  ~TAP_Interface();
  TAP_Interface(const TAP_Interface&) = delete;
  TAP_Interface& operator=(const TAP_Interface&) = delete;

  // Opens the driver, creates vexNet in TAP mode and configures it with
  // `address`. 0 on success (whatever the configuration steps report), -1
  // when the driver cannot be opened or the interface cannot be created
  // (for instance because another descriptor holds the name); then no
  // descriptor is open. A descriptor opened before is closed first.
  int Open(const IPMaskPair* address);
  // Sets, in this order: flags down, hardware address 00:00 followed by the
  // four address bytes, MTU, flags up and running, address, netmask
  // (meshwave32 leaves out flags down and the MTU: buildvariant::kTapFullSetUp).
  // A step that fails is reported on standard error and the next one still
  // runs. A null pair does nothing.
  static void Configure(const IPMaskPair* address);

  // One read or write on the descriptor: 0 without a descriptor or with a
  // null pointer, otherwise what read or write returns (-1 on error). One of
  // them runs in every wake that carries a frame: inline.
  ssize_t Read(unsigned char* buffer, size_t length) {
    if (!IsOpen() || buffer == nullptr) return 0;
    return nocancel::Read(m_iFd, buffer, length);
  }
  ssize_t Write(const unsigned char* data, size_t length) {
    if (!IsOpen() || data == nullptr) return 0;
    return nocancel::Write(m_iFd, data, length);
  }
  // Closes the descriptor if one is open; returns 0.
  int Close();

  int GetTapFd() const { return m_iFd; }
  bool IsOpen() const { return m_iFd >= 0; }

 private:
  int m_iFd = -1;  // -1 when no descriptor is open
};

#endif  // MESHWAVE_TAP_INTERFACE_H
