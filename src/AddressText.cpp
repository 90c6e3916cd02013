/*
 * Builds and reads the "<ip>:<port>" texts: it joins an address and a port, splits a text with the
 * tokenizer, and turns the pieces into an exact IPv4 address, a 16-bit port or an int clamped to
 * the int range.
 */
#include "AddressText.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>

#include "CTokenizer.h"

std::string AddressText(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}

bool SplitAddressText(const char* text, std::string* ip, std::string* port) {
  CTokenizer parts(text, ':');
  const char* first = parts.NextToken();
  const char* second = parts.NextToken();
  if (first == nullptr || first[0] == '\0' || second == nullptr || second[0] == '\0') return false;
  *ip = first;
  *port = second;
  return true;
}

uint32_t ExactIPv4(const char* text) {
  in_addr a;
  return text != nullptr && inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
}

uint16_t PortNumber(const std::string& text) {
  // strtol's long is cut to 16 bits, so "70000" gives 4464 and a text without leading digits gives
  // 0.
  return static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10));
}

int DecimalNumber(const char* text) {
  if (text == nullptr) return 0;
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
