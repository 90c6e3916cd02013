// The client's virtual IPv4 address and netmask as dotted texts.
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

  // The address text parses as an IPv4 address.
  bool IsValidIP() const;
  void Assign(const IPMaskPair& other);

  const char* GetIP() const { return m_strIP.c_str(); }
  const char* GetSecondAddress() const { return m_strMask.c_str(); }
  const char* GetMask() const { return m_strMask.c_str(); }
  // Network byte order, as inet_addr gives them.
  uint32_t GetIPAddr() const;
  uint32_t GetMaskAddr() const;

 private:
  std::string m_strIP;
  std::string m_strMask;
};

#endif
