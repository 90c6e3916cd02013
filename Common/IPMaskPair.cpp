#include "IPMaskPair.h"

#include <arpa/inet.h>
#include <netinet/in.h>

IPMaskPair::IPMaskPair(const char* ip, const char* mask) {
  if (ip != nullptr && ip[0] != '\0' && mask != nullptr && mask[0] != '\0') {
    m_strIP = ip;
    m_strMask = mask;
  } else {
    m_strIP = "0.0.0.0";
    m_strMask = "0.0.0.0";
  }
}

bool IPMaskPair::operator==(const IPMaskPair& other) const {
  return m_strIP == other.m_strIP && m_strMask == other.m_strMask;
}

bool IPMaskPair::IsValidIP() const {
  struct in_addr addr;
  return inet_pton(AF_INET, m_strIP.c_str(), &addr) == 1;
}

void IPMaskPair::Assign(const IPMaskPair& other) {
  m_strIP = other.m_strIP;
  m_strMask = other.m_strMask;
}

uint32_t IPMaskPair::GetIPAddr() const { return inet_addr(m_strIP.c_str()); }

uint32_t IPMaskPair::GetMaskAddr() const { return inet_addr(m_strMask.c_str()); }
