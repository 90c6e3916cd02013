// An IPv4 address text as it was given (by a server, by a peer's message, or
// from a packet's source), kept together with what the text means as an
// address, so that code that sends to it or compares a packet's source with
// it per frame parses no text.
//
// The parsed forms are made again on every assignment of the text, the only
// way to change it; they read the text as the two readers of addresses in
// this program do:
//  - as inet_aton reads it, what a datagram to the address is sent to
//    (numeric only; "10.1" and a text with a trailing blank are addresses
//    to it);
//  - as inet_pton reads it, which accepts exactly the dotted decimal texts
//    that formatting an address gives, so Names() is the same test as
//    comparing the text with the dotted text of an address.
//
// Reads like the std::string it stands in for (c_str, comparisons with texts,
// conversion to const std::string&). No lock: it belongs to whoever holds it.
#ifndef MESHWAVE_DOTTEDIPV4_H
#define MESHWAVE_DOTTEDIPV4_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

class DottedIPv4 {
 public:
  DottedIPv4() = default;
  DottedIPv4(const char* text) { Assign(text != nullptr ? text : ""); }  // NOLINT: stands in for a text
  DottedIPv4(const std::string& text) { Assign(text); }                    // NOLINT
  DottedIPv4& operator=(const char* text) {
    Assign(text != nullptr ? text : "");
    return *this;
  }
  DottedIPv4& operator=(const std::string& text) {
    Assign(text);
    return *this;
  }

  const std::string& str() const { return m_Text; }
  operator const std::string&() const { return m_Text; }  // NOLINT
  const char* c_str() const { return m_Text.c_str(); }
  bool empty() const { return m_Text.empty(); }
  size_t size() const { return m_Text.size(); }

  // inet_aton accepts the text: a datagram can be sent to NetAddr().
  bool Sendable() const { return m_bSendable; }
  // inet_aton's address, network byte order; 0 when it refuses the text.
  uint32_t NetAddr() const { return m_NetAddr; }
  // The text is exactly the dotted decimal text of `netOrderAddr`.
  bool Names(uint32_t netOrderAddr) const { return m_bExact && m_NetAddr == netOrderAddr; }

 private:
  void Assign(const std::string& text);

  std::string m_Text;
  uint32_t m_NetAddr = 0;
  bool m_bSendable = false;
  bool m_bExact = false;
};

inline bool operator==(const DottedIPv4& a, const DottedIPv4& b) { return a.str() == b.str(); }
inline bool operator==(const DottedIPv4& a, const std::string& b) { return a.str() == b; }
inline bool operator==(const std::string& a, const DottedIPv4& b) { return a == b.str(); }
inline bool operator==(const DottedIPv4& a, const char* b) { return b != nullptr && a.str() == b; }
inline bool operator==(const char* a, const DottedIPv4& b) { return b == a; }
inline bool operator!=(const DottedIPv4& a, const DottedIPv4& b) { return !(a == b); }
inline bool operator!=(const DottedIPv4& a, const std::string& b) { return !(a == b); }
inline bool operator!=(const std::string& a, const DottedIPv4& b) { return !(a == b); }
inline bool operator!=(const DottedIPv4& a, const char* b) { return !(a == b); }
inline bool operator!=(const char* a, const DottedIPv4& b) { return !(b == a); }
inline std::ostream& operator<<(std::ostream& out, const DottedIPv4& a) { return out << a.str(); }

#endif  // MESHWAVE_DOTTEDIPV4_H
