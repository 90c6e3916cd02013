// A peer's local address list as the introductions and Hellos carry it:
// "<port>,<address>,...,", its local UDP port and the addresses of its host,
// each item followed by ','. It is read with the message parser (separators
// ',' and space), so a list without its final ',' yields nothing.
//
// The text comes from the network: at most the given number of addresses is
// read, whatever the list holds. No state beyond the value; any thread.
#ifndef MESHWAVE_LOCALADDRESSLIST_H
#define MESHWAVE_LOCALADDRESSLIST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LocalAddressList {
  // Whether the list begins with a port (a present, non-empty first item).
  bool hasPort = false;
  uint16_t port = 0;  // the number the first item begins with, in 16 bits
  // The items after the port, in order (an empty item stays empty).
  std::vector<std::string> addresses;

  // Null or "" gives an empty list.
  static LocalAddressList Read(const char* text, size_t maxAddresses);
  // Whether the list names this address with its port.
  bool Names(const std::string& address, uint16_t atPort) const;
};

#endif  // MESHWAVE_LOCALADDRESSLIST_H
