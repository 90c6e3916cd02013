/*
 * Reads a "<port>,<address>,..." text by copying it, with its NUL, into a buffer that MsgParser
 * cuts in place. The first item becomes the port and later items become addresses, up to a cap.
 * Names needs both the port and the address to match.
 */
#include "LocalAddressList.h"

#include <cstring>

#include "AddressText.h"
#include "MessageCodec.h"

LocalAddressList LocalAddressList::Read(const char* text, size_t maxAddresses) {
  LocalAddressList list;
  if (text == nullptr || text[0] == '\0') return list;
  // The parser works in place: on a copy, its NUL included.
  std::vector<char> work(text, text + strlen(text) + 1);
  MsgParser parser(work.data(), static_cast<int>(work.size()), ',', ' ');
  const char* first = parser.getFirstPara();
  if (first == nullptr || first[0] == '\0') return list;
  list.hasPort = true;
  list.port = PortNumber(first);
  // The cap is checked before each append, so a cap of 0 keeps only the port.
  for (const char* item = parser.getNextPara(); item != nullptr && list.addresses.size() < maxAddresses;
       item = parser.getNextPara())
    list.addresses.emplace_back(item);
  return list;
}

bool LocalAddressList::Names(const std::string& address, uint16_t atPort) const {
  if (!hasPort || port != atPort) return false;
  for (const std::string& a : addresses)
    if (a == address) return true;
  return false;
}
