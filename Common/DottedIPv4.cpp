/*
 * Each assignment reparses the text: inet_aton yields the send address, and inet_pton decides
 * whether the text is exact dotted decimal.
 */
#include "DottedIPv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

void DottedIPv4::Assign(const std::string& text) {
  m_Text = text;
  in_addr a;
  m_bSendable = !m_Text.empty() && inet_aton(m_Text.c_str(), &a) != 0;
  m_NetAddr = m_bSendable ? a.s_addr : 0;
  m_bExact = inet_pton(AF_INET, m_Text.c_str(), &a) == 1;
}
