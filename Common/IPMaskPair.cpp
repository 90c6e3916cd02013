/*
 * Constructs and copies the pair; each writer ends in Parse, so the parsed words and the validity
 * flag follow the texts.
 */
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
  Parse();
}

bool IPMaskPair::operator==(const IPMaskPair& other) const {
  return m_strIP == other.m_strIP && m_strMask == other.m_strMask;
}

void IPMaskPair::Assign(const IPMaskPair& other) {
  m_strIP = other.m_strIP;
  m_strMask = other.m_strMask;
  Parse();
}

void IPMaskPair::Parse() {
  struct in_addr addr;
  // Validity comes from inet_pton because inet_addr answers INADDR_NONE both for a refused text
  // and for 255.255.255.255.
  m_bValidIP = inet_pton(AF_INET, m_strIP.c_str(), &addr) == 1;
  m_IPAddr = inet_addr(m_strIP.c_str());
  m_MaskAddr = inet_addr(m_strMask.c_str());
}
