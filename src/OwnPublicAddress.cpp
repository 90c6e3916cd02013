// Our public address as the servers see it: the address the own server
// reports (the login result, UpdateYourIPPort), and our public IPs in effect
// (peeraddress::OwnPublicIPs), which tell whether a peer may share our LAN.
//
// A new public address reported by the own server (UpdateYourIPPort): every
// peer knew the old one, so the peer relations and their path tests start
// over. Only the current server may say so, and only for this group and
// user. With a fixed mapped port configured the address stays ours as
// configured, and only the IP counts: the peers stay, but a peer that shared
// our LAN behind an IP of ours that is no longer ours does not any more.
//
// Runs on the loop thread with the client mutex held.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "AddressText.h"
#include "BuildVariant.h"
#include "CStunClient.h"
#include "PeerAddressRule.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

void CStunClient::UpdateMyExtIPPort(const char* group, const char* user, const char* ip, const char* port) {
  if (IsEmpty(group) || IsEmpty(user) || IsEmpty(ip) || IsEmpty(port)) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "UpdateMyExtIPPort");
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "UpdateMyExtIPPort Eip=%s Eport=%s\n", ip, port);
  if (!FromOwnServer() || strcmp(group, m_pConfig->GetGroupName()) != 0 ||
      strcmp(user, m_pConfig->GetUserName()) != 0)
    return;
  if (m_pConfig->GetMappingPort() != 0) {
    OwnServerSeesUsAt(ExactIPv4(ip));
    return;
  }

  SetMyExtIPPort(ip, port);
  if (m_pStunNodes != nullptr)
    for (auto it = m_pStunNodes->begin(); it != m_pStunNodes->end();) it = m_pStunNodes->EraseStunNode(it);
  ClearPathMap();
}

void CStunClient::SetMyExtIPPort(const char* ip, const char* port) {
  if (ip == nullptr || ip[0] == '\0' || port == nullptr || port[0] == '\0') return;
  m_MyExtIP = ip;
  m_MyExtPort = static_cast<uint16_t>(atoi(port));
  OwnServerSeesUsAt(ExactIPv4(ip));
}

void CStunClient::OwnServerSeesUsAt(uint32_t netOrderIP) {
  if (!m_OwnPublicIPs.Reported(netOrderIP) || m_pStunNodes == nullptr) return;
  // We moved: a peer that shared our LAN behind an IP of ours that is no
  // longer ours sits on some other LAN now, and its record still sends to
  // an address there. It is introduced again when it is next needed.
  for (auto it = m_pStunNodes->begin(); it != m_pStunNodes->end();) {
    const StunNode* peer = it->second;
    if (peer->m_iSameLan == 0 || peeraddress::MayShareLan(*peer, m_OwnPublicIPs)) {
      ++it;
      continue;
    }
    VXLOG(s_cat.Get(), INFO, "%s shared our LAN behind our former public IP: forgotten\n", peer->m_UserName.c_str());
    RemovePathMap(peer->m_UserName.c_str());
    it = m_pStunNodes->EraseStunNode(it);
  }
}

void CStunClient::OtherServerSeesUsAt(uint32_t netOrderIP) { m_OwnPublicIPs.AlsoSeenAt(netOrderIP); }
