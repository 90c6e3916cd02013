// The client's calls into its routing-table holder (CRouteTables) at the
// fixed points of its life: the login that asks for routing, the login
// request and the server search, a peer's moved address, the route refresh
// timer and the destructor. The holder is dormant; see CRouteTables.h.
//
// Runs with the client mutex held, except from the destructor.
#include <algorithm>
#include <cctype>
#include <string>

#include "CStunClient.h"

void CStunClient::RouteRefresh_CB(void* arg) {
  CStunClient* client = static_cast<CStunClient*>(arg);
  if (client != nullptr && client->m_iStatus == LOGINED_STATUS) client->m_RouteTables.ApplyRoutingTables();
}

void CStunClient::EnableRouting() {
  std::string nic = g_VirtualNICID;
  std::transform(nic.begin(), nic.end(), nic.begin(), [](unsigned char c) { return std::toupper(c); });
  m_RouteTables.SetInterfaceName(nic);
  m_RouteTables.EnableRoutingTables(this, m_pConfig->GetServerIP(), m_pConfig->GetMainIndexHost().c_str(),
                                    m_pConfig->GetBackupIndexHost().c_str(), m_pConfig->GetGroupName(),
                                    m_pConfig->GetUserName(), m_pConfig->GetPassword());
}

void CStunClient::ClearRouteFlag() { m_RouteTables.ClearRouteFlag(); }

void CStunClient::RemoveDefaultRoute() { m_RouteTables.RemoveRoute(CRouteTables::kDefaultRoute); }

void CStunClient::ClearRouteTables() { m_RouteTables.ClearRoutingTables(); }

void CStunClient::UpdateServerRoute(const char* newAddr, const char* oldAddr) {
  m_RouteTables.UpdateServerRoute(newAddr, oldAddr);
}
