// A new public address of this client, reported by its own server
// (UpdateYourIPPort): every peer knew the old one, so the peer relations and
// their path tests start over.
//
// Only the current server may say so, and only for this group and user.
// With a fixed mapped port configured the address stays ours as configured,
// but the IP is kept among our public IPs: a member behind the same public
// IP may share our LAN.
//
// Runs on the loop thread with the client mutex held.
#include <cstring>

#include "AddressText.h"
#include "BuildVariant.h"
#include "CStunClient.h"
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
    m_OwnPublicIPs.Add(ExactIPv4(ip));
    return;
  }

  SetMyExtIPPort(ip, port);
  if (m_pStunNodes != nullptr)
    for (auto it = m_pStunNodes->begin(); it != m_pStunNodes->end();) it = m_pStunNodes->EraseStunNode(it);
  ClearPathMap();
}
