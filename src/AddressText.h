// Address texts of the path and relay messages: an IPv4 address in dotted
// form, ":" and a decimal port ("%s:%u"), as servers and peers name
// themselves in PathTest, FwdMsg and the peer records.
//
// The texts come from the network: splitting never reads past a text, and a
// port that is not a number (or out of range) is read as C's strtol reads
// it, kept in 16 bits, never with undefined behaviour.
#ifndef MESHWAVE_ADDRESSTEXT_H
#define MESHWAVE_ADDRESSTEXT_H

#include <cstdint>
#include <string>

// "<ip>:<port>".
std::string AddressText(const std::string& ip, uint16_t port);

// Splits at the first two ':' (the tokenizer's rule): true when both the
// address and the port piece are non-empty.
bool SplitAddressText(const char* text, std::string* ip, std::string* port);

// The address whose dotted decimal text `text` is exactly (inet_pton's
// reading), network byte order; 0 for null and any other text. A datagram's
// source compares equal to it only where formatting the source gives the
// text itself.
uint32_t ExactIPv4(const char* text);

// The decimal number that the text begins with, kept in 16 bits (0 when it
// does not begin with one).
uint16_t PortNumber(const std::string& text);

// The decimal number that the text begins with, saturated to the int range.
int DecimalNumber(const char* text);

#endif  // MESHWAVE_ADDRESSTEXT_H
