/*
 * Keeps route commands in a map keyed by destination, guarded by m_TableMutex, whose values are
 * owning raw pointers freed on removal, on DeleteAllRoutes and on destruction. EnableRoutingTables
 * records the server, index hosts and identity, then starts a worker thread that is given only the
 * owner pointer. A CRouteCommand counts, for each address, how many host routes point at it, and
 * ModifyRoutingTable logs the route it holds.
 */
#include "CRouteTables.h"

#include <system_error>

#include "BuildVariant.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("RouteTable");
LogCategory s_commandCat("RouteCom");

}  // namespace

// ---------------------------------------------------------------------------
// CRouteCommand

CRouteCommand::CRouteCommand(const std::string& dest, const std::string& mask, const std::string& gateway)
    : m_Dest(dest), m_Mask(mask), m_Gateway(gateway) {}

void CRouteCommand::MoveHostRoute(const std::string& newAddr, const std::string& oldAddr) {
  auto old = m_HostRoutes.find(oldAddr);
  // Each address keeps a reference count: an absent oldAddr is skipped, and its entry goes only
  // when the count reaches zero, so {A:2} moved from A to B becomes {A:1, B:1}.
  if (old != m_HostRoutes.end() && --old->second <= 0) m_HostRoutes.erase(old);
  ++m_HostRoutes[newAddr];
  VXLOG(s_commandCat.Get(), TRACE, "host route of %s moves from %s to %s\n", m_Dest.c_str(), oldAddr.c_str(),
        newAddr.c_str());
}

void CRouteCommand::ModifyRoutingTable() {
  VXLOG(s_commandCat.Get(), TRACE, "ModifyRoutingTable %s/%s via %s (not applied)\n", m_Dest.c_str(),
        m_Mask.c_str(), m_Gateway.c_str());
}

// ---------------------------------------------------------------------------
// CRouteTables

CRouteTables::CRouteTables() { s_cat.Get(); }

// Routes are freed first, then any worker still running is joined, so no thread outlives the
// object.
CRouteTables::~CRouteTables() {
  DeleteAllRoutes();
  JoinWorker();
}

int CRouteTables::EnableRoutingTables(void* owner, const char* server, const char* mainIndexHost,
                                      const char* backupIndexHost, const char* group, const char* user,
                                      const char* password) {
  VXLOG(kMainCategory, TRACE, "Now Entering EnableRoutingTables TS: %s\n", OrEmpty(server));
  // A null owner returns before anything is stored, leaving the earlier settings and worker as
  // they were.
  if (owner == nullptr) return -1;
  auto text = [](const char* s) { return std::string(OrEmpty(s)); };
  m_ServerAddr = text(server);
  m_MainIndexHost = text(mainIndexHost);
  m_BackupIndexHost = text(backupIndexHost);
  m_Group = text(group);
  m_User = text(user);
  m_Password = text(password);
  m_pOwner = owner;
  m_iRouteFlag = 0;

  // The previous worker ended as soon as it logged: the join is short.
  JoinWorker();
  try {
    // If the thread cannot be created, std::system_error is caught; the new settings stay stored
    // and the started count is not raised.
    m_Worker = std::thread(&CRouteTables::Routing_Table_Thread_Proc, owner);
  } catch (const std::system_error&) {
    VXLOG(kMainCategory, ERROR, "Create Routing_Table_Thread_Proc failed!\n");
    return -1;
  }
  ++m_iWorkersStarted;
  return 0;
}

int CRouteTables::Routing_Table_Thread_Proc(void* owner) {
  if (buildvariant::kRoutingWorkerLogs)
    VXLOG(kMainCategory, WARN, "CRouteTables::Routing_Table_Thread_Proc not implemented!");
  return 0;
}

void CRouteTables::JoinWorker() {
  if (m_Worker.joinable()) m_Worker.join();
}

void CRouteTables::ApplyRoutingTables() {
  std::lock_guard<std::mutex> lock(m_TableMutex);
  for (auto& entry : m_Routes) entry.second->ModifyRoutingTable();
}

void CRouteTables::UpdateServerRoute(const char* newAddr, const char* oldAddr) {
  const std::string now = OrEmpty(newAddr);
  const std::string before = OrEmpty(oldAddr);
  // Equal addresses, with null counting as empty, leave the counts unchanged.
  if (now == before) return;
  std::lock_guard<std::mutex> lock(m_TableMutex);
  // Only the default route's command tracks host routes; without one, the move is dropped.
  auto it = m_Routes.find(kDefaultRoute);
  if (it != m_Routes.end()) it->second->MoveHostRoute(now, before);
}

void CRouteTables::RemoveRoute(const char* dest) {
  if (dest == nullptr) return;
  std::lock_guard<std::mutex> lock(m_TableMutex);
  auto it = m_Routes.find(dest);
  if (it == m_Routes.end()) return;
  // The map owns the command, so it is deleted before its entry is erased.
  delete it->second;
  m_Routes.erase(it);
}

void CRouteTables::DeleteAllRoutes() {
  m_iRouteFlag = 0;
  std::lock_guard<std::mutex> lock(m_TableMutex);
  for (auto& entry : m_Routes) delete entry.second;
  m_Routes.clear();
}

size_t CRouteTables::RouteCount() const {
  std::lock_guard<std::mutex> lock(m_TableMutex);
  return m_Routes.size();
}
