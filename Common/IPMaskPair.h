// The client's virtual IPv4 address and netmask as dotted texts.
//
// The texts are what the login answer gave and what the console shows; the
// data path tests every frame against the address and the netmask, so both
// are also kept parsed, made again whenever the texts change (construction
// and Assign are the only writers), and read per frame without parsing.
#ifndef MESHWAVE_IPMASKPAIR_H
#define MESHWAVE_IPMASKPAIR_H

#include <cstdint>
#include <string>

class IPMaskPair {
 public:
  // Both texts are kept only when both are non-null and non-empty;
  // otherwise both become "0.0.0.0".
  IPMaskPair(const char* ip = nullptr, const char* mask = nullptr);

  bool operator==(const IPMaskPair& other) const;
  bool operator!=(const IPMaskPair& other) const { return !(*this == other); }

  // The address text parses as an IPv4 address (inet_pton).
  bool IsValidIP() const { return m_bValidIP; }
  void Assign(const IPMaskPair& other);

  const char* GetIP() const { return m_strIP.c_str(); }
  const char* GetSecondAddress() const { return m_strMask.c_str(); }
  const char* GetMask() const { return m_strMask.c_str(); }
  // Network byte order, as inet_addr gives them (INADDR_NONE for a text it
  // refuses).
  uint32_t GetIPAddr() const { return m_IPAddr; }
  uint32_t GetMaskAddr() const { return m_MaskAddr; }

 private:
  // The parsed forms of the two texts.
  void Parse();

  std::string m_strIP;
  std::string m_strMask;
  uint32_t m_IPAddr = 0;
  uint32_t m_MaskAddr = 0;
  bool m_bValidIP = true;
};

#endif
