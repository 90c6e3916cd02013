// Small client operations that introduction, hello, the data path and the
// server commands share: looking a peer up by name or by virtual address,
// forgetting a peer, and the private-address test.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include <cstring>

#include "CStunClient.h"
#include "PeerAddressRule.h"
#include "StunNode.h"

StunNode* CStunClient::FindStunNode(const char* user) {
  if (user == nullptr) return nullptr;
  return FindStunNode(std::string_view(user));
}

StunNode* CStunClient::FindStunNode(std::string_view user) {
  // The own group's table directly: the same answer as the group lookup,
  // without a search of the group map on every received packet.
  if (m_pStunNodes == nullptr) return nullptr;
  return m_pStunNodes->FindStunNodeByName(user);
}

StunNode* CStunClient::findDstIPInStunNodeMap(const char* virtualIP) {
  if (m_pStunNodes == nullptr || virtualIP == nullptr) return nullptr;
  return m_pStunNodes->FindStunNodeByIP(virtualIP);
}

void CStunClient::RemovePeer(const char* user) {
  if (user == nullptr || user[0] == '\0') return;
  RemovePathMap(user);
  RemoveNode(m_StunNodeMaps.find(m_pConfig->GetGroupName()), user);
}

bool CStunClient::IsPrivateIP(const char* ip) {
  if (ip == nullptr || ip[0] == '\0') return false;
  if (strcmp(ip, "127.0.0.1") == 0) return true;
  const in_addr_t addr = inet_addr(ip);
  return addr != INADDR_NONE && peeraddress::IsPrivateRange(addr);
}
